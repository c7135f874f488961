// Fixed values of the packet protocol that both ends share: the frame layout,
// the message types, the acknowledgement and the sizes of the image, its
// sectors and the slot table (the rate codes are the places of LineSpeeds.h). The host's own pauses
// and time-outs are not here: they belong to its bootloader class.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Bootloader::Core {

// Frame layout: sync, sync, type, size high, size low, payload, CRC-8.
inline constexpr std::uint8_t kSyncByte1 = 0xAA;         // the first byte of every frame
inline constexpr std::uint8_t kSyncByte2 = 0xBF;         // the second byte of every frame
inline constexpr std::size_t kFrameHeaderBytes = 5;      // sync, sync, type, size high, size low
inline constexpr std::size_t kFrameOverheadBytes = 6;    // the header and the CRC
inline constexpr std::size_t kMaxPayloadBytes = 0xFFFF;  // what the 16-bit size field holds

// Message types, host to unit. Replies are told apart by what was asked, never
// by their type byte.
inline constexpr std::uint8_t kMsgProgrammingInit = 0x01;        // Programming init: a sector
inline constexpr std::uint8_t kMsgData = 0x02;                   // Data: address and bytes
inline constexpr std::uint8_t kMsgCommit = 0x03;                 // Commit of a sector
inline constexpr std::uint8_t kMsgGetApplicationDetails = 0x04;  // slot table read
inline constexpr std::uint8_t kMsgSetApplicationDetails = 0x05;  // slot table write
inline constexpr std::uint8_t kMsgSetBaudRate = 0x06;  // a rate code: a place of kLineSpeeds
inline constexpr std::uint8_t kMsgGetBootloaderVersion = 0x07;    // version query
inline constexpr std::uint8_t kMsgBootloaderUpdateInit = 0x10;    // bootloader update start
inline constexpr std::uint8_t kMsgBootloaderUpdateCommit = 0x11;  // bootloader update end
inline constexpr std::uint8_t kMsgExtendedBootloadCommit = 0x12;  // the extended form of Commit

// Acknowledgement: payload byte 0 is this value when the unit accepted. The
// unit's acknowledgements are 1 byte; a few more are tolerated, but a payload
// of a version reply's size or more is an answer to a query, never acceptance.
inline constexpr std::uint8_t kAckAccepted = 0x00;
inline constexpr std::size_t kMinAckBytes = 1;  // the shortest acknowledgement payload
inline constexpr std::size_t kMaxAckBytes = 7;  // the longest acknowledgement payload

// Image and transfer sizes.
inline constexpr std::size_t kProgDataBytes = 0x1FFFFF;
inline constexpr std::int32_t kDataAddressBytes = 4;  // the address before a Data packet's bytes
inline constexpr std::int32_t kSectorBytes = 65536;   // one Programming init to its Commit

// Slot table.
inline constexpr std::size_t kMaxApplicationSlots = 4;
inline constexpr std::size_t kSlotRecordBytes = 64;  // one slot's record in the table
inline constexpr std::size_t kSlotNameBytes = 52;    // the name field of a record
inline constexpr int kSlotEmptyThreshold = 50;  // this many unprintable or blank name bytes: empty
inline constexpr std::size_t kVersionReplyBytes = 8;  // the version reply's payload

}  // namespace Bootloader::Core
