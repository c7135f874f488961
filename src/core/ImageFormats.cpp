#include "core/ImageFormats.h"

#include "core/HexPairs.h"
#include "core/TextLines.h"

#include <array>
#include <limits>
#include <vector>

namespace Bootloader::Core {

std::string_view FormatName(ImageFormat eFormat) {
  switch (eFormat) {
    case ImageFormat::SRecord:
      return "S-record";
    case ImageFormat::IntelHex:
      return "Intel HEX";
    case ImageFormat::Elf:
      return "ELF";
    case ImageFormat::Binary:
      return "binary";
    case ImageFormat::Text:
      return "text";
    case ImageFormat::Auto:
      break;
  }
  return "auto";
}

std::string_view FaultName(ImageFault eFault) {
  switch (eFault) {
    case ImageFault::None:
      return "none";
    case ImageFault::TooLarge:
      return "input too large";
    case ImageFault::NoData:
      return "no data";
    case ImageFault::LineTooLong:
      return "line too long";
    case ImageFault::NotARecord:
      return "not a record";
    case ImageFault::NonHex:
      return "not a hex digit";
    case ImageFault::OddDigits:
      return "odd number of hex digits";
    case ImageFault::Truncated:
      return "truncated record";
    case ImageFault::CountMismatch:
      return "byte count does not match the line";
    case ImageFault::BadChecksum:
      return "bad checksum";
    case ImageFault::UnknownType:
      return "unknown record type";
    case ImageFault::BadRecordLength:
      return "wrong byte count for the record type";
    case ImageFault::MissingEnd:
      return "no end-of-file record";
    case ImageFault::DataAfterEnd:
      return "data after the end-of-file record";
    case ImageFault::AddressOverflow:
      return "address beyond the address space";
    case ImageFault::ElfHeader:
      return "invalid ELF header";
    case ImageFault::ElfProgramTable:
      return "program header table outside the file";
    case ImageFault::ElfSegment:
      return "segment outside the file";
    case ImageFault::ElfNoLoad:
      return "no loadable segment";
    case ImageFault::NotWhole:
      return "neither an end record nor a record count after the data: the file may be cut short";
    case ImageFault::RecordCount:
      return "the record count does not match the data records before it";
    case ImageFault::NotAnImage:
      return "not an image format; --format bin sends it as raw bytes";
    case ImageFault::ElfSectionTable:
      return "section header table outside the file";
    case ImageFault::ElfSection:
      return "section outside the file";
    case ImageFault::ElfHeadersInSegment:
      return "the segment holds the ELF and program headers and the section headers are gone: "
             "where its data start after the headers' zero padding cannot be told";
  }
  return "unknown";
}

namespace {

// The length of the UTF-8 sequence at p (of n bytes), or 0 when it is none.
std::size_t Utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  std::size_t nLength = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    nLength = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    nLength = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    nLength = 4;
  } else {
    return 0;
  }
  if (nLength > n) return 0;
  for (std::size_t i = 1; i < nLength; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return nLength;
}

// A line (without its line end) that a person could have written: printable
// ASCII, tab, VT and FF, UTF-8; bFinal lets a DOS end-of-file mark end it.
bool IsTextLine(std::string_view szLine, bool bFinal) {
  const auto* p = reinterpret_cast<const unsigned char*>(szLine.data());
  const std::size_t n = szLine.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      ++i;
    } else if (c == '\t' || c == '\v' || c == '\f') {
      ++i;
    } else if (c == 0x1A && bFinal && i + 1 == n) {
      ++i;
    } else if (const std::size_t nUtf8 = c >= 0x80 ? Utf8Length(p + i, n - i) : 0; nUtf8 != 0) {
      i += nUtf8;
    } else {
      return false;
    }
  }
  return true;
}

bool StartsSRecord(std::string_view szLine) {
  return szLine.size() >= 2 && (szLine[0] == 'S' || szLine[0] == 's') && szLine[1] >= '0' &&
         szLine[1] <= '9';
}

}  // namespace

ImageFormat RecogniseFormat(std::span<const std::uint8_t> content) {
  if (content.size() >= 4 && content[0] == 0x7F && content[1] == 'E' && content[2] == 'L' &&
      content[3] == 'F') {
    return ImageFormat::Elf;
  }
  if (content.empty()) return ImageFormat::Binary;
  std::string_view szText(reinterpret_cast<const char*>(content.data()), content.size());
  DropByteOrderMark(szText);
  TextLines lines(szText);
  std::string_view szLine;
  while (lines.Next(szLine)) {
    if (!szLine.empty() && szLine[0] == ':') return ImageFormat::IntelHex;
    if (StartsSRecord(szLine)) return ImageFormat::SRecord;
    const bool bFinal = szLine.data() + szLine.size() == szText.data() + szText.size();
    if (!IsTextLine(szLine, bFinal)) return ImageFormat::Binary;
  }
  return ImageFormat::Text;
}

