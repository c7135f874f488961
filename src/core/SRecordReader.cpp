#include "core/SRecordReader.h"

#include "core/HexPairs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Bootloader::Core {

namespace {

constexpr bool IsDecimal(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool IsHex(unsigned char c) {
  return IsDecimal(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// IsHex as a table, since every record head goes through it eight times.
constexpr std::array<bool, 256> kIsHexTable = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < table.size(); ++c) table[c] = IsHex(static_cast<unsigned char>(c));
  return table;
}();

// The nibble rule as a table, since every data character goes through it.
constexpr std::array<std::uint8_t, 256> MakeNibbleTable() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned c = 0; c < table.size(); ++c) table[c] = NibbleOf(static_cast<unsigned char>(c));
  return table;
}
constexpr std::array<std::uint8_t, 256> kNibbleTable = MakeNibbleTable();

constexpr std::uint8_t ByteOf(unsigned char cHigh, unsigned char cLow) {
  return static_cast<std::uint8_t>((kNibbleTable[cHigh] << 4) | kNibbleTable[cLow]);
}

// ByteOf of every pair of characters, indexed by the first plus 256 times the
// second: one lookup a data byte. A normal file touches only the rows of the
// hexadecimal digits.
constexpr PairTable kPairByteTable = [] {
  PairTable table{};
  // Row by row, in few steps, to stay within the compilers' constant-evaluation limits.
  for (std::size_t nSecond = 0; nSecond < 256; ++nSecond) {
    const std::uint8_t ucLow = kNibbleTable[nSecond];
    std::uint8_t* pRow = table.data() + (nSecond << 8);
    for (std::size_t nFirst = 0; nFirst < 256; ++nFirst) {
      pRow[nFirst] = static_cast<std::uint8_t>((kNibbleTable[nFirst] << 4) | ucLow);
    }
  }
  return table;
}();

std::uint8_t PairByte(const unsigned char* p) { return PairOf(kPairByteTable, p); }

// DecodePairs with kPairByteTable, sixteen bytes a step where SSE2 is there.
// The steps compute the nibble rule for every character: modulo 16 it is c
// below 'A', c + 9 from 'A' to 0x7F, and 15 above 0x7F (read as '?').
std::uint32_t DecodeDataPairs(const unsigned char* p, std::uint8_t* pOut, std::size_t nData) {
  std::uint32_t nSum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i kZero = _mm_setzero_si128();
  const __m128i kBeforeA = _mm_set1_epi8(0x40);
  const __m128i kLetterGap = _mm_set1_epi8(9);
  const __m128i kNibble = _mm_set1_epi8(0x0F);
  const __m128i kLowByte = _mm_set1_epi16(0x00FF);
  __m128i sums = kZero;
  const auto values = [&](const unsigned char* pChars) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pChars));
    // Signed compares: the characters above 0x7F are the negative ones.
    const __m128i isHigh = _mm_cmplt_epi8(c, kZero);
    const __m128i isLetter = _mm_cmpgt_epi8(c, kBeforeA);
    const __m128i v =
        _mm_or_si128(_mm_and_si128(_mm_add_epi8(c, _mm_and_si128(isLetter, kLetterGap)), kNibble),
                     _mm_and_si128(isHigh, kNibble));
    // Each 16-bit lane holds a pair, its first character in the low byte.
    return _mm_and_si128(_mm_add_epi16(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), kLowByte);
  };
  for (; i + 16 <= nData; i += 16, p += 32) {
    const __m128i bytes = _mm_packus_epi16(values(p), values(p + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), bytes);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, kZero));
  }
  nSum = static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
#endif
  return nSum + DecodePairs(kPairByteTable, p, pOut + i, nData - i);
}

// The head is 'S', one decimal digit, then 2 + 6 hexadecimal digits.
constexpr std::size_t kHeadChars = 10;

bool HeadAt(std::string_view szLine, std::size_t nPos) {
  const auto* p = reinterpret_cast<const unsigned char*>(szLine.data()) + nPos;
  if ((p[0] != 'S' && p[0] != 's') || !IsDecimal(p[1])) return false;
  bool bHex = true;
  for (std::size_t i = 2; i < kHeadChars; ++i) bHex = bHex && kIsHexTable[p[i]];
  return bHex;
}

}  // namespace

std::size_t FindRecordHead(std::string_view szLine) {
  if (szLine.size() < kHeadChars) return std::string_view::npos;
  const std::size_t nLast = szLine.size() - kHeadChars;
  for (std::size_t nPos = 0; nPos <= nLast; ++nPos) {
    if (HeadAt(szLine, nPos)) return nPos;
  }
  return std::string_view::npos;
}

