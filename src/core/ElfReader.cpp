#include "core/ImageFormats.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

namespace Bootloader::Core {

namespace {

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtInterp = 3;
constexpr std::uint32_t kShtNoBits = 8;
constexpr std::uint64_t kShfAlloc = 0x2;
constexpr std::uint64_t kShnXIndex = 0xFFFF;

// The fields this reader needs, at their offsets in the two classes.
struct ElfLayout {
  std::size_t nHeaderBytes;
  std::size_t nEntry, nPhOff, nShOff;  // in the file header
  std::size_t nEhSize, nPhEntSize, nPhNum, nShEntSize, nShNum, nShStrNdx;
  std::size_t nWordBytes;                                // of an address, offset or size field
  std::size_t nPhMinBytes;                               // of one program header
  std::size_t nOffset, nVaddr, nPaddr, nFilesz, nMemsz;  // in a program header
  std::size_t nShMinBytes;                               // of one section header
  std::size_t nShName, nShType, nShFlags, nShAddr, nShOffset, nShSize, nShLink;
};
constexpr ElfLayout kElf32{52, 24, 28, 32, 40, 42, 44, 46, 48, 50, 4,  32, 4,
                           8,  12, 16, 20, 40, 0,  4,  8,  12, 16, 20, 24};
constexpr ElfLayout kElf64{64, 24, 32, 40, 52, 54, 56, 58, 60, 62, 8,  56, 8,
                           16, 24, 32, 40, 64, 0,  4,  8,  16, 24, 32, 40};

// Reads unsigned fields of either byte order; every offset is checked against
// the file size before it is read.
class Fields {
 public:
  Fields(std::span<const std::uint8_t> content, bool bBigEndian)
      : m_content(content), m_bigEndian(bBigEndian) {}
  [[nodiscard]] std::uint64_t Get(std::uint64_t nAt, std::size_t nBytes) const {
    std::uint64_t nValue = 0;
    for (std::size_t i = 0; i < nBytes; ++i) {
      const std::size_t nByte = m_bigEndian ? i : nBytes - 1 - i;
      nValue = nValue << 8 | m_content[static_cast<std::size_t>(nAt) + nByte];
    }
    return nValue;
  }