ImageRead ReadBinary(std::span<const std::uint8_t> content, const ImageReadOptions& options) {
  ImageRead result;
  result.eFormat = ImageFormat::Binary;
  if (content.size() > options.nMaxInputBytes) {
    result.eFault = ImageFault::TooLarge;
    result.nOffset = options.nMaxInputBytes;
    result.nValue = content.size();
  } else if (content.empty()) {
    result.eFault = ImageFault::NoData;
  } else if (!result.image.Put(options.nBase, content)) {
    result.eFault = ImageFault::AddressOverflow;
    result.nOffset = std::numeric_limits<std::uint64_t>::max() - options.nBase;
    result.nValue = options.nBase;
  }
  return result;
}

namespace {

// The address bytes of each S-record type; 0 for the type that does not exist.
constexpr std::array<std::size_t, 10> kSRecordAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// Records of one kind that give no byte to flash, counted as they come.
class NotSentTally {
 public:
  void Add(RecordKind eKind, std::uint64_t nLine, std::uint64_t nValue) {
    RecordsNotSent& kind = m_kinds[static_cast<std::size_t>(eKind)];
    if (kind.nCount++ == 0) {
      kind.eKind = eKind;
      kind.nFirstLine = nLine;
      kind.nValue = nValue;
    }
  }
  [[nodiscard]] std::vector<RecordsNotSent> Kinds() const {
    std::vector<RecordsNotSent> kinds;
    for (const RecordsNotSent& kind : m_kinds) {
      if (kind.nCount != 0) kinds.push_back(kind);
    }
    return kinds;
  }

 private:
  std::array<RecordsNotSent, 8> m_kinds{};
};

}  // namespace

ImageRead ReadSRecordImage(std::string_view szText, const ImageReadOptions& options) {
  ImageRead result;
  result.eFormat = ImageFormat::SRecord;
  const auto fail = [&result](ImageFault eFault, std::uint64_t nLine, std::uint64_t nColumn = 0,
                              std::uint64_t nValue = 0) {
    result.image = AddressImage{};
    result.nRecords = 0;
    result.notSent.clear();
    result.eFault = eFault;
    result.nLine = nLine;
    result.nColumn = nColumn;
    result.nValue = nValue;
    return result;
  };
  if (szText.size() > options.nMaxInputBytes) {
    result.nOffset = options.nMaxInputBytes;
    return fail(ImageFault::TooLarge, 0, 0, szText.size());
  }
  result.preamble.bByteOrderMark = DropByteOrderMark(szText);
  // Two characters a data byte at most.
  result.image.ReserveFirstRun(szText.size() / 2);
  TextLines lines(szText);
  std::string_view szLine;
  std::array<std::uint8_t, (kMaxRecordLineChars + 1) / 2> record{};
  NotSentTally notSent;
  bool bCounted = false;
  std::uint64_t nDataAfterCount = 0;
  while (lines.Next(szLine)) {
    const std::uint64_t nLine = lines.Line();
    szLine = WithoutTrailingBlanks(szLine);
    if (szLine.empty()) {
      if (result.preamble.nFirstRecordLine == 0) ++result.preamble.nBlankLines;
      continue;
    }
    if (szLine.size() > kMaxRecordLineChars) {
      return fail(ImageFault::LineTooLong, nLine, 0, szLine.size());
    }
    const bool bRecord = StartsSRecord(szLine);
    if (result.preamble.nFirstRecordLine == 0) {
      if (!bRecord) {
        if (result.preamble.nCommentLines++ == 0) result.preamble.nFirstCommentLine = nLine;
        continue;
      }
      result.preamble.nFirstRecordLine = nLine;
    }
    // Whatever follows an end record was not meant to be flashed, or the
    // file is two files.
    if (result.nEndLine != 0) return fail(ImageFault::DataAfterEnd, nLine, 1);
    if (!bRecord) return fail(ImageFault::NotARecord, nLine, 1);
    const auto nType = static_cast<std::size_t>(szLine[1] - '0');
    const std::size_t nAddressBytes = kSRecordAddressBytes[nType];
    if (nAddressBytes == 0) return fail(ImageFault::UnknownType, nLine, 2, nType);

    const auto* const pDigits = reinterpret_cast<const unsigned char*>(szLine.data()) + 2;
    const std::size_t nDigits = szLine.size() - 2;
    unsigned nSum = 0;
    if (!DecodeHexPairs(pDigits, nDigits / 2, record.data(), nSum) ||
        ((nDigits & 1U) != 0 && !IsHexDigit(pDigits[nDigits - 1]))) {
      return fail(ImageFault::NonHex, nLine, 3 + FirstNonHex(pDigits, nDigits));
    }
    if ((nDigits & 1U) != 0) return fail(ImageFault::OddDigits, nLine, 0, nDigits);
    const std::size_t nBytes = nDigits / 2;
    if (nBytes == 0 || nBytes < 1U + record[0])
      return fail(ImageFault::Truncated, nLine, 0, nBytes);
    const std::size_t nCount = record[0];
    if (nBytes > 1 + nCount) return fail(ImageFault::CountMismatch, nLine, 0, nBytes);
    const bool bData = nType >= 1 && nType <= 3;
    if (nCount < nAddressBytes + 1 || (!bData && nType != 0 && nCount != nAddressBytes + 1)) {
      return fail(ImageFault::BadRecordLength, nLine, 0, nCount);
    }
    if ((nSum & 0xFFU) != 0xFFU) return fail(ImageFault::BadChecksum, nLine, 0, record[nCount]);

    std::uint64_t nAddress = 0;
    for (std::size_t i = 0; i < nAddressBytes; ++i) nAddress = nAddress << 8 | record[1 + i];
    ++result.nRecords;
    switch (nType) {
      case 0:
        if (nLine != result.preamble.nFirstRecordLine) notSent.Add(RecordKind::Header, nLine, 0);
        break;
      case 1:
      case 2:
      case 3:
        // Addresses of at most 32 bits: always fits.
        (void)result.image.Put(
            nAddress, {record.data() + 1 + nAddressBytes, nCount - nAddressBytes - 1}, nLine);
        ++result.nDataRecords;
        ++nDataAfterCount;
        break;
      case 5:
      case 6:
        if (nAddress != result.nDataRecords) {
          const std::uint64_t nCounted = result.nDataRecords;
          fail(ImageFault::RecordCount, nLine, 0, nAddress);
          result.nExpected = nCounted;
          return result;
        }
        notSent.Add(nType == 5 ? RecordKind::Count16 : RecordKind::Count24, nLine, nAddress);
        bCounted = true;
        nDataAfterCount = 0;
        break;
      default:  // 7, 8, 9
        result.nEndLine = nLine;
        result.bHasStart = true;
        result.nStart = nAddress;
        notSent.Add(nType == 7   ? RecordKind::End32
                    : nType == 8 ? RecordKind::End24
                                 : RecordKind::End16,
                    nLine, nAddress);
        break;
    }
  }
  if (result.preamble.nFirstRecordLine == 0) return fail(ImageFault::NoData, 0);
  if (result.nEndLine == 0 && !(bCounted && nDataAfterCount == 0)) {
    return fail(ImageFault::NotWhole, lines.Line() + 1);
  }
  if (result.image.Empty()) return fail(ImageFault::NoData, 0);
  result.notSent = notSent.Kinds();
  result.eLineEnd = lines.LineEnds();
  return result;
}

