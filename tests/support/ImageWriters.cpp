/*
 * Turns a list of address runs into the content of an image file, either as Intel HEX text or as a
 * small ELF32 binary. The text path cuts the runs into records and leaves length, address and
 * checksum to one record formatter. The binary path reserves zeroed headers first, fills them
 * through two little-endian writers and appends the data behind them. Runs are neither sorted nor
 * merged, so their order in the list is their order in the file.
 */
#include "support/ImageWriters.h"

#include <cstdio>

namespace BootloaderTest {

namespace {

std::string HexRecord(std::uint8_t ucType, std::uint16_t nAddress,
                      const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()),
                                  static_cast<std::uint8_t>(nAddress >> 8),
                                  static_cast<std::uint8_t>(nAddress), ucType};
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t ucSum = 0;
  for (const std::uint8_t b : bytes) ucSum = static_cast<std::uint8_t>(ucSum + b);
  // The two's complement of the sum makes all bytes of the record add up to 0 modulo 256. The end
  // record 00 00 00 01 sums to 01 and gets FF, which gives ":00000001FF".
  bytes.push_back(static_cast<std::uint8_t>(-ucSum));
  std::string szLine = ":";
  char szPair[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(szPair, sizeof szPair, "%02X", b);
    szLine += szPair;
  }
  return szLine;
}

// Overwrites bytes in place and never grows the vector, so nAt + 1 must already be inside it. Bits
// above the low 16 are dropped.
void Put16(std::vector<std::uint8_t>& out, std::size_t nAt, std::uint32_t nValue) {
  out[nAt] = static_cast<std::uint8_t>(nValue);
  out[nAt + 1] = static_cast<std::uint8_t>(nValue >> 8);
}

void Put32(std::vector<std::uint8_t>& out, std::size_t nAt, std::uint32_t nValue) {
  Put16(out, nAt, nValue & 0xFFFF);
  Put16(out, nAt + 2, nValue >> 16);
}

}  // namespace

std::string IntelHexFile(const std::vector<Run>& runs, const std::string& szLineEnd) {
  std::string szText;
  // No address has the upper half -1, so the first data record gets a type 04 record before it
  // even below 64 KB. The value lives across runs: a run in the same 64 KB as the one before adds
  // no new type 04 record.
  std::int64_t nUpper = -1;
  for (const Run& run : runs) {
    for (std::size_t n = 0; n < run.data.size();) {
      const std::uint32_t nAddress = run.nAddress + static_cast<std::uint32_t>(n);
      if (static_cast<std::int64_t>(nAddress >> 16) != nUpper) {
        nUpper = nAddress >> 16;
        szText +=
            HexRecord(4, 0,
                      {static_cast<std::uint8_t>(nUpper >> 8), static_cast<std::uint8_t>(nUpper)}) +
            szLineEnd;
      }
      // A record never crosses a 64 KB boundary.
      std::size_t nBytes = std::min<std::size_t>(16, run.data.size() - n);
      // With 20 bytes left at 0x1FFF8, this cuts the record to 0x10000 - 0xFFF8 = 8 bytes. The
      // next pass starts at 0x20000, writes a type 04 record for 0002 and then the other 12 bytes.
      nBytes = std::min<std::size_t>(nBytes, 0x10000 - (nAddress & 0xFFFF));
      const std::vector<std::uint8_t> data(
          run.data.begin() + static_cast<std::ptrdiff_t>(n),
          run.data.begin() + static_cast<std::ptrdiff_t>(n + nBytes));
      szText += HexRecord(0, static_cast<std::uint16_t>(nAddress), data) + szLineEnd;
      n += nBytes;
    }
  }
  return szText + HexRecord(1, 0, {}) + szLineEnd;
}

std::vector<std::uint8_t> ElfFile(const std::vector<Run>& runs) {
  constexpr std::size_t kHeader = 52;
  constexpr std::size_t kProgramHeader = 32;
  // Sized for all headers at once, so that fields can be written by index and those not set below
  // stay 0. With two runs the data starts at 52 + 2 * 32 = 116.
  std::vector<std::uint8_t> out(kHeader + kProgramHeader * runs.size(), 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), out.begin());
  Put16(out, 16, 2);   // executable
  Put16(out, 18, 40);  // a 32-bit machine
  Put32(out, 20, 1);   // version
  Put32(out, 28, kHeader);
  Put16(out, 40, kHeader);
  Put16(out, 42, kProgramHeader);
  Put16(out, 44, static_cast<std::uint32_t>(runs.size()));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::size_t nAt = kHeader + i * kProgramHeader;
    // The end of the file so far is where this run's data will go, so it must be read before the
    // insert below. If the first of two runs has 10 bytes, the offsets are 116 and 126.
    const auto nOffset = static_cast<std::uint32_t>(out.size());
    Put32(out, nAt, 1);  // PT_LOAD
    Put32(out, nAt + 4, nOffset);
    Put32(out, nAt + 8, runs[i].nAddress + 0x20000000);  // virtual: elsewhere
    Put32(out, nAt + 12, runs[i].nAddress);              // physical
    Put32(out, nAt + 16, static_cast<std::uint32_t>(runs[i].data.size()));
    Put32(out, nAt + 20, static_cast<std::uint32_t>(runs[i].data.size()));
    Put32(out, nAt + 24, 5);
    out.insert(out.end(), runs[i].data.begin(), runs[i].data.end());
  }
  return out;
}

}  // namespace BootloaderTest
