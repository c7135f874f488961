// The raw binary reader and the format recognition: the first bytes choose
// the base and the size limit, the rest is the file. A binary is itself at its
// base, or refused for its size or its end past the address space; any input
// is recognised as some format and ReadImage reads it as that format.
#include "ImageInvariants.h"

#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  namespace Core = Bootloader::Core;
  using BootloaderFuzz::Require;
  BootloaderFuzz::FuzzInput input(pData, nSize);
  const std::uint8_t ucMode = input.Byte();
  std::uint64_t nBase = input.Word32();
  if ((ucMode & 1U) != 0) nBase = std::numeric_limits<std::uint64_t>::max() - (nBase & 0xFFF);
  const std::uint64_t nLimit = (ucMode & 2U) != 0 ? input.Byte() : std::uint64_t{1} << 20;
  const std::span<const std::uint8_t> content = input.Rest();

  const Core::ImageRead read =
      Core::ReadBinary(content, {.nMaxInputBytes = nLimit, .nBase = nBase});
  BootloaderFuzz::CheckImageRead(read);
  if (read.Ok()) {
    Require(read.image.DataBytes() == content.size(), "every byte of the file");
    Require(read.image.Runs().size() == 1 && read.image.Lowest() == nBase &&
                std::equal(content.begin(), content.end(), read.image.Runs()[0].data.begin(),
                           read.image.Runs()[0].data.end()),
            "the file itself at its base");
  } else {
    const bool bTooLarge = content.size() > nLimit;
    const bool bPastTop =
        !content.empty() && content.size() > std::numeric_limits<std::uint64_t>::max() - nBase;
    Require((read.eFault == Core::ImageFault::TooLarge) == bTooLarge,
            "too large when over the limit");
    Require(bTooLarge || bPastTop || content.empty(), "refused only for a reason");
  }

  const Core::ImageFormat eFormat = Core::RecogniseFormat(content);
  Require(eFormat != Core::ImageFormat::Auto, "some format");
  const Core::ImageRead any = Core::ReadImage(content);
  Require(any.eFormat == eFormat, "read as the recognised format");
  BootloaderFuzz::CheckImageRead(any);
  return 0;
}