std::uint64_t SRecordLineOf(std::string_view szText, std::uint64_t nAddress) {
  DropByteOrderMark(szText);
  TextLines lines(szText);
  std::string_view szLine;
  std::uint64_t nFound = 0;
  while (lines.Next(szLine)) {
    szLine = WithoutTrailingBlanks(szLine);
    if (!StartsSRecord(szLine) || szLine[1] < '1' || szLine[1] > '3' || szLine.size() < 4) continue;
    const auto* const p = reinterpret_cast<const unsigned char*>(szLine.data());
    const std::size_t nAddressBytes = kSRecordAddressBytes[static_cast<std::size_t>(p[1] - '0')];
    const std::size_t nCount = HexByteAt(p + 2);
    if (FirstNonHex(p + 2, szLine.size() - 2) != szLine.size() - 2 ||
        szLine.size() < 4 + 2 * nCount || nCount < nAddressBytes + 1) {
      continue;
    }
    std::uint64_t nStart = 0;
    for (std::size_t i = 0; i < nAddressBytes; ++i) nStart = nStart << 8 | HexByteAt(p + 4 + 2 * i);
    if (nAddress >= nStart && nAddress - nStart < nCount - nAddressBytes - 1) nFound = lines.Line();
  }
  return nFound;
}

ImageRead ReadImage(std::span<const std::uint8_t> content, ImageFormat eFormat,
                    const ImageReadOptions& options) {
  if (eFormat == ImageFormat::Auto) eFormat = RecogniseFormat(content);
  const std::string_view szText(reinterpret_cast<const char*>(content.data()), content.size());
  switch (eFormat) {
    case ImageFormat::SRecord:
      return ReadSRecordImage(szText, options);
    case ImageFormat::IntelHex:
      return ReadIntelHex(szText, options);
    case ImageFormat::Elf:
      return ReadElf(content, options);
    case ImageFormat::Text: {
      ImageRead result;
      result.eFormat = ImageFormat::Text;
      result.eFault = ImageFault::NotAnImage;
      if (content.size() > options.nMaxInputBytes) {
        result.eFault = ImageFault::TooLarge;
        result.nOffset = options.nMaxInputBytes;
        result.nValue = content.size();
      }
      return result;
    }
    case ImageFormat::Binary:
    case ImageFormat::Auto:
      break;
  }
  return ReadBinary(content, options);
}

}  // namespace Bootloader::Core
