// The S-record reader into an address image on arbitrary text: the image
// invariants, and a fault that names a line inside the text.
#include "ImageInvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  namespace Core = Bootloader::Core;
  using BootloaderFuzz::Require;
  const std::span<const std::uint8_t> content(pData, nSize);
  const Core::ImageRead read = Core::ReadSRecordImage(BootloaderFuzz::AsText(content));
  BootloaderFuzz::CheckImageRead(read);
  Require(read.nLine <= nSize, "the line at fault lies in the text");
  if (read.Ok()) Require(read.image.DataBytes() <= nSize / 2, "two characters a data byte");
  return 0;
}
