#include "core/ImageLoader.h"

#include "core/HexPairs.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Bootloader::Core {

namespace {

// Finds line ends, walking the text forward once. The next LF and the next
// CR are each searched to the end of the text once and kept until passed, so
// every character is looked at at most once per kind of line end, and a text
// with LF line ends alone is searched for a CR only once.
class LineEndFinder {
 public:
  explicit LineEndFinder(const char* pEnd) : m_end(pEnd) {}

  // The end of the line that starts at `pLine`: its first CR or LF, or the
  // end of the text.
  const char* EndOfLine(const char* pLine) {
    if (m_nextLf == nullptr || m_nextLf < pLine) m_nextLf = Find(pLine, '\n');
    if (m_nextCr == nullptr || m_nextCr < pLine) m_nextCr = Find(pLine, '\r');
    return std::min(m_nextLf, m_nextCr);
  }

 private:
  const char* Find(const char* pFrom, char c) const {
    const void* pHit = std::memchr(pFrom, c, static_cast<std::size_t>(m_end - pFrom));
    return pHit != nullptr ? static_cast<const char*>(pHit) : m_end;
  }

  const char* m_end;
  const char* m_nextLf = nullptr;
  const char* m_nextCr = nullptr;
};

// The most data bytes a record holds: its count is one byte.
constexpr std::size_t kMaxRecordDataBytes = 255;

// What the load keeps between data records.
using DecodeState = ImageDecodeState;

bool IsRecordLetter(char c) { return c == 'S' || c == 's'; }

// Reads one data record (a line of at least two characters beginning with
// "S1", "S2" or "S3", either case) into the image. An error ends the load.
ImageRecordError DecodeDataRecord(const char* pLine, std::size_t nLength, ImageSpan image,
                                  DecodeState& state, ImageLoadResult& result) {
  const auto* const p = reinterpret_cast<const unsigned char*>(pLine);
  const std::size_t nAddressBytes = static_cast<std::size_t>(pLine[1] - '0') + 1;
  if (nLength < 4) return ImageRecordError::Malformed;
  // A character that is no hex digit would give some value and misplace or
  // corrupt the record; its true reason is told, before anything is placed.
  const unsigned nCountHigh = kHexValue[p[2]];
  const unsigned nCountLow = kHexValue[p[3]];
  if (HasNonHex(nCountHigh | nCountLow)) return ImageRecordError::NotHex;
  const auto nCount = static_cast<std::size_t>(nCountHigh << 4 | nCountLow);
  // Count, address, data and checksum must all stand on this line.
  if (nCount < nAddressBytes + 1 || nLength < 4 + 2 * nCount) return ImageRecordError::Malformed;

  std::uint32_t nSum = static_cast<std::uint32_t>(nCount);
  std::uint32_t nAddress = 0;
  unsigned nBad = 0;
  for (std::size_t i = 0; i < nAddressBytes; ++i) {
    const unsigned nHigh = kHexValue[p[4 + 2 * i]];
    const unsigned nLow = kHexValue[p[5 + 2 * i]];
    nBad |= nHigh | nLow;
    const auto ucPair = static_cast<std::uint8_t>(nHigh << 4 | nLow);
    nAddress = (nAddress << 8) + ucPair;
    nSum += ucPair;
  }
  if (HasNonHex(nBad)) return ImageRecordError::NotHex;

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

  // A record with a character that is no hex digit places nothing. Past the
  // bytes placed so far the image is erased, so it is decoded in place and
  // erased again on such a character; over them (records out of order) it is
  // decoded aside and placed once whole.
  std::uint8_t* const pOut = image.data() + nOffset;
  const unsigned char* const pData = p + 4 + 2 * nAddressBytes;
  const unsigned char* const pChecksum = pData + 2 * nData;
  unsigned nDataSum = 0;
  const unsigned nSumHigh = kHexValue[pChecksum[0]];
  const unsigned nSumLow = kHexValue[pChecksum[1]];
  if (nOffset >= state.nExtent) {
    if (!DecodeHexPairs(pData, nData, pOut, nDataSum) || HasNonHex(nSumHigh | nSumLow)) {
      std::fill(pOut, pOut + nData, kImageFillByte);
      return ImageRecordError::NotHex;
    }
  } else {
    std::array<std::uint8_t, kMaxRecordDataBytes> aside;
    if (!DecodeHexPairs(pData, nData, aside.data(), nDataSum) || HasNonHex(nSumHigh | nSumLow)) {
      return ImageRecordError::NotHex;
    }
    std::copy_n(aside.data(), nData, pOut);
  }
  const auto ucChecksum = static_cast<std::uint8_t>(nSumHigh << 4 | nSumLow);
  nSum += nDataSum;
  if (nData > 0) state.nExtent = std::max(state.nExtent, static_cast<std::size_t>(nOffset) + nData);
  if (0xFFU - (nSum & 0xFFU) != ucChecksum) return ImageRecordError::Checksum;
  return ImageRecordError::None;
}

}  // namespace

