#include "core/ImageFormats.h"

#include <cstddef>
#include <cstdint>
#include <limits>

namespace Bootloader::Core {

namespace {

constexpr std::uint32_t kPtLoad = 1;

// The fields this reader needs, at their offsets in the two classes.
struct ElfLayout {
  std::size_t nHeaderBytes;
  std::size_t nEntry, nPhOff, nPhEntSize, nPhNum;  // in the file header
  std::size_t nEntryBytes;                         // of an address or offset field
  std::size_t nPhMinBytes;                         // of one program header
  std::size_t nOffset, nPaddr, nFilesz, nMemsz;    // in a program header
};
constexpr ElfLayout kElf32{52, 24, 28, 42, 44, 4, 32, 4, 12, 16, 20};
constexpr ElfLayout kElf64{64, 24, 32, 54, 56, 8, 56, 8, 24, 32, 40};

// Reads unsigned fields of either byte order; every offset is checked against
// the file size before it is read.
class Fields {
 public:
  Fields(std::span<const std::uint8_t> content, bool bBigEndian)
      : m_content(content), m_bBig(bBigEndian) {}
  [[nodiscard]] std::uint64_t Get(std::size_t nAt, std::size_t nBytes) const {
    std::uint64_t nValue = 0;
    for (std::size_t i = 0; i < nBytes; ++i) {
      const std::size_t nByte = m_bBig ? i : nBytes - 1 - i;
      nValue = nValue << 8 | m_content[nAt + nByte];
    }
    return nValue;
  }

 private:
  std::span<const std::uint8_t> m_content;
  bool m_bBig;
};

ImageRead Fault(EImageFault eFault, std::uint64_t nOffset, std::uint64_t nValue = 0) {
  ImageRead result;
  result.eFormat = EImageFormat::eElf;
  result.eFault = eFault;
  result.nOffset = nOffset;
  result.nValue = nValue;
  return result;
}

}  // namespace

ImageRead ReadElf(std::span<const std::uint8_t> content, const ImageReadOptions& options) {
  const std::size_t nSize = content.size();
  if (nSize > options.nMaxInputBytes) {
    return Fault(EImageFault::eTooLarge, options.nMaxInputBytes, nSize);
  }
  constexpr std::uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= nSize || content[i] != kMagic[i]) return Fault(EImageFault::eElfHeader, i);
  }
  if (nSize < 7) return Fault(EImageFault::eElfHeader, nSize);
  if (content[4] != 1 && content[4] != 2) return Fault(EImageFault::eElfHeader, 4, content[4]);
  if (content[5] != 1 && content[5] != 2) return Fault(EImageFault::eElfHeader, 5, content[5]);
  if (content[6] != 1) return Fault(EImageFault::eElfHeader, 6, content[6]);
  const ElfLayout& layout = content[4] == 1 ? kElf32 : kElf64;
  if (nSize < layout.nHeaderBytes)
    return Fault(EImageFault::eElfHeader, nSize, layout.nHeaderBytes);
  const Fields fields(content, content[5] == 2);

  const std::uint64_t nPhOff = fields.Get(layout.nPhOff, layout.nEntryBytes);
  const std::uint64_t nPhEntSize = fields.Get(layout.nPhEntSize, 2);
  const std::uint64_t nPhNum = fields.Get(layout.nPhNum, 2);
  if (nPhNum == 0) return Fault(EImageFault::eElfNoLoad, layout.nPhNum);
  if (nPhEntSize < layout.nPhMinBytes) {
    return Fault(EImageFault::eElfHeader, layout.nPhEntSize, nPhEntSize);
  }
  const std::uint64_t nTableBytes = nPhEntSize * nPhNum;  // both below 2^16
  if (nPhOff > nSize || nSize - nPhOff < nTableBytes) {
    return Fault(EImageFault::eElfProgramTable, nPhOff, nTableBytes);
  }

  ImageRead result;
  result.eFormat = EImageFormat::eElf;
  for (std::uint64_t i = 0; i < nPhNum; ++i) {
    const std::size_t nAt = static_cast<std::size_t>(nPhOff + i * nPhEntSize);
    if (fields.Get(nAt, 4) != kPtLoad) continue;
    const std::uint64_t nFileSz = fields.Get(nAt + layout.nFilesz, layout.nEntryBytes);
    if (nFileSz == 0) continue;  // all of it zero-initialised memory: nothing to flash
    const std::uint64_t nOffset = fields.Get(nAt + layout.nOffset, layout.nEntryBytes);
    const std::uint64_t nPaddr = fields.Get(nAt + layout.nPaddr, layout.nEntryBytes);
    const std::uint64_t nMemSz = fields.Get(nAt + layout.nMemsz, layout.nEntryBytes);
    if (nOffset > nSize || nSize - nOffset < nFileSz || nFileSz > nMemSz) {
      return Fault(EImageFault::eElfSegment, nAt, nFileSz);
    }
    if (nFileSz > std::numeric_limits<std::uint64_t>::max() - nPaddr) {
      return Fault(EImageFault::eAddressOverflow, nAt, nPaddr);
    }
    // Only the file bytes are flash contents. The rest up to p_memsz is
    // memory that the start-up code clears at run time (.bss); writing
    // zeros for it would overwrite whatever the flash holds there.
    (void)result.image.Put(
        nPaddr,
        content.subspan(static_cast<std::size_t>(nOffset), static_cast<std::size_t>(nFileSz)), nAt);
    ++result.nRecords;
  }
  if (result.image.Empty()) return Fault(EImageFault::eElfNoLoad, nPhOff);
  const std::uint64_t nEntry = fields.Get(layout.nEntry, layout.nEntryBytes);
  result.bHasStart = nEntry != 0;
  result.nStart = nEntry;
  return result;
}

}  // namespace Bootloader::Core