namespace {

// Decodes one line into pOut, which has room for szLine.size() / 2 bytes (a
// data byte takes two characters of its line); nWritten gets the count and
// nAddress the load address of a taken record.
ELineResult DecodeLineTo(std::string_view szLine, std::uint8_t* pOut, std::size_t& nWritten,
                         std::uint32_t& nAddress) {
  nWritten = 0;
  if (szLine.size() < kMinRecordLineChars) return ELineResult::eSkipped;
  // Records begin their lines; the search is for the odd file that does not.
  const std::size_t nHead = HeadAt(szLine, 0) ? 0 : FindRecordHead(szLine);
  if (nHead == std::string_view::npos) return ELineResult::eSkipped;

  const auto* pHead = reinterpret_cast<const unsigned char*>(szLine.data()) + nHead;
  const int nType = pHead[1] - '0';
  const int nCount = ByteOf(pHead[2], pHead[3]);

  // Data positions count from the line's first character, wherever the head
  // was found.
  std::size_t nStart = 0;
  int nBytes = 0;
  switch (nType) {
    case 1:
      // 16-bit address data are never taken; the caller decides what their
      // absence means.
      return nCount > 3 ? ELineResult::eS1Data : ELineResult::eSkipped;
    case 2:
    case 8:
      nStart = 10;
      nBytes = nCount - 4;
      break;
    case 3:
    case 7:
      nStart = 12;
      nBytes = nCount - 5;
      break;
    default:
      return ELineResult::eSkipped;
  }
  if (nBytes <= 0) return ELineResult::eTaken;

  // The line must hold the data and the checksum that the count announces: a
  // short record would otherwise yield a silently truncated image.
  const std::size_t nData = static_cast<std::size_t>(nBytes);
  if (szLine.size() < nStart + 2 * nData + 2) return ELineResult::eTruncated;

  const auto* p = reinterpret_cast<const unsigned char*>(szLine.data()) + 4;
  const std::uint8_t ucA0 = PairByte(p);
  const std::uint8_t ucA1 = PairByte(p + 2);
  const std::uint8_t ucA2 = PairByte(p + 4);
  nAddress = static_cast<std::uint32_t>(ucA0 << 16 | ucA1 << 8 | ucA2);
  std::uint32_t nSum = static_cast<std::uint32_t>(nCount) + ucA0 + ucA1 + ucA2;
  p += 6;
  if (nStart == 12) {
    const std::uint8_t ucA3 = PairByte(p);
    nAddress = nAddress << 8 | ucA3;
    nSum += ucA3;
    p += 2;
  }
  nSum += DecodeDataPairs(p, pOut, nData);
  p += 2 * nData;
  // One flipped digit would otherwise be flashed and reported done.
  if (0xFFU - (nSum & 0xFFU) != PairByte(p)) return ELineResult::eBadChecksum;
  nWritten = nData;
  return ELineResult::eTaken;
}

}  // namespace

ELineResult DecodeLine(std::string_view szLine, std::vector<std::uint8_t>& image,
                       std::uint32_t* pAddress) {
  const std::size_t nOld = image.size();
  image.resize(nOld + szLine.size() / 2);
  std::size_t nWritten = 0;
  std::uint32_t nAddress = 0;
  const ELineResult eResult = DecodeLineTo(szLine, image.data() + nOld, nWritten, nAddress);
  image.resize(nOld + nWritten);
  if (pAddress != nullptr) *pAddress = nAddress;
  return eResult;
}