ImageTextDecoder::ImageTextDecoder(ImageSpan image) : m_image(image) {
  std::fill(image.begin(), image.end(), kImageFillByte);
}

bool ImageTextDecoder::Feed(std::string_view szLines) {
  if (m_done) return false;
  const char* const pEnd = szLines.data() + szLines.size();
  const char* pLine = szLines.data();
  LineEndFinder finder(pEnd);
  while (pLine != pEnd) {
    const char* const pLineEnd = finder.EndOfLine(pLine);
    ++m_line;
    const auto nLength = static_cast<std::size_t>(pLineEnd - pLine);
    if (m_line == 1) {
      if (nLength < 2 || !IsRecordLetter(pLine[0]) || pLine[1] != '0') {
        m_done = true;  // no header: NoHeader
        return false;
      }
    } else if (nLength >= 2 && IsRecordLetter(pLine[0]) && pLine[1] >= '1' && pLine[1] <= '3') {
      const ImageRecordError eError = DecodeDataRecord(pLine, nLength, m_image, m_state, m_result);
      if (eError != ImageRecordError::None) {
        m_result.eOutcome = ImageLoadOutcome::RecordError;
        m_result.eRecordError = eError;
        m_result.nErrorLine = m_line;
        m_done = true;
        return false;
      }
    }
    if (pLineEnd == pEnd) break;
    // A CR LF ends one line, so that the lines named in reports are the
    // editor's lines.
    pLine = pLineEnd + (pLineEnd[0] == '\r' && pLineEnd + 1 != pEnd && pLineEnd[1] == '\n' ? 2 : 1);
  }
  return true;
}

ImageLoadResult ImageTextDecoder::Finish() {
  if (m_line > 0 && m_result.eOutcome != ImageLoadOutcome::RecordError &&
      !(m_done && m_result.eOutcome == ImageLoadOutcome::NoHeader)) {
    m_result.eOutcome = ImageLoadOutcome::Loaded;
  }
  if (m_result.eOutcome != ImageLoadOutcome::NoHeader) {
    m_result.nSizeOfProgFile = static_cast<std::int32_t>(m_state.nExtent);
  }
  return m_result;
}

ImageLoadResult DecodeImageText(std::string_view szText, ImageSpan image) {
  ImageTextDecoder decoder(image);
  decoder.Feed(szText);
  return decoder.Finish();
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

std::size_t FindVersionMarkerInTail(std::span<const std::uint8_t> image) {
  if (image.size() < kVersionMarkerBytes) return kNoVersionMarker;
  const std::size_t nFirst = image.size() >= kScanTailBytes ? image.size() - kScanTailBytes + 1 : 0;
  for (std::size_t p = nFirst; p + kVersionMarkerBytes <= image.size(); ++p) {
    if (image[p] == kMarkerAt && image[p + 1] == 0x28 && image[p + 2] == 0x23 &&
        image[p + 3] == 0x29) {
      return p;
    }
  }
  return kNoVersionMarker;
}

std::string FindVersionText(ConstImageSpan image, std::int32_t nSizeOfProgFile) {
  std::string szText = FindByteVersionText(image, nSizeOfProgFile);
  if (szText.empty()) szText = FindWideVersionText(image, nSizeOfProgFile);
  return szText;
}

}  // namespace Bootloader::Core
