// The Intel HEX reader on arbitrary text: the image invariants, a fault that
// names a line inside the text, and the same answer through the recognition.
#include "ImageInvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  namespace Core = Bootloader::Core;
  using BootloaderFuzz::Require;
  const std::span<const std::uint8_t> content(pData, nSize);
  const Core::ImageRead read = Core::ReadIntelHex(BootloaderFuzz::AsText(content));
  BootloaderFuzz::CheckImageRead(read);
  Require(read.nLine <= nSize + 1, "the line at fault lies in the text or just after it");
  if (read.Ok()) {
    Require(read.nRecords >= 1, "at least the end record");
    Require(read.image.DataBytes() <= nSize / 2, "two characters a data byte");
  }
  const Core::ImageRead forced = Core::ReadImage(content, Core::ImageFormat::IntelHex);
  Require(forced.eFault == read.eFault && forced.nLine == read.nLine && forced.image == read.image,
          "forced format reads the same");
  return 0;
}
