// What the tool needs to know of an image file without a bootloader: the
// number of data bytes (for the progress line), and what a unit's slot table
// holds after a download of it, for `verify`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Bootload {

// The data bytes of the file's S2 and S3 records; 0 when it cannot be read.
std::int64_t CountDataBytes(const std::string& szPath);

// The slot entry that a packet-protocol download of the file leaves: the
// image's extent (highest offset written + 1) and the CRC-8 over the image as
// the unit receives it (records placed by full address from the first one,
// gaps 0xFF). Empty when that loader refuses the file (no S0 line first, a
// wrong record checksum, a record below the first or past the image, 16-bit
// address data beside others).
struct PacketImage {
  std::int32_t nLength = 0;
  std::uint8_t ucCrc8 = 0;
};
std::optional<PacketImage> ReadPacketImage(const std::string& szPath);

// The text protocol's image checksum: 16-bit words, first byte high, folded
// with the unit's word step; an odd last byte is left out.
std::uint16_t TextImageChecksum(const std::vector<std::uint8_t>& image);

// The packet unit's name for a version text: everything from the first byte
// outside 32..126 on becomes a blank; a text of 50 or more such bytes or
// blanks reads "Application Slot Empty".
std::string PacketSlotName(const std::string& szVersion);

}  // namespace Bootload
