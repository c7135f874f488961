// The benchmark image of SRecordGen.h in the other formats: Intel HEX text
// (32-byte data records, type 04 records at each 64 KiB, the end record) and
// a 32-bit little-endian ELF file with one PT_LOAD segment. Written here so
// that the benchmarks need no sample files.
#pragma once

#include "SRecordGen.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace BootloaderBench {

namespace Detail {

// One Intel HEX record line: count, address, type, data, checksum, LF.
inline void AppendHexRecord(std::string& szOut, std::uint8_t ucType, std::uint16_t nAddress,
                            const std::uint8_t* pData, std::size_t nData) {
  const auto ucCount = static_cast<std::uint8_t>(nData);
  szOut.push_back(':');
  unsigned nSum = ucCount + (nAddress >> 8) + (nAddress & 0xFFU) + ucType;
  AppendHex(szOut, ucCount);
  AppendHex(szOut, static_cast<std::uint8_t>(nAddress >> 8));
  AppendHex(szOut, static_cast<std::uint8_t>(nAddress));
  AppendHex(szOut, ucType);
  for (std::size_t i = 0; i < nData; ++i) {
    AppendHex(szOut, pData[i]);
    nSum += pData[i];
  }
  AppendHex(szOut, static_cast<std::uint8_t>(0x100U - (nSum & 0xFFU)));
  szOut.push_back('\n');
}

}  // namespace Detail

// The Intel HEX text of MakeImageBytes(nDataBytes), loaded at address 0.
inline std::string MakeIntelHexText(std::size_t nDataBytes) {
  const std::vector<std::uint8_t> image = MakeImageBytes(nDataBytes);
  std::string szText;
  szText.reserve((nDataBytes / kRecordDataBytes + 40) * (2 * kRecordDataBytes + 12));
  for (std::size_t nAt = 0; nAt < nDataBytes; nAt += kRecordDataBytes) {
    if (nAt % 0x10000 == 0) {
      const std::uint8_t upper[2] = {static_cast<std::uint8_t>(nAt >> 24),
                                     static_cast<std::uint8_t>(nAt >> 16)};
      Detail::AppendHexRecord(szText, 4, 0, upper, 2);
    }
    const std::size_t nData = std::min(kRecordDataBytes, nDataBytes - nAt);
    Detail::AppendHexRecord(szText, 0, static_cast<std::uint16_t>(nAt), image.data() + nAt, nData);
  }
  Detail::AppendHexRecord(szText, 1, 0, nullptr, 0);
  return szText;
}

// An ELF32 LE executable with MakeImageBytes(nDataBytes) as one PT_LOAD
// segment at physical address 0.
inline std::vector<std::uint8_t> MakeElfFile(std::size_t nDataBytes) {
  std::vector<std::uint8_t> out = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
  out.resize(16, 0);
  const auto put = [&out](std::uint32_t nValue, int nBytes) {
    for (int i = 0; i < nBytes; ++i) out.push_back(static_cast<std::uint8_t>(nValue >> (8 * i)));
  };
  constexpr std::uint32_t kHeaderBytes = 52;
  constexpr std::uint32_t kEntryBytes = 32;
  put(2, 2);   // executable
  put(40, 2);  // machine
  put(1, 4);
  put(0, 4);             // entry
  put(kHeaderBytes, 4);  // program header table
  put(0, 4);             // no section headers
  put(0, 4);
  put(kHeaderBytes, 2);
  put(kEntryBytes, 2);
  put(1, 2);
  put(0, 2);
  put(0, 2);
  put(0, 2);
  const auto nBytes = static_cast<std::uint32_t>(nDataBytes);
  put(1, 4);                           // PT_LOAD
  put(kHeaderBytes + kEntryBytes, 4);  // its bytes' offset
  put(0, 4);                           // virtual address
  put(0, 4);                           // physical address
  put(nBytes, 4);
  put(nBytes, 4);
  put(5, 4);
  put(4, 4);
  const std::vector<std::uint8_t> image = MakeImageBytes(nDataBytes);
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

}  // namespace BootloaderBench
