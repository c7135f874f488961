// Deterministic S-record image files for the benchmarks: a header record,
// data records of 32 bytes with 24-bit addresses (S2), one version marker and
// a termination record, every checksum right. Written here so that the
// benchmarks need no sample files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace BootloaderBench {

// The data sizes the benchmarks and the compare script use.
inline constexpr std::size_t kSize64KiB = 64 * 1024;
inline constexpr std::size_t kSize512KiB = 512 * 1024;
inline constexpr std::size_t kSizeFullImage = 2031615;

inline constexpr std::size_t kRecordDataBytes = 32;
// Where the version marker stands in the image.
inline constexpr std::size_t kVersionOffset = 0x400;
inline constexpr std::string_view kVersionText =
    "Bench Image v1.00 22/12/2026                        ";  // 52 characters

// The image bytes: a fixed pseudo-random sequence (so that no pattern helps a
// decoder) with "@(#)" and the version text at kVersionOffset.
inline std::vector<std::uint8_t> MakeImageBytes(std::size_t nDataBytes) {
  std::vector<std::uint8_t> image(nDataBytes);
  std::uint32_t nState = 0x12345678U;
  for (auto& ucByte : image) {
    nState = nState * 1664525U + 1013904223U;
    ucByte = static_cast<std::uint8_t>(nState >> 24);
  }
  const std::string szMarked = "@(#)" + std::string(kVersionText);
  if (nDataBytes >= kVersionOffset + szMarked.size()) {
    for (std::size_t i = 0; i < szMarked.size(); ++i) {
      image[kVersionOffset + i] = static_cast<std::uint8_t>(szMarked[i]);
    }
  }
  return image;
}

namespace Detail {

inline void AppendHex(std::string& szOut, std::uint8_t ucByte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  szOut.push_back(kDigits[ucByte >> 4]);
  szOut.push_back(kDigits[ucByte & 0x0FU]);
}

// One record line: type digit, count, address bytes, data, checksum, LF.
inline void AppendRecord(std::string& szOut, char cType, std::uint32_t nAddress,
                         std::size_t nAddressBytes, const std::uint8_t* pData, std::size_t nData) {
  const auto ucCount = static_cast<std::uint8_t>(nAddressBytes + nData + 1);
  szOut.push_back('S');
  szOut.push_back(cType);
  AppendHex(szOut, ucCount);
  unsigned nSum = ucCount;
  for (std::size_t i = nAddressBytes; i-- > 0;) {
    const auto ucByte = static_cast<std::uint8_t>(nAddress >> (8 * i));
    AppendHex(szOut, ucByte);
    nSum += ucByte;
  }
  for (std::size_t i = 0; i < nData; ++i) {
    AppendHex(szOut, pData[i]);
    nSum += pData[i];
  }
  AppendHex(szOut, static_cast<std::uint8_t>(0xFFU - (nSum & 0xFFU)));
  szOut.push_back('\n');
}

}  // namespace Detail

// The S-record text of MakeImageBytes(nDataBytes), loaded at address 0.
inline std::string MakeSRecordText(std::size_t nDataBytes) {
  const std::vector<std::uint8_t> image = MakeImageBytes(nDataBytes);
  std::string szText;
  szText.reserve((nDataBytes / kRecordDataBytes + 3) * (2 * kRecordDataBytes + 16));
  constexpr std::string_view kHeader = "bench";
  Detail::AppendRecord(szText, '0', 0, 2, reinterpret_cast<const std::uint8_t*>(kHeader.data()),
                       kHeader.size());
  for (std::size_t nAt = 0; nAt < nDataBytes; nAt += kRecordDataBytes) {
    const std::size_t nData = std::min(kRecordDataBytes, nDataBytes - nAt);
    Detail::AppendRecord(szText, '2', static_cast<std::uint32_t>(nAt), 3, image.data() + nAt,
                         nData);
  }
  Detail::AppendRecord(szText, '8', 0, 3, nullptr, 0);
  return szText;
}

// The floor of any line parser: find every LF, touch each line's first
// character. Returns the lines; nFirst sums the first characters so that the
// touch is not optimised away.
inline std::size_t ScanLines(std::string_view szText, unsigned& nFirst) {
  const char* p = szText.data();
  const char* const pEnd = p + szText.size();
  std::size_t nLines = 0;
  while (p < pEnd) {
    const void* pLf = std::memchr(p, '\n', static_cast<std::size_t>(pEnd - p));
    nFirst += static_cast<unsigned char>(*p);
    ++nLines;
    if (pLf == nullptr) break;
    p = static_cast<const char*>(pLf) + 1;
  }
  return nLines;
}

}  // namespace BootloaderBench
