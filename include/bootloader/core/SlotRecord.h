// The unit's application slot table and bootloader version as the host keeps
// them, and the 64-byte slot record as pure code: the same big-endian layout in
// both directions.
//   0: nAppLength (4)  4: nAppLengthInverse (4)  8: nActive (2)
//   10: nAppCRC (2)    12: szAppName (52)
#pragma once

#include <bootloader/core/PacketProtocol.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace Bootloader::Core {

// The unit's bootloader version: word 0 is the first number of the text.
struct SFirmwareVersionDetails {
  std::array<std::int16_t, 4> nWord{};  // the four numbers, in the order of the text
};

// One entry of the unit's application slot table, as the host keeps it.
struct AppStruct {
  std::int32_t nAppLength = 0;          // the image's length in bytes; -1: erased flash
  std::uint32_t nAppLengthInverse = 0;  // the complement of nAppLength, when valid
  std::int16_t nActive = 0;             // exactly 1: the slot that runs
  std::int16_t nAppCRC = 0;             // the image's CRC-8, as the unit keeps it
  std::array<std::uint8_t, kSlotNameBytes> szAppName{};  // ASCII, no terminator required
};

// true when the entry describes an image: its length is not all ones (erased
// flash) and its length inverse is the length's complement.
[[nodiscard]] bool HoldsImage(const AppStruct& app);

// The entry as the 64-byte record of the opening comment, and back.
//@{
void EncodeSlotRecord(const AppStruct& app, std::span<std::uint8_t, kSlotRecordBytes> out);
AppStruct DecodeSlotRecord(std::span<const std::uint8_t, kSlotRecordBytes> in);
//@}

// The text a slot whose name is mostly unprintable or blank shows.
inline constexpr const char* kApplicationSlotEmpty = "Application Slot Empty";

// Cleans a slot name in place and gives the text to show: from the first byte
// outside 32..126 on, every byte becomes a space; a name with 50 or more such
// bytes, or 50 or more spaces as stored, shows as kApplicationSlotEmpty.
std::string CleanSlotName(std::span<std::uint8_t, kSlotNameBytes> name);

}  // namespace Bootloader::Core
