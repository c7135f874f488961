/*
 * Reads Intel HEX text in one pass, decoding each line into a reused byte buffer, checking it and
 * then applying it to the image. Two values carry over from line to line: the base address, which
 * extended address records replace for the data records after them, and the line of the end
 * record. The checks on a line build on each other, from characters through digit count, length
 * and checksum to the type, so their order matters. DecodeDigitBlocks takes the front of a line
 * where SSE2 is there, and the loop in ReadIntelHex finishes it.
 */
#include "core/ImageFormats.h"
#include "core/TextLines.h"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Bootloader::Core {

namespace {

// Non-digits hold -1, which has the sign bit set: values ORed together are negative exactly when
// at least one of them was not a hex digit.
constexpr std::array<std::int8_t, 256> MakeHexTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  return table;
}
constexpr std::array<std::int8_t, 256> kHexValue = MakeHexTable();

// Count, two address bytes, type and checksum around the data.
constexpr std::size_t kFrameBytes = 5;

enum : std::uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegment = 0x02,
  kStartSegment = 0x03,
  kExtendedLinear = 0x04,
  kStartLinear = 0x05,
};

// Builds a fresh result, so the records placed before the fault are not in the image returned.
ImageRead Fault(EImageFault eFault, std::uint64_t nLine, std::uint64_t nColumn = 0,
                std::uint64_t nValue = 0) {
  ImageRead result;
  result.eFormat = EImageFormat::eIntelHex;
  result.eFault = eFault;
  result.nLine = nLine;
  result.nColumn = nColumn;
  result.nValue = nValue;
  return result;
}

// Decodes the line's digit pairs sixteen bytes a step while every digit of the
// step is a hex digit (either case); returns the digits used. The caller
// decodes the rest, and finds any non-digit, digit by digit.
std::size_t DecodeDigitBlocks(const unsigned char* pDigits, std::size_t nDigits, std::uint8_t* pOut,
                              unsigned& nSum) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i kZero = _mm_setzero_si128();
  const __m128i kDigitZero = _mm_set1_epi8('0');
  const __m128i kLetterA = _mm_set1_epi8('a');
  const __m128i kCase = _mm_set1_epi8(0x20);
  const __m128i kNine = _mm_set1_epi8(9);
  const __m128i kFive = _mm_set1_epi8(5);
  const __m128i kTen = _mm_set1_epi8(10);
  const __m128i kLowByte = _mm_set1_epi16(0x00FF);
  __m128i sums = kZero;
  // The pair bytes of 16 digits, or false when one of them is not a hex digit.
  const auto values = [&](const unsigned char* p, __m128i& out) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i d = _mm_sub_epi8(c, kDigitZero);
    // Setting bit 0x20 turns 'A'..'F' into 'a'..'f'. The digits '0'..'9' have that bit already and
    // land far above 5 after the subtraction, so they are not taken for letters.
    const __m128i l = _mm_sub_epi8(_mm_or_si128(c, kCase), kLetterA);
    // SSE2 has no unsigned byte comparison, so min(d, 9) == d stands for d <= 9. Characters below
    // '0' wrap round to large values and fail too.
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, kNine), d);
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, kFive), l);
    if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) return false;
    // The two masks never overlap, so the OR picks one value for each character. For "1A" the lane
    // is then 0x0A01; shifted left by 4 and right by 8 it gives 0xA010 + 0x000A = 0xA01A, and the
    // low byte is 0x1A.
    const __m128i v =
        _mm_or_si128(_mm_and_si128(isDigit, d), _mm_and_si128(isLetter, _mm_add_epi8(l, kTen)));
    // Each 16-bit lane holds a pair, its high digit in the low byte.
    out = _mm_and_si128(_mm_add_epi16(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), kLowByte);
    return true;
  };
  for (; i + 32 <= nDigits; i += 32) {
    __m128i low;
    __m128i high;
    // Leaves before anything of this step is stored or summed, so the caller can decode the same
    // digits again without counting them twice.
    if (!values(pDigits + i, low) || !values(pDigits + i + 16, high)) break;
    const __m128i bytes = _mm_packus_epi16(low, high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i / 2), bytes);
    // The sum of absolute differences from zero adds up eight bytes into each 64-bit half; the two
    // halves are joined after the loop.
    sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, kZero));
  }
  nSum += static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
          static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#else
  (void)pDigits;
  (void)nDigits;
  (void)pOut;
  (void)nSum;
#endif
  // A multiple of 32, so the caller goes on at the start of a pair; 0 without SSE2, which leaves
  // the whole line to the caller.
  return i;
}

}  // namespace

