/*
 * Folds one 16-bit word into a running CRC by XOR and eight right shifts, low bit first: from 0,
 * the word 1 gives 0xC0C1.
 */
#include <bootloader/core/Crc16Word.h>

namespace Bootloader::Core {

namespace {
constexpr std::uint16_t kReflectedPolynomial = 0xA001;
constexpr int kBitSteps = 8;
}  // namespace

std::uint16_t Crc16Word(std::uint16_t uStartCrc, std::uint16_t uData) {
  unsigned crc = static_cast<unsigned>(uStartCrc ^ uData);
  for (int i = 0; i < kBitSteps; ++i) {
    const bool bLow = (crc & 1U) != 0;
    crc >>= 1;
    if (bLow) crc ^= kReflectedPolynomial;
  }
  return static_cast<std::uint16_t>(crc);
}

}  // namespace Bootloader::Core
