#include "core/HexPairs.h"
#include "core/ImageFormats.h"
#include "core/TextLines.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace Bootloader::Core {

namespace {

// Count, two address bytes, type and checksum around the data.
constexpr std::size_t kFrameBytes = 5;

// The record types.
constexpr std::uint8_t kData = 0x00;
constexpr std::uint8_t kEndOfFile = 0x01;
constexpr std::uint8_t kExtendedSegment = 0x02;
constexpr std::uint8_t kStartSegment = 0x03;
constexpr std::uint8_t kExtendedLinear = 0x04;
constexpr std::uint8_t kStartLinear = 0x05;

ImageRead Fault(ImageFault eFault, std::uint64_t nLine, std::uint64_t nColumn = 0,
                std::uint64_t nValue = 0) {
  ImageRead result;
  result.eFormat = ImageFormat::IntelHex;
  result.eFault = eFault;
  result.nLine = nLine;
  result.nColumn = nColumn;
  result.nValue = nValue;
  return result;
}

constexpr std::uint64_t kSegmentBytes = std::uint64_t{1} << 16;
constexpr std::uint64_t kLinearSpace = std::uint64_t{1} << 32;

}  // namespace

ImageRead ReadIntelHex(std::string_view szText, const ImageReadOptions& options) {
  if (szText.size() > options.nMaxInputBytes) {
    ImageRead result = Fault(ImageFault::TooLarge, 0, 0, szText.size());
    result.nOffset = options.nMaxInputBytes;
    return result;
  }
  ImageRead result;
  result.eFormat = ImageFormat::IntelHex;
  result.preamble.bByteOrderMark = DropByteOrderMark(szText);
  // Two characters a data byte at most.
  result.image.ReserveFirstRun(szText.size() / 2);
  TextLines lines(szText);
  std::string_view szLine;
  std::uint64_t nBase = 0;
  // Under a 04 record offsets run on to 4 GiB; under a 02 record, or before
  // either, they wrap within their 64 KiB segment.
  bool bLinear = false;
  std::uint64_t nEndLine = 0;
  std::array<std::uint8_t, (kMaxRecordLineChars + 1) / 2> record{};
  std::array<RecordsNotSent, 2> notSent{};
  while (lines.Next(szLine)) {
    const std::uint64_t nLine = lines.Line();
    szLine = WithoutTrailingBlanks(szLine);
    if (szLine.empty()) {
      if (result.preamble.nFirstRecordLine == 0) ++result.preamble.nBlankLines;
      continue;
    }
    if (nEndLine != 0) return Fault(ImageFault::DataAfterEnd, nLine, 1);
    if (szLine.size() > kMaxRecordLineChars) {
      return Fault(ImageFault::LineTooLong, nLine, 0, szLine.size());
    }
    if (result.preamble.nFirstRecordLine == 0) {
      if (szLine[0] != ':') {
        if (result.preamble.nCommentLines++ == 0) result.preamble.nFirstCommentLine = nLine;
        continue;
      }
      result.preamble.nFirstRecordLine = nLine;
    }
    if (szLine[0] != ':') return Fault(ImageFault::NotARecord, nLine, 1);

    const std::size_t nDigits = szLine.size() - 1;
    const auto* const pDigits = reinterpret_cast<const unsigned char*>(szLine.data()) + 1;
    unsigned nSum = 0;
    if (!DecodeHexPairs(pDigits, nDigits / 2, record.data(), nSum) ||
        ((nDigits & 1U) != 0 && !IsHexDigit(pDigits[nDigits - 1]))) {
      return Fault(ImageFault::NonHex, nLine, 2 + FirstNonHex(pDigits, nDigits));
    }
    if ((nDigits & 1U) != 0) return Fault(ImageFault::OddDigits, nLine, 0, nDigits);
    const std::size_t nBytes = nDigits / 2;
    if (nBytes < kFrameBytes || nBytes < kFrameBytes + record[0]) {
      return Fault(ImageFault::Truncated, nLine, 0, nBytes);
    }
    const std::size_t nCount = record[0];
    if (nBytes > kFrameBytes + nCount) return Fault(ImageFault::CountMismatch, nLine, 0, nBytes);
    if ((nSum & 0xFFU) != 0) return Fault(ImageFault::BadChecksum, nLine, 0, record[nBytes - 1]);

    const std::uint8_t ucType = record[3];
    const std::uint8_t* const pData = record.data() + 4;
    const auto word = [pData](std::size_t i) -> std::uint64_t {
      return static_cast<std::uint64_t>(pData[i]) << 8 | pData[i + 1];
    };
    const auto expect = [&](std::size_t nWant) { return nCount == nWant; };
    switch (ucType) {
      case kData: {
        const std::uint64_t nOffset = static_cast<std::uint64_t>(record[1]) << 8 | record[2];
        // Bytes past the end of the segment (or of the 4 GiB space) go on at
        // its start, as the format has it.
        const std::uint64_t nStart = bLinear ? nBase + nOffset : nBase + nOffset % kSegmentBytes;
        const std::uint64_t nRoom = bLinear ? kLinearSpace - nStart : kSegmentBytes - nOffset;
        const std::size_t nFirst = static_cast<std::size_t>(std::min<std::uint64_t>(nCount, nRoom));
        (void)result.image.Put(nStart, {pData, nFirst}, nLine);  // below 2^33: always fits
        if (nFirst < nCount) {
          (void)result.image.Put(bLinear ? 0 : nBase, {pData + nFirst, nCount - nFirst}, nLine);
        }
        break;
      }
      case kEndOfFile:
        if (!expect(0)) return Fault(ImageFault::BadRecordLength, nLine, 0, nCount);
        nEndLine = nLine;
        break;
      case kExtendedSegment:
        if (!expect(2)) return Fault(ImageFault::BadRecordLength, nLine, 0, nCount);
        nBase = word(0) << 4;
        bLinear = false;
        break;
      case kExtendedLinear:
        if (!expect(2)) return Fault(ImageFault::BadRecordLength, nLine, 0, nCount);
        nBase = word(0) << 16;
        bLinear = true;
        break;
      case kStartSegment:
      case kStartLinear: {
        if (!expect(4)) return Fault(ImageFault::BadRecordLength, nLine, 0, nCount);
        result.bHasStart = true;
        result.nStart =
            ucType == kStartSegment ? (word(0) << 4) + word(2) : word(0) << 16 | word(2);
        RecordsNotSent& kind = notSent[ucType == kStartSegment ? 0 : 1];
        if (kind.nCount++ == 0) {
          kind.eKind = ucType == kStartSegment ? RecordKind::StartSegment : RecordKind::StartLinear;
          kind.nFirstLine = nLine;
          kind.nValue = result.nStart;
        }
        break;
      }
      default:
        return Fault(ImageFault::UnknownType, nLine, 0, ucType);
    }
    ++result.nRecords;
  }
  if (nEndLine == 0) return Fault(ImageFault::MissingEnd, lines.Line() + 1);
  if (result.image.Empty()) return Fault(ImageFault::NoData, nEndLine);
  for (const RecordsNotSent& kind : notSent) {
    if (kind.nCount != 0) result.notSent.push_back(kind);
  }
  result.nEndLine = nEndLine;
  result.eLineEnd = lines.LineEnds();
  return result;
}

}  // namespace Bootloader::Core