ImageRead ReadIntelHex(std::string_view szText, const ImageReadOptions& options) {
  if (szText.size() > options.nMaxInputBytes) {
    ImageRead result = Fault(EImageFault::eTooLarge, 0, 0, szText.size());
    result.nOffset = options.nMaxInputBytes;
    return result;
  }
  ImageRead result;
  result.eFormat = EImageFormat::eIntelHex;
  // Two characters a data byte at most.
  result.image.ReserveFirstRun(szText.size() / 2);
  TextLines lines(szText);
  std::string_view szLine;
  std::uint64_t nBase = 0;
  // 0 means that no end record has been seen, as lines count from 1.
  std::uint64_t nEndLine = 0;
  std::array<std::uint8_t, (kMaxRecordLineChars + 1) / 2> record{};
  while (lines.Next(szLine)) {
    const std::uint64_t nLine = lines.Line();
    if (szLine.empty()) continue;
    // Stands before the length and mark checks, so text after the end record gets this fault even
    // if it is malformed as well.
    if (nEndLine != 0) return Fault(EImageFault::eDataAfterEnd, nLine, 1);
    // This limit also keeps the decoded bytes inside record.
    if (szLine.size() > kMaxRecordLineChars) {
      return Fault(EImageFault::eLineTooLong, nLine, 0, szLine.size());
    }
    if (szLine[0] != ':') return Fault(EImageFault::eNotARecord, nLine, 1);

    const std::size_t nDigits = szLine.size() - 1;
    const auto* const pDigits = reinterpret_cast<const unsigned char*>(szLine.data()) + 1;
    // Two digits a step, the check for a non-digit kept to the end of the
    // line; only a line that has one is walked again to find where.
    unsigned nSum = 0;
    int nBad = 0;
    for (std::size_t i = DecodeDigitBlocks(pDigits, nDigits, record.data(), nSum); i + 1 < nDigits;
         i += 2) {
      const int nHigh = kHexValue[pDigits[i]];
      const int nLow = kHexValue[pDigits[i + 1]];
      nBad |= nHigh | nLow;
      const auto ucByte = static_cast<std::uint8_t>(nHigh << 4 | nLow);
      record[i / 2] = ucByte;
      nSum += ucByte;
    }
    // An odd last digit has no partner in the loop but is still checked, so a non-digit there is
    // reported as such and not as an odd count.
    if ((nDigits & 1U) != 0) nBad |= kHexValue[pDigits[nDigits - 1]];
    if (nBad < 0) {
      // The search needs no bound, because nBad shows that a non-digit exists. The column counts
      // from 1 and includes the colon: in ":0G" i stops at 1, which gives column 3.
      std::size_t i = 0;
      while (kHexValue[pDigits[i]] >= 0) ++i;
      return Fault(EImageFault::eNonHex, nLine, i + 2);
    }
    if ((nDigits & 1U) != 0) return Fault(EImageFault::eOddDigits, nLine, 0, nDigits);
    const std::size_t nBytes = nDigits / 2;
    // The first comparison comes first because record[0] may be left from an earlier line when
    // this one has no bytes. A count of 0x10 needs 21 bytes, that is 42 digits.
    if (nBytes < kFrameBytes || nBytes < kFrameBytes + record[0]) {
      return Fault(EImageFault::eTruncated, nLine, 0, nBytes);
    }
    const std::size_t nCount = record[0];
    if (nBytes > kFrameBytes + nCount) return Fault(EImageFault::eCountMismatch, nLine, 0, nBytes);
    // The sum includes the checksum byte, which brings a good record to a multiple of 256:
    // ":00000001FF" gives 0x01 + 0xFF = 0x100.
    if ((nSum & 0xFFU) != 0) return Fault(EImageFault::eBadChecksum, nLine, 0, record[nBytes - 1]);

    const std::uint8_t ucType = record[3];
    const std::uint8_t* const pData = record.data() + 4;
    // Reads two bytes, high byte first. The cases below call it only once expect has confirmed the
    // count.
    const auto word = [pData](std::size_t i) -> std::uint64_t {
      return static_cast<std::uint64_t>(pData[i]) << 8 | pData[i + 1];
    };
    const auto expect = [&](std::size_t nWant) { return nCount == nWant; };
    switch (ucType) {
      case kData: {
        const std::uint64_t nAddress =
            nBase + (static_cast<std::uint64_t>(record[1]) << 8 | record[2]);
        (void)result.image.Put(nAddress, {pData, nCount}, nLine);  // below 2^33: always fits
        break;
      }
      case kEndOfFile:
        if (!expect(0)) return Fault(EImageFault::eBadRecordLength, nLine, 0, nCount);
        // Reading goes on, so that anything but empty lines after this record is noticed.
        nEndLine = nLine;
        break;
      case kExtendedSegment:
        if (!expect(2)) return Fault(EImageFault::eBadRecordLength, nLine, 0, nCount);
        // Replaces the base, whichever record type set it before: 0x1234 gives 0x12340 here, while
        // 0x0800 in an extended linear record gives 0x08000000.
        nBase = word(0) << 4;
        break;
      case kExtendedLinear:
        if (!expect(2)) return Fault(EImageFault::eBadRecordLength, nLine, 0, nCount);
        nBase = word(0) << 16;
        break;
      case kStartSegment:
        if (!expect(4)) return Fault(EImageFault::eBadRecordLength, nLine, 0, nCount);
        result.bHasStart = true;
        // Segment times 16 plus offset: 0x1000 and 0x0020 give 0x10020. A later start record of
        // either type replaces this one.
        result.nStart = (word(0) << 4) + word(2);
        break;
      case kStartLinear:
        if (!expect(4)) return Fault(EImageFault::eBadRecordLength, nLine, 0, nCount);
        result.bHasStart = true;
        result.nStart = word(0) << 16 | word(2);
        break;
      default:
        return Fault(EImageFault::eUnknownType, nLine, 0, ucType);
    }
    // Counts every valid record, those for addresses and the end included.
    ++result.nRecords;
  }
  if (nEndLine == 0) return Fault(EImageFault::eMissingEnd, lines.Line() + 1);
  if (result.image.Empty()) return Fault(EImageFault::eNoData, nEndLine);
  result.eLineEnd = lines.LineEnds();
  return result;
}

}  // namespace Bootloader::Core
