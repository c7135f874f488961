// Fixed values of the host's side of the packet protocol: reply time-outs,
// pauses, link settings, budgets and limits. The values both ends share (frame
// layout, message types, sizes) are the core's; they are named here too, so
// that the bootloader class reads them as its own.
#pragma once

#include <bootloader/core/LineSpeeds.h>
#include <bootloader/core/PacketProtocol.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Bootloader::Packet {

using Core::kAckAccepted;
using Core::kDataAddressBytes;
using Core::kFrameHeaderBytes;
using Core::kFrameOverheadBytes;
using Core::kLineSpeeds;
using Core::kMaxAckBytes;
using Core::kMaxApplicationSlots;
using Core::kMaxPayloadBytes;
using Core::kMinAckBytes;
using Core::kMsgBootloaderUpdateCommit;
using Core::kMsgBootloaderUpdateInit;
using Core::kMsgCommit;
using Core::kMsgData;
using Core::kMsgExtendedBootloadCommit;
using Core::kMsgGetApplicationDetails;
using Core::kMsgGetBootloaderVersion;
using Core::kMsgProgrammingInit;
using Core::kMsgSetApplicationDetails;
using Core::kMsgSetBaudRate;
using Core::kProgDataBytes;
using Core::kSectorBytes;
using Core::kSlotEmptyThreshold;
using Core::kSlotNameBytes;
using Core::kSlotRecordBytes;
using Core::kSyncByte1;
using Core::kSyncByte2;
using Core::kVersionReplyBytes;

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
// An answer may come twice, the copy up to 250 ms behind the first (a unit
// that sends again, a datagram repeated on the way), and neither the serial
// settle nor the 20 ms pause after a network frame covers that. So before a
// request whose acceptance the outcome rests on (a Commit, an Extended
// bootload commit, the Bootloader-update commit, a table write) the host lets
// this much time pass since the last acceptance it took, and drops what came
// meanwhile: a copy of that acceptance can then no longer answer the request.
// 250 ms and 50 ms for a loaded host or unit to send the copy late.
inline constexpr std::int64_t kStaleAnswerWindowMS = 300;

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

// Image and transfer sizes.
inline constexpr std::int32_t kDownloadPacketSerialBytes = 8192;
inline constexpr std::int32_t kDownloadPacketNetworkBytes = 512;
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

// Host-side variant version, shown as "<prefix>1.1.2.9".
inline constexpr int kIBootloaderVersion[] = {1, 1, 2, 9};

}  // namespace Bootloader::Packet