 private:
  std::span<const std::uint8_t> m_content;
  bool m_bigEndian;
};

ImageRead Fault(ImageFault eFault, std::uint64_t nOffset, std::uint64_t nValue = 0) {
  ImageRead result;
  result.eFormat = ImageFormat::Elf;
  result.eFault = eFault;
  result.nOffset = nOffset;
  result.nValue = nValue;
  return result;
}

// [nOffset, nOffset + nBytes) lies inside a file of nSize bytes.
bool Inside(std::uint64_t nOffset, std::uint64_t nBytes, std::uint64_t nSize) {
  return nOffset <= nSize && nSize - nOffset >= nBytes;
}

struct Segment {
  std::uint64_t nIndex = 0;  // in the program header table
  std::uint64_t nAt = 0;     // its program header's offset
  std::uint64_t nOffset = 0, nVaddr = 0, nPaddr = 0, nFileSz = 0, nMemSz = 0;
};

// The name at nName in the section name table, or "section N" where there is none.
std::string SectionName(std::span<const std::uint8_t> content, std::uint64_t nTable,
                        std::uint64_t nTableBytes, std::uint64_t nName, std::uint64_t nIndex) {
  if (nTableBytes != 0 && nName < nTableBytes) {
    const auto* pStart = content.data() + nTable + nName;
    const auto* pEnd = content.data() + nTable + nTableBytes;
    const auto* pZero = std::find(pStart, pEnd, std::uint8_t{0});
    if (pZero != pEnd && pZero != pStart) return {pStart, pZero};
  }
  return "section " + std::to_string(nIndex);
}

// The sections' bytes at their load addresses, as objcopy's binary output
// places them.
bool ReadSections(std::span<const std::uint8_t> content, const ElfLayout& layout,
                  const Fields& fields, const std::vector<Segment>& loads, ImageRead& result) {
  const std::uint64_t nSize = content.size();
  const std::uint64_t nShOff = fields.Get(layout.nShOff, layout.nWordBytes);
  const std::uint64_t nShEntSize = fields.Get(layout.nShEntSize, 2);
  std::uint64_t nShNum = fields.Get(layout.nShNum, 2);
  std::uint64_t nShStrNdx = fields.Get(layout.nShStrNdx, 2);
  if (nShEntSize < layout.nShMinBytes || !Inside(nShOff, nShEntSize, nSize)) {
    result = Fault(ImageFault::ElfSectionTable, layout.nShOff, nShOff);
    return false;
  }
  // More sections than the header's field holds: the count and the name
  // table's index stand in section 0.
  if (nShNum == 0) nShNum = fields.Get(nShOff + layout.nShSize, layout.nWordBytes);
  if (nShStrNdx == kShnXIndex) nShStrNdx = fields.Get(nShOff + layout.nShLink, 4);
  if (nShNum > nSize / nShEntSize || !Inside(nShOff, nShNum * nShEntSize, nSize)) {
    result = Fault(ImageFault::ElfSectionTable, nShOff, nShNum);
    return false;
  }
  std::uint64_t nNames = 0;
  std::uint64_t nNamesBytes = 0;
  if (nShStrNdx < nShNum) {
    const std::uint64_t nAt = nShOff + nShStrNdx * nShEntSize;
    nNames = fields.Get(nAt + layout.nShOffset, layout.nWordBytes);
    nNamesBytes = fields.Get(nAt + layout.nShSize, layout.nWordBytes);
    if (!Inside(nNames, nNamesBytes, nSize)) nNamesBytes = 0;
  }
  for (std::uint64_t i = 1; i < nShNum; ++i) {
    const std::uint64_t nAt = nShOff + i * nShEntSize;
    const std::uint64_t nFlags = fields.Get(nAt + layout.nShFlags, layout.nWordBytes);
    const std::uint64_t nType = fields.Get(nAt + layout.nShType, 4);
    const std::uint64_t nBytes = fields.Get(nAt + layout.nShSize, layout.nWordBytes);
    // Only allocated sections with contents are flash contents; .bss and the
    // like are memory that the start-up code clears.
    if ((nFlags & kShfAlloc) == 0 || nType == kShtNoBits || nBytes == 0) continue;
    const std::uint64_t nOffset = fields.Get(nAt + layout.nShOffset, layout.nWordBytes);
    const std::uint64_t nAddr = fields.Get(nAt + layout.nShAddr, layout.nWordBytes);
    if (!Inside(nOffset, nBytes, nSize)) {
      result = Fault(ImageFault::ElfSection, nAt, nBytes);
      return false;
    }
    // The load address: that of the segment that holds the section's bytes,
    // plus where in the segment they stand; a section in no segment loads at
    // its own address.
    std::uint64_t nLoad = nAddr;
    for (const Segment& s : loads) {
      if (nOffset >= s.nOffset && nOffset - s.nOffset <= s.nFileSz &&
          s.nFileSz - (nOffset - s.nOffset) >= nBytes && nAddr >= s.nVaddr &&
          nAddr - s.nVaddr <= s.nMemSz && s.nMemSz - (nAddr - s.nVaddr) >= nBytes) {
        nLoad = s.nPaddr + (nOffset - s.nOffset);
        break;
      }
    }
    if (nBytes > std::numeric_limits<std::uint64_t>::max() - nLoad) {
      result = Fault(ImageFault::AddressOverflow, nAt, nLoad);
      return false;
    }
    (void)result.image.Put(
        nLoad, content.subspan(static_cast<std::size_t>(nOffset), static_cast<std::size_t>(nBytes)),
        nAt);
    result.pieces.push_back(
        {SectionName(content, nNames, nNamesBytes, fields.Get(nAt + layout.nShName, 4), i), nLoad,
         nBytes});
    ++result.nRecords;
  }
  return true;
}

// The segments' file bytes at their physical addresses, less the ELF and
// program headers at a segment's start.
bool ReadSegments(std::span<const std::uint8_t> content, std::uint64_t nHeadersEnd,
                  const std::vector<Segment>& loads, ImageRead& result) {
  for (const Segment& s : loads) {
    if (s.nFileSz == 0) continue;  // all of it zero-initialised memory: nothing to flash
    std::uint64_t nSkip = 0;
    if (s.nOffset < nHeadersEnd) {
      // A segment that starts with the headers: they are no flash contents,
      // and ld pads with zeros from their end to the first section, which
      // without section headers cannot be told from data that start with
      // zeros.
      if (s.nOffset != 0) {
        result = Fault(ImageFault::ElfHeadersInSegment, s.nAt, s.nPaddr);
        return false;
      }
      nSkip = std::min(nHeadersEnd, s.nFileSz);
      if (nSkip < s.nFileSz && content[static_cast<std::size_t>(nSkip)] == 0) {
        result = Fault(ImageFault::ElfHeadersInSegment, s.nAt, s.nPaddr);
        return false;
      }
      if (nSkip == s.nFileSz) continue;
    }
    if (s.nFileSz > std::numeric_limits<std::uint64_t>::max() - s.nPaddr) {
      result = Fault(ImageFault::AddressOverflow, s.nAt, s.nPaddr);
      return false;
    }
    (void)result.image.Put(s.nPaddr + nSkip,
                           content.subspan(static_cast<std::size_t>(s.nOffset + nSkip),
                                           static_cast<std::size_t>(s.nFileSz - nSkip)),
                           s.nAt);
    result.pieces.push_back(
        {"segment " + std::to_string(s.nIndex), s.nPaddr + nSkip, s.nFileSz - nSkip});
    ++result.nRecords;
  }
  return true;
}

}  // namespace

ImageRead ReadElf(std::span<const std::uint8_t> content, const ImageReadOptions& options) {
  const std::size_t nSize = content.size();
  if (nSize > options.nMaxInputBytes) {
    return Fault(ImageFault::TooLarge, options.nMaxInputBytes, nSize);
  }
  constexpr std::uint8_t kMagic[4] = {0x7F, 'E', 'L', 'F'};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= nSize || content[i] != kMagic[i]) return Fault(ImageFault::ElfHeader, i);
  }
  if (nSize < 7) return Fault(ImageFault::ElfHeader, nSize);
  if (content[4] != 1 && content[4] != 2) return Fault(ImageFault::ElfHeader, 4, content[4]);
  if (content[5] != 1 && content[5] != 2) return Fault(ImageFault::ElfHeader, 5, content[5]);
  if (content[6] != 1) return Fault(ImageFault::ElfHeader, 6, content[6]);
  const ElfLayout& layout = content[4] == 1 ? kElf32 : kElf64;
  if (nSize < layout.nHeaderBytes) return Fault(ImageFault::ElfHeader, nSize, layout.nHeaderBytes);
  const Fields fields(content, content[5] == 2);

  ImageRead result;
  result.eFormat = ImageFormat::Elf;
  result.elf.nClass = content[4] == 1 ? 32 : 64;
  result.elf.bBigEndian = content[5] == 2;
  result.elf.nType = static_cast<unsigned>(fields.Get(16, 2));
  result.elf.nMachine = static_cast<unsigned>(fields.Get(18, 2));

  const std::uint64_t nPhOff = fields.Get(layout.nPhOff, layout.nWordBytes);
  const std::uint64_t nPhEntSize = fields.Get(layout.nPhEntSize, 2);
  const std::uint64_t nPhNum = fields.Get(layout.nPhNum, 2);
  std::vector<Segment> loads;
  std::uint64_t nHeadersEnd = std::min<std::uint64_t>(fields.Get(layout.nEhSize, 2), nSize);
  if (nPhNum != 0) {
    if (nPhEntSize < layout.nPhMinBytes) {
      return Fault(ImageFault::ElfHeader, layout.nPhEntSize, nPhEntSize);
    }
    const std::uint64_t nTableBytes = nPhEntSize * nPhNum;  // both below 2^16
    if (!Inside(nPhOff, nTableBytes, nSize)) {
      return Fault(ImageFault::ElfProgramTable, nPhOff, nTableBytes);
    }
    if (nPhOff <= nHeadersEnd) nHeadersEnd = std::max(nHeadersEnd, nPhOff + nTableBytes);
    for (std::uint64_t i = 0; i < nPhNum; ++i) {
      const std::uint64_t nAt = nPhOff + i * nPhEntSize;
      const auto nType = static_cast<std::uint32_t>(fields.Get(nAt, 4));
      if (nType == kPtInterp) result.elf.bInterpreter = true;
      if (nType != kPtLoad) continue;
      Segment s;
      s.nIndex = i;
      s.nAt = nAt;
      s.nOffset = fields.Get(nAt + layout.nOffset, layout.nWordBytes);
      s.nVaddr = fields.Get(nAt + layout.nVaddr, layout.nWordBytes);
      s.nPaddr = fields.Get(nAt + layout.nPaddr, layout.nWordBytes);
      s.nFileSz = fields.Get(nAt + layout.nFilesz, layout.nWordBytes);
      s.nMemSz = fields.Get(nAt + layout.nMemsz, layout.nWordBytes);
      if (s.nFileSz != 0 && (!Inside(s.nOffset, s.nFileSz, nSize) || s.nFileSz > s.nMemSz)) {
        return Fault(ImageFault::ElfSegment, nAt, s.nFileSz);
      }
      loads.push_back(s);
    }
  }

  result.elf.bSectionHeaders = fields.Get(layout.nShOff, layout.nWordBytes) != 0;
  if (result.elf.bSectionHeaders) {
    if (!ReadSections(content, layout, fields, loads, result)) return result;
  } else {
    if (nPhNum == 0) return Fault(ImageFault::ElfNoLoad, layout.nPhNum);
    if (!ReadSegments(content, nHeadersEnd, loads, result)) return result;
  }
  if (result.image.Empty()) {
    return Fault(ImageFault::ElfNoLoad, result.elf.bSectionHeaders ? layout.nShOff : nPhOff);
  }
  const std::uint64_t nEntry = fields.Get(layout.nEntry, layout.nWordBytes);
  result.bHasStart = nEntry != 0;
  result.nStart = nEntry;
  return result;
}

}  // namespace Bootloader::Core
