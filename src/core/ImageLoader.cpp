#include "core/ImageLoader.h"

#include "core/HexPairs.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Bootloader::Core {

namespace {

// Finds line ends, walking the text forward once. The next LF and the next
// CR are each searched to the end of the text once and kept until passed, so
// every character is looked at at most once per kind of line end, and a text
// with LF line ends alone is searched for a CR only once.
class LineEndFinder {
 public:
  explicit LineEndFinder(const char* pEnd) : m_pEnd(pEnd) {}

  // The end of the line that starts at `pLine`: its first CR or LF, or the
  // end of the text.
  const char* EndOfLine(const char* pLine) {
    if (m_pNextLf == nullptr || m_pNextLf < pLine) m_pNextLf = Find(pLine, '\n');
    if (m_pNextCr == nullptr || m_pNextCr < pLine) m_pNextCr = Find(pLine, '\r');
    return std::min(m_pNextLf, m_pNextCr);
  }

 private:
  const char* Find(const char* pFrom, char c) const {
    const void* pHit = std::memchr(pFrom, c, static_cast<std::size_t>(m_pEnd - pFrom));
    return pHit != nullptr ? static_cast<const char*>(pHit) : m_pEnd;
  }

  const char* m_pEnd;
  const char* m_pNextLf = nullptr;
  const char* m_pNextCr = nullptr;
};

// The data byte of every pair of characters, as HexPairValue gives it cut to
// 8 bits, indexed by the first character plus 256 times the second: one lookup
// a data byte. Only the rows of the hex digits are touched in a normal file.
constexpr PairTable kPairByte = [] {
  PairTable table{};
  // Row by row, in few steps, to stay within the compilers' constant-evaluation limits.
  for (std::size_t nSecond = 0; nSecond < 256; ++nSecond) {
    const std::uint16_t nLow = kHexDigitValue[nSecond];
    std::uint8_t* pRow = table.data() + (nSecond << 8);
    for (std::size_t nFirst = 0; nFirst < 256; ++nFirst) {
      pRow[nFirst] = static_cast<std::uint8_t>(16 * kHexDigitValue[nFirst] + nLow);
    }
  }
  return table;
}();

// DecodePairs with kPairByte, sixteen bytes a step where SSE2 is there. The
// steps compute what kPairByte holds for every character, not only for hex
// digits: a character's value is c - 0x30 for '0'..'9' and c - 0x37 for any
// other (both modulo 256), and a pair's byte is 16 times the first value plus
// the second, modulo 256.
std::uint32_t DecodeDataPairs(const unsigned char* p, std::uint8_t* pOut, std::size_t nData) {
  std::uint32_t nSum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i kZero = _mm_setzero_si128();
  const __m128i kDigitZero = _mm_set1_epi8(0x30);
  const __m128i kNine = _mm_set1_epi8(9);
  const __m128i kLetterGap = _mm_set1_epi8(7);
  const __m128i kLowByte = _mm_set1_epi16(0x00FF);
  __m128i sums = kZero;
  const auto values = [&](const unsigned char* pChars) {
    const __m128i d =
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pChars)), kDigitZero);
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, kNine), d);
    const __m128i v = _mm_sub_epi8(d, _mm_andnot_si128(isDigit, kLetterGap));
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
  return nSum + DecodePairs(kPairByte, p, pOut + i, nData - i);
}

// What the load keeps between data records.
struct DecodeState {
  bool bDataRecordSeen = false;  // an S2 or S3 record, the origin taken
  std::uint32_t nFullOrigin = 0;
  std::size_t nFirstS1Line = 0;  // 0 while no 16-bit address data record was seen
  std::size_t nExtent = 0;
};

