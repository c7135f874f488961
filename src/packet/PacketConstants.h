// Fixed values of the packet protocol and of the host's side of it: message
// types, frame layout, reply time-outs, pauses, sizes and line speeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Bootloader::Packet {

// Frame layout: sync, sync, type, size high, size low, payload, CRC-8.
inline constexpr std::uint8_t kSyncByte1 = 0xAA;
inline constexpr std::uint8_t kSyncByte2 = 0xBF;
inline constexpr std::size_t kFrameHeaderBytes = 5;
inline constexpr std::size_t kFrameOverheadBytes = 6;
inline constexpr std::size_t kMaxPayloadBytes = 0xFFFF;

// Message types, host to unit. Replies are told apart by what was asked, never
// by their type byte.
inline constexpr std::uint8_t kMsgProgrammingInit = 0x01;
inline constexpr std::uint8_t kMsgData = 0x02;
inline constexpr std::uint8_t kMsgCommit = 0x03;
inline constexpr std::uint8_t kMsgGetApplicationDetails = 0x04;
inline constexpr std::uint8_t kMsgSetApplicationDetails = 0x05;
inline constexpr std::uint8_t kMsgSetBaudRate = 0x06;
inline constexpr std::uint8_t kMsgGetBootloaderVersion = 0x07;
inline constexpr std::uint8_t kMsgBootloaderUpdateInit = 0x10;
inline constexpr std::uint8_t kMsgBootloaderUpdateCommit = 0x11;
inline constexpr std::uint8_t kMsgExtendedBootloadCommit = 0x12;

// Acknowledgement: payload byte 0 is this value when the unit accepted. The
// unit's acknowledgements are 1 byte; a few more are tolerated, but a payload
// of a version reply's size or more is an answer to a query, never acceptance.
inline constexpr std::uint8_t kAckAccepted = 0x00;
inline constexpr std::size_t kMinAckBytes = 1;
inline constexpr std::size_t kMaxAckBytes = 7;

// Reply time-outs.
inline constexpr std::int32_t kReplyTimeOutSerialMS = 5000;
inline constexpr std::int32_t kReplyTimeOutNetworkMS = 2000;
inline constexpr std::int32_t kVersionQueryTimeOutMS = 2000;
inline constexpr std::int32_t kProgInitAckTimeOutMS = 20000;
// After a reply time-out the host listens this much longer: a frame that
// completes then is a late answer to the request just sent, and taking it
// keeps it from being read as the answer to the next request.
inline constexpr std::int32_t kLateAnswerWindowMS = 1000;
// An acceptance on a serial line counts only once the line has stayed quiet
// this long after it (a network device's pause after every frame does the
// same): the protocol numbers no answer, so an earlier request's acceptance
// repeated by the line or the unit can arrive just before the refusal of the
// request now under way, and only the refusal that follows shows it.
inline constexpr std::int64_t kAckSettleSerialMS = 10;

// Pauses.
inline constexpr std::int64_t kAfterSubscribeMS = 200;
inline constexpr std::int64_t kAfterNetworkFrameMS = 20;
inline constexpr std::int64_t kBetweenUnlockTextsMS = 100;
inline constexpr std::int64_t kAfterWakeOldStyleMS = 250;
inline constexpr std::int64_t kAfterWakeNewStyleMS = 550;
inline constexpr std::int64_t kAfterBreakSequenceMS = 50;
inline constexpr std::int64_t kBrenvikBreakHoldMS = 10;
inline constexpr std::int64_t kBrenvikReopenMS = 3000;
inline constexpr std::int32_t kReleaseBreakMS = 100;
inline constexpr std::int64_t kBaudSwitchSettleMS = 80;
inline constexpr std::int64_t kVersionRetryPauseMS = 1000;
inline constexpr std::int64_t kAfterDownloadMS = 100;
inline constexpr std::int64_t kAfterUpdateVersionMS = 50;
inline constexpr std::int64_t kBeforeUpdateSealMS = 50;

// Link settings.
inline constexpr std::int32_t kWakeBaudRate = 9600;
inline constexpr std::int32_t kDefaultBreakLengthMS = 300;
inline constexpr std::int32_t kMinBreakLengthMS = 50;
inline constexpr std::int32_t kDefaultDownloadBaudRate = 57600;
inline constexpr int kProgInitAttempts = 2;

// The unlock texts that wake a unit instead of a line BREAK.
inline constexpr std::string_view kUnlockWakeText = "a\r\n";
inline constexpr std::string_view kUnlockCommandText = "UNLK\r\n";

// The unit's rate codes of the Set baud rate message, by index.
inline constexpr std::int32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Image and transfer sizes.
inline constexpr std::size_t kProgDataBytes = 0x1FFFFF;
inline constexpr std::int32_t kDownloadPacketSerialBytes = 8192;
inline constexpr std::int32_t kDownloadPacketNetworkBytes = 512;
inline constexpr std::int32_t kDataAddressBytes = 4;
inline constexpr std::int32_t kSectorBytes = 65536;
// The image buffer holds one byte less than 32 sectors: an image of this many
// bytes or more gets a 32nd sector, which would reach past it.
inline constexpr std::int32_t kFirstRefusedImageBytes = 31 * kSectorBytes;

// Download budgets: sendings of one packet or commit, the first packet of a
// download over a network device, and sector resends of a whole download.
inline constexpr std::int32_t kPacketAttempts = 5;
inline constexpr std::int32_t kFirstPacketAttemptsNetwork = 100;
inline constexpr std::int32_t kSectorRetries = 5;
inline constexpr int kProgressPercentEnd = 100;

// A byte on a serial line: start bit, 8 data bits, stop bit.
inline constexpr std::int64_t kLineBitsPerByte = 10;
inline constexpr std::int64_t kMSPerSecond = 1000;

// Bootloader images: size limits by bootloading style and by marker words of
// their version text, and the image span that the update CRC covers.
inline constexpr std::int32_t kBootloaderLimitOldStyleBytes = 65535;
inline constexpr std::int32_t kBootloaderLimitNewStyleBytes = 262144;
inline constexpr std::int32_t kBootloaderLimitVornakelBytes = 98304;
inline constexpr std::string_view kBootloaderMarkerVornakel = "Vornakel";
inline constexpr std::string_view kBootloaderMarkerLarge = "QVD";
inline constexpr std::size_t kUpdateCrcBytes = 65536;

// Slot table.
inline constexpr std::size_t kMaxApplicationSlots = 4;
inline constexpr std::size_t kSlotRecordBytes = 64;
inline constexpr std::size_t kSlotNameBytes = 52;
inline constexpr int kSlotEmptyThreshold = 50;
inline constexpr std::size_t kVersionReplyBytes = 8;

// Host-side variant version, shown as "<prefix>1.1.2.9".
inline constexpr int kIBootloaderVersion[] = {1, 1, 2, 9};

}  // namespace Bootloader::Packet
