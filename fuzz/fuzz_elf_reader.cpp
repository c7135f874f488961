// The ELF reader on arbitrary bytes: the image invariants, a fault offset
// inside the file (or its end), and a segment count no larger than the
// program header table can hold.
#include "ImageInvariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  namespace Core = Bootloader::Core;
  using BootloaderFuzz::Require;
  const std::span<const std::uint8_t> content(pData, nSize);
  const Core::ImageRead read = Core::ReadElf(content);
  BootloaderFuzz::CheckImageRead(read);
  if (read.Ok()) {
    Require(read.nRecords >= 1 && read.nRecords <= nSize / 32, "segments within the table");
  } else if (read.eFault != Core::ImageFault::ElfProgramTable) {
    Require(read.nOffset <= nSize, "the offset at fault lies in the file");
  }
  return 0;
}