TextOutcome DecodeText(std::string_view szText, std::vector<std::uint8_t>& image) {
  // No file holds more data bytes than half its characters: one allocation.
  image.assign(szText.size() / 2, 0);
  std::size_t nImage = 0;
  TextOutcome outcome;
  const auto fail = [&](ETextFault eFault, std::size_t nLine) {
    image.clear();
    outcome.eFault = eFault;
    outcome.nLine = nLine;
    return outcome;
  };
  // The unit receives the bytes as one run from the first record's address.
  bool bRunStarted = false;
  std::uint64_t nRunEnd = 0;
  std::size_t nFirstS1Line = 0;
  bool bOtherData = false;
  std::size_t nLine = 0;
  const char* p = szText.data();
  const char* const pEnd = p + szText.size();
  // A line ends at the first CR or LF. The next CR is searched to the end of
  // the text and kept until passed, so a file with LF line ends alone is
  // searched for a CR once, and every character at most once for each kind.
  const char* pNextCr = nullptr;
  while (p < pEnd) {
    ++nLine;
    const auto nLeft = static_cast<std::size_t>(pEnd - p);
    const auto* pLf = static_cast<const char*>(std::memchr(p, '\n', nLeft));
    if (pNextCr == nullptr || pNextCr < p) {
      const auto* pCr = static_cast<const char*>(std::memchr(p, '\r', nLeft));
      pNextCr = pCr != nullptr ? pCr : pEnd;
    }
    const char* pLineEnd = std::min(pLf != nullptr ? pLf : pEnd, pNextCr);
    std::size_t nWritten = 0;
    std::uint32_t nAddress = 0;
    switch (DecodeLineTo(std::string_view(p, static_cast<std::size_t>(pLineEnd - p)),
                         image.data() + nImage, nWritten, nAddress)) {
      case ELineResult::eTruncated:
        return fail(ETextFault::eTruncated, nLine);
      case ELineResult::eBadChecksum:
        return fail(ETextFault::eBadChecksum, nLine);
      case ELineResult::eS1Data:
        if (nFirstS1Line == 0) nFirstS1Line = nLine;
        if (bOtherData) return fail(ETextFault::eMixedS1, nFirstS1Line);
        break;
      case ELineResult::eTaken:
        if (nWritten == 0) break;
        bOtherData = true;
        if (nFirstS1Line != 0) return fail(ETextFault::eMixedS1, nFirstS1Line);
        if (bRunStarted && nAddress != nRunEnd) {
          outcome.nAddress = nAddress;
          outcome.nExpected = nRunEnd;
          return fail(nAddress > nRunEnd ? ETextFault::eGap : ETextFault::eOverlap, nLine);
        }
        bRunStarted = true;
        nRunEnd = std::uint64_t{nAddress} + nWritten;
        break;
      case ELineResult::eSkipped:
        break;
    }
    nImage += nWritten;
    p = pLineEnd;
    if (p < pEnd && *p == '\r') ++p;
    if (p < pEnd && *p == '\n') ++p;
  }
  image.resize(nImage);
  return outcome;
}

namespace {

constexpr std::uint8_t kMarker[] = {0x40, 0x28, 0x23, 0x29};  // "@(#)"
constexpr std::uint8_t kWideMarker[] = {0x00, 0x40, 0x00, 0x28, 0x00, 0x23, 0x00, 0x29};
// The scans stop one byte short of the end: a text ending on the last byte is
// not found.
constexpr std::size_t kByteScanSpan = sizeof kMarker + kVersionChars + 1;   // 57
constexpr std::size_t kWideScanSpan = 9 + 2 * (kVersionChars - 1) + 1 + 1;  // 113
constexpr std::size_t kWideTextOffset = 9;

}  // namespace

std::size_t FindFirstVersionMarker(std::span<const std::uint8_t> image, bool& bWide) {
  bWide = false;
  const std::size_t nLength = image.size();
  if (nLength >= kByteScanSpan) {
    const std::size_t nLast = nLength - kByteScanSpan;
    for (std::size_t p = 0; p <= nLast; ++p) {
      const void* pFound = std::memchr(image.data() + p, kMarker[0], nLast - p + 1);
      if (pFound == nullptr) break;
      p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pFound) - image.data());
      if (std::memcmp(image.data() + p, kMarker, sizeof kMarker) == 0) return p;
    }
  }
  if (nLength < kWideScanSpan) return kNoMarker;
  const std::size_t nLast = nLength - kWideScanSpan;
  for (std::size_t p = 0; p <= nLast; ++p) {
    if (std::memcmp(image.data() + p, kWideMarker, sizeof kWideMarker) == 0) {
      bWide = true;
      return p;
    }
  }
  return kNoMarker;
}

std::string ScanVersion(std::span<const std::uint8_t> image) {
  std::string szVersion;
  const std::size_t nLength = image.size();
  if (nLength >= kByteScanSpan) {
    const std::size_t nLast = nLength - kByteScanSpan;
    for (std::size_t p = 0; p <= nLast; ++p) {
      const void* pFound = std::memchr(image.data() + p, kMarker[0], nLast - p + 1);
      if (pFound == nullptr) break;
      p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pFound) - image.data());
      if (std::memcmp(image.data() + p, kMarker, sizeof kMarker) == 0) {
        const auto* pText = image.data() + p + sizeof kMarker;
        szVersion.append(reinterpret_cast<const char*>(pText), kVersionChars);
      }
    }
  }
  if (!szVersion.empty() || nLength < kWideScanSpan) return szVersion;

  const std::size_t nLast = nLength - kWideScanSpan;
  for (std::size_t p = 0; p <= nLast; ++p) {
    if (std::memcmp(image.data() + p, kWideMarker, sizeof kWideMarker) != 0) continue;
    for (std::size_t i = 0; i < kVersionChars; ++i) {
      szVersion.push_back(static_cast<char>(image[p + kWideTextOffset + 2 * i]));
    }
  }
  return szVersion;
}

}  // namespace Bootloader::Core
