#include "core/SRecordReader.h"

#include "core/HexPairs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace Bootloader::Core {

namespace {

constexpr bool IsDecimal(unsigned char c) { return c >= '0' && c <= '9'; }

// The head is 'S', one decimal digit, then 2 + 6 hexadecimal digits.
constexpr std::size_t kHeadChars = 10;

bool HeadAt(std::string_view szLine, std::size_t nPos) {
  const auto* p = reinterpret_cast<const unsigned char*>(szLine.data()) + nPos;
  if ((p[0] != 'S' && p[0] != 's') || !IsDecimal(p[1])) return false;
  return FirstNonHex(p + 2, kHeadChars - 2) == kHeadChars - 2;
}

// The record types that carry data for this reader.
constexpr bool IsDataType(int nType) {
  return nType == 1 || nType == 2 || nType == 3 || nType == 7 || nType == 8;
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
LineResult DecodeLineTo(std::string_view szLine, std::uint8_t* pOut, std::size_t& nWritten,
                        std::uint32_t& nAddress) {
  nWritten = 0;
  const auto* const pText = reinterpret_cast<const unsigned char*>(szLine.data());
  // A line that begins as a data record is one: cut short or with a bad digit
  // in its head, it is refused rather than passed over with its data.
  const bool bDataStart = szLine.size() >= 2 && (pText[0] == 'S' || pText[0] == 's') &&
                          IsDecimal(pText[1]) && IsDataType(pText[1] - '0');
  std::size_t nHead = 0;
  if (bDataStart) {
    if (szLine.size() < kMinRecordLineChars) {
      return pText[1] <= '3' ? LineResult::Truncated : LineResult::Skipped;
    }
    if (!HeadAt(szLine, 0)) return LineResult::NotHex;
  } else {
    if (szLine.size() < kMinRecordLineChars) return LineResult::Skipped;
    // Records begin their lines; the search is for the odd file that does not.
    nHead = FindRecordHead(szLine);
    if (nHead == std::string_view::npos) return LineResult::Skipped;
  }

  const unsigned char* const pHead = pText + nHead;
  const int nType = pHead[1] - '0';
  const int nCount = HexByteAt(pHead + 2);

  // Data positions count from the line's first character, wherever the head
  // was found.
  std::size_t nAddressBytes = 0;
  switch (nType) {
    case 1:
      nAddressBytes = 2;
      break;
    case 2:
    case 8:
      nAddressBytes = 3;
      break;
    case 3:
    case 7:
      nAddressBytes = 4;
      break;
    default:
      return LineResult::Skipped;
  }
  const int nBytes = nCount - static_cast<int>(nAddressBytes) - 1;
  if (nBytes <= 0) return LineResult::Taken;

  // The line must hold the data and the checksum that the count announces: a
  // short record would otherwise yield a silently truncated image.
  const auto nData = static_cast<std::size_t>(nBytes);
  const std::size_t nStart = 4 + 2 * nAddressBytes;
  if (szLine.size() < nStart + 2 * nData + 2) return LineResult::Truncated;
  // A head at the line's start has had its first six address digits read.
  const std::size_t nChecked = nHead == 0 ? std::min<std::size_t>(10, nStart) : 4;
  if (FirstNonHex(pText + nChecked, nStart - nChecked) != nStart - nChecked) {
    return LineResult::NotHex;
  }

  nAddress = 0;
  std::uint32_t nSum = static_cast<std::uint32_t>(nCount);
  for (std::size_t i = 0; i < nAddressBytes; ++i) {
    const std::uint8_t ucByte = HexByteAt(pText + 4 + 2 * i);
    nAddress = nAddress << 8 | ucByte;
    nSum += ucByte;
  }
  // The checksum goes through the decoder with the data, one byte after them.
  unsigned nDataSum = 0;
  if (!DecodeHexPairs(pText + nStart, nData + 1, pOut, nDataSum)) return LineResult::NotHex;
  const std::uint8_t ucChecksum = pOut[nData];
  nSum += nDataSum - ucChecksum;
  // One flipped digit would otherwise be flashed and reported done.
  if (0xFFU - (nSum & 0xFFU) != ucChecksum) return LineResult::BadChecksum;
  nWritten = nData;
  return LineResult::Taken;
}

}  // namespace

LineResult DecodeLine(std::string_view szLine, std::vector<std::uint8_t>& image,
                      std::uint32_t* pAddress) {
  const std::size_t nOld = image.size();
  // One byte more than half the line: the checksum is decoded after the data.
  image.resize(nOld + szLine.size() / 2 + 1);
  std::size_t nWritten = 0;
  std::uint32_t nAddress = 0;
  const LineResult eResult = DecodeLineTo(szLine, image.data() + nOld, nWritten, nAddress);
  image.resize(nOld + nWritten);
  if (pAddress != nullptr) *pAddress = nAddress;
  return eResult;
}

TextOutcome DecodeText(std::string_view szText, std::vector<std::uint8_t>& image) {
  // No file holds more data bytes than half its characters: one allocation,
  // and only the bytes of the records are written (no fill that the data then
  // overwrite, no page of the reserve touched that holds none of them).
  image.clear();
  image.reserve(szText.size() / 2 + 1);
  // A record's count byte allows 252 data bytes and its checksum.
  std::array<std::uint8_t, 256> record{};
  TextOutcome outcome;
  const auto fail = [&](TextFault eFault, std::size_t nLine) {
    image.clear();
    outcome.eFault = eFault;
    outcome.nLine = nLine;
    return outcome;
  };
  // The unit receives the bytes as one run from the first record's address.
  bool bRunStarted = false;
  std::uint64_t nRunEnd = 0;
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
    switch (DecodeLineTo(std::string_view(p, static_cast<std::size_t>(pLineEnd - p)), record.data(),
                         nWritten, nAddress)) {
      case LineResult::Truncated:
        return fail(TextFault::Truncated, nLine);
      case LineResult::BadChecksum:
        return fail(TextFault::BadChecksum, nLine);
      case LineResult::NotHex:
        return fail(TextFault::NotHex, nLine);
      case LineResult::Taken:
        if (nWritten == 0) break;
        if (bRunStarted && nAddress != nRunEnd) {
          outcome.nAddress = nAddress;
          outcome.nExpected = nRunEnd;
          return fail(nAddress > nRunEnd ? TextFault::Gap : TextFault::Overlap, nLine);
        }
        bRunStarted = true;
        nRunEnd = std::uint64_t{nAddress} + nWritten;
        break;
      case LineResult::Skipped:
        break;
    }
    image.insert(image.end(), record.begin(),
                 record.begin() + static_cast<std::ptrdiff_t>(nWritten));
    p = pLineEnd;
    if (p < pEnd && *p == '\r') ++p;
    if (p < pEnd && *p == '\n') ++p;
  }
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
