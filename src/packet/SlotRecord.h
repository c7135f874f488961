// The 64-byte slot record of the unit's application slot table, as pure code:
// the same big-endian layout in both directions.
//   0: nAppLength (4)  4: nAppLengthInverse (4)  8: nActive (2)
//   10: nAppCRC (2)    12: szAppName (52)
#pragma once

#include "packet/PacketConstants.h"

#include <bootloader/packet/CQVDBootLoader.h>

#include <cstdint>
#include <span>
#include <string>

namespace Bootloader::Packet {

void EncodeSlotRecord(const AppStruct& app, std::span<std::uint8_t, kSlotRecordBytes> out);
AppStruct DecodeSlotRecord(std::span<const std::uint8_t, kSlotRecordBytes> in);

// Cleans a slot name in place and gives the text to show: from the first byte
// outside 32..126 on, every byte becomes a space; a name with 50 or more such
// bytes, or 50 or more spaces as stored, shows as "Application Slot Empty".
std::string CleanSlotName(std::span<std::uint8_t, kSlotNameBytes> name);

}  // namespace Bootloader::Packet