// Reads one data record (a line of at least two characters beginning with "S2"
// or "S3") into the image. An error ends the load.
ImageRecordError DecodeDataRecord(const char* pLine, std::size_t nLength, ImageSpan image,
                                  DecodeState& state, ImageLoadResult& result) {
  const std::size_t nAddressBytes = pLine[1] == '2' ? 3 : 4;
  if (nLength < 4) return ImageRecordError::Malformed;
  const std::size_t nCount = HexPairValue(pLine[2], pLine[3]);
  // Count, address, data and checksum must all stand on this line.
  if (nCount < nAddressBytes + 1 || nLength < 4 + 2 * nCount) return ImageRecordError::Malformed;

  const char* p = pLine + 4;
  std::uint32_t nSum = static_cast<std::uint32_t>(nCount);
  std::uint32_t nAddress = 0;
  for (std::size_t i = 0; i < nAddressBytes; ++i, p += 2) {
    const std::uint16_t nPair = HexPairValue(p[0], p[1]);
    nAddress = (nAddress << 8) + nPair;
    nSum += nPair;
  }

  if (!state.bDataRecordSeen) {
    state.bDataRecordSeen = true;
    state.nFullOrigin = nAddress;
    result.bOriginTaken = true;
    result.nOrigin = nAddress & kImageAddressMask;
  }
  // A record left out would flash corrupt firmware, so one that cannot be
  // placed fails the load like a corrupt one.
  if (nAddress < state.nFullOrigin) return ImageRecordError::BelowOrigin;
  const std::uint64_t nOffset = nAddress - state.nFullOrigin;
  const std::size_t nData = nCount - nAddressBytes - 1;
  if (nOffset + nData > image.size()) return ImageRecordError::PastImage;

  if (nData > 0) state.nExtent = std::max(state.nExtent, static_cast<std::size_t>(nOffset) + nData);
  std::uint8_t* pOut = image.data() + nOffset;
  nSum += DecodeDataPairs(reinterpret_cast<const unsigned char*>(p), pOut, nData);
  p += 2 * nData;
  if (0xFFU - (nSum & 0xFFU) != HexPairValue(p[0], p[1])) return ImageRecordError::Checksum;
  return ImageRecordError::None;
}

// A line beginning with "S1" whose count leaves room for data after its 16-bit
// address and checksum.
bool IsS1DataRecord(const char* pLine, std::size_t nLength) {
  return nLength >= 4 && pLine[1] == '1' && HexPairValue(pLine[2], pLine[3]) > 3;
}

}  // namespace

ImageLoadResult DecodeImageText(std::string_view szText, ImageSpan image) {
  std::fill(image.begin(), image.end(), kImageFillByte);
  ImageLoadResult result;
  if (szText.empty()) return result;

  const char* const pEnd = szText.data() + szText.size();
  const char* pLine = szText.data();
  LineEndFinder finder(pEnd);
  const char* pLineEnd = finder.EndOfLine(pLine);
  if (pLineEnd - pLine < 2 || pLine[0] != 'S' || pLine[1] != '0') return result;

  DecodeState state;
  std::size_t nLine = 1;
  const auto fail = [&](ImageRecordError eError, std::size_t nAtLine) {
    result.eOutcome = ImageLoadOutcome::RecordError;
    result.eRecordError = eError;
    result.nErrorLine = nAtLine;
    result.nSizeOfProgFile = static_cast<std::int32_t>(state.nExtent);
    return result;
  };
  while (pLineEnd != pEnd) {
    // A CR LF ends one line, so that the lines named in reports are the
    // editor's lines.
    pLine = pLineEnd + (pLineEnd[0] == '\r' && pLineEnd + 1 != pEnd && pLineEnd[1] == '\n' ? 2 : 1);
    pLineEnd = finder.EndOfLine(pLine);
    ++nLine;
    const auto nLength = static_cast<std::size_t>(pLineEnd - pLine);
    if (nLength < 2 || pLine[0] != 'S') continue;
    if (pLine[1] == '1') {
      // Data at 16-bit addresses are never loaded; beside others they would be
      // missing from the image sent.
      if (state.nFirstS1Line == 0 && IsS1DataRecord(pLine, nLength)) {
        state.nFirstS1Line = nLine;
        if (state.bDataRecordSeen) return fail(ImageRecordError::MixedS1, nLine);
      }
      continue;
    }
    if (pLine[1] != '2' && pLine[1] != '3') continue;
    if (state.nFirstS1Line != 0) return fail(ImageRecordError::MixedS1, state.nFirstS1Line);
    const ImageRecordError eError = DecodeDataRecord(pLine, nLength, image, state, result);
    if (eError != ImageRecordError::None) return fail(eError, nLine);
  }
  result.eOutcome = ImageLoadOutcome::Loaded;
  result.nSizeOfProgFile = static_cast<std::int32_t>(state.nExtent);
  return result;
}

