// Crc16Word: the step of the image checksum that older units report after a
// text-protocol download.
#pragma once

#include <cstdint>

namespace Bootloader::Core {

// XORs the word into the checksum and runs eight reflected CRC-16 bit steps
// (polynomial 0xA001). Eight steps over a 16-bit word fold its high byte into
// the result's low byte only, so a checksum over words built from this is not
// the CRC-16/ARC of the bytes; the units compute exactly this.
std::uint16_t Crc16Word(std::uint16_t uStartCrc, std::uint16_t uData);

}  // namespace Bootloader::Core
