// The data bytes of an S-record line, decoded from their hexadecimal pairs
// through a table of every pair of characters (one lookup a byte), and summed
// for the record's checksum. The two readers decode pairs by different digit
// rules, so each brings its own table; the loop is theirs in common.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Bootloader::Core {

// The byte of every pair of characters, indexed by the first plus 256 times the second.
using PairTable = std::array<std::uint8_t, 65536>;

inline std::uint8_t PairOf(const PairTable& table, const unsigned char* p) {
  return table[p[0] | (static_cast<std::size_t>(p[1]) << 8)];
}

// Writes the nData bytes of the pairs at p to pOut; returns their sum. p must
// hold 2 * nData characters.
inline std::uint32_t DecodePairs(const PairTable& table, const unsigned char* p, std::uint8_t* pOut,
                                 std::size_t nData) {
  std::uint32_t nSum = 0;
  std::size_t i = 0;
  // Four bytes a step, to keep the loop's own work small beside the lookups.
  for (; i + 4 <= nData; i += 4, p += 8) {
    const std::uint8_t uc0 = PairOf(table, p);
    const std::uint8_t uc1 = PairOf(table, p + 2);
    const std::uint8_t uc2 = PairOf(table, p + 4);
    const std::uint8_t uc3 = PairOf(table, p + 6);
    pOut[i] = uc0;
    pOut[i + 1] = uc1;
    pOut[i + 2] = uc2;
    pOut[i + 3] = uc3;
    nSum += static_cast<std::uint32_t>(uc0 + uc1) + static_cast<std::uint32_t>(uc2 + uc3);
  }
  for (; i < nData; ++i, p += 2) {
    const std::uint8_t ucByte = PairOf(table, p);
    pOut[i] = ucByte;
    nSum += ucByte;
  }
  return nSum;
}

}  // namespace Bootloader::Core