namespace {

constexpr std::size_t kVersionMarkerBytes = 4;
constexpr std::uint8_t kMarkerAt = 0x40;  // '@' of "@(#)"
// A start p is scanned up to and including L - kScanTailBytes.
constexpr std::size_t kScanTailBytes = 57;

// The number of start positions of both scans: L - 56, kept inside the buffer.
std::size_t ScanStarts(std::int32_t nSizeOfProgFile) {
  if (nSizeOfProgFile < static_cast<std::int32_t>(kScanTailBytes)) return 0;
  const std::size_t nSize = std::min(static_cast<std::size_t>(nSizeOfProgFile), kImageSizeBytes);
  return nSize - kScanTailBytes + 1;
}

}  // namespace

std::size_t FindByteVersionMarker(ConstImageSpan image, std::int32_t nSizeOfProgFile) {
  const std::size_t nStarts = ScanStarts(nSizeOfProgFile);
  const std::uint8_t* const pImage = image.data();
  for (std::size_t p = 0; p < nStarts; ++p) {
    const void* pHit = std::memchr(pImage + p, kMarkerAt, nStarts - p);
    if (pHit == nullptr) break;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pHit) - pImage);
    if (pImage[p + 1] == 0x28 && pImage[p + 2] == 0x23 && pImage[p + 3] == 0x29) return p;
  }
  return kNoVersionMarker;
}

std::string FindByteVersionText(ConstImageSpan image, std::int32_t nSizeOfProgFile) {
  const std::size_t p = FindByteVersionMarker(image, nSizeOfProgFile);
  if (p == kNoVersionMarker) return {};
  return {reinterpret_cast<const char*>(image.data() + p + kVersionMarkerBytes),
          kVersionTextLength};
}

std::size_t FindWideVersionMarker(ConstImageSpan image, std::int32_t nSizeOfProgFile) {
  const std::size_t nStarts = ScanStarts(nSizeOfProgFile);
  const std::uint8_t* const pImage = image.data();
  // The '@' stands at p + 1; search for it from start 0 to the last start.
  for (std::size_t p = 0; p < nStarts; ++p) {
    const void* pHit = std::memchr(pImage + p + 1, kMarkerAt, nStarts - p);
    if (pHit == nullptr) break;
    p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pHit) - pImage) - 1;
    if (pImage[p] == 0x00 && pImage[p + 2] == 0x00 && pImage[p + 3] == 0x28 &&
        pImage[p + 4] == 0x00 && pImage[p + 5] == 0x23 && pImage[p + 6] == 0x00 &&
        pImage[p + 7] == 0x29) {
      return p;
    }
  }
  return kNoVersionMarker;
}

std::string FindWideVersionText(ConstImageSpan image, std::int32_t nSizeOfProgFile) {
  const std::size_t p = FindWideVersionMarker(image, nSizeOfProgFile);
  if (p == kNoVersionMarker) return {};
  const std::uint8_t* const pImage = image.data();
  std::string szText(kVersionTextLength, ' ');
  for (std::size_t k = 0; k < kVersionTextLength; ++k) {
    const std::size_t nAt = p + 2 * kVersionMarkerBytes + 1 + 2 * k;
    if (nAt >= image.size() || pImage[nAt] < 32 || pImage[nAt] > 126) break;
    szText[k] = static_cast<char>(pImage[nAt]);
  }
  return szText;
}

std::string FindVersionText(ConstImageSpan image, std::int32_t nSizeOfProgFile) {
  std::string szText = FindByteVersionText(image, nSizeOfProgFile);
  if (szText.empty()) szText = FindWideVersionText(image, nSizeOfProgFile);
  return szText;
}

}  // namespace Bootloader::Core
