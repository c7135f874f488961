// Status texts of the packet bootloader, as the host's users see them. Tests
// compare with the literal texts, so keep the wording (and its quirks). The
// places "{0}", "{1}", ... take numbers (FillText).
#pragma once

#include "core/StatusText.h"

#include <bootloader/core/SlotRecord.h>

namespace Bootloader::Packet {

using Core::FillText;

// Receive path.
inline constexpr const char* kStatusPacketCrcError = "Packet CRC error";
inline constexpr const char* kStatusCommsTimeout = "Comms timeout";
inline constexpr const char* kStatusLinkGone =
    "Error - The device did not take the request: its link is gone";
inline constexpr const char* kStatusDownlinkChecksumError = "Downlink comms checksum error";
inline constexpr const char* kStatusNotAnAck =
    "Error - Answer of {0} bytes is not an acknowledgement";
inline constexpr const char* kStatusAnswersDisagree =
    "Error - A second answer refuses what the first accepted, request not known to be accepted";
inline constexpr const char* kStatusHandlerFailedOnReception =
    "Error - A status handler failed on the reception thread: ";

// Link and contract.
inline constexpr const char* kIBootloaderVersionPrefix = "R5 Bootloader ";
// Ends in a space and has no "{0}": the value is appended to it, where the baud rate texts below
// take theirs through a placeholder.
inline constexpr const char* kStatusDownloadBaudChanged = "Download baud rate changed to ";

// Command packets.
inline constexpr const char* kStatusSentInitPacket = "Sent init packet...";
inline constexpr const char* kStatusSettingBaudRate = "Setting baud rate to {0}";
// The automatic choice of the download speed (our own texts).
inline constexpr const char* kStatusAutoBaudRefused = "Baud rate {0} not acknowledged";
inline constexpr const char* kStatusAutoBaudChosen = "Downloading at {0} baud";

// Queries and slot table.
inline constexpr const char* kStatusGettingBootloaderVersion = "Getting bootloader version";
// Takes four numbers in order: 1, 2, 3 and 4 give "Bootloader firmware version 1-2-3-4".
inline constexpr const char* kBootloaderVersionFormat =
    "Bootloader firmware version {0}-{1}-{2}-{3}";
inline constexpr const char* kStatusGettingApplicationDetails = "Getting application details";
inline constexpr const char* kStatusInvalidApplicationCount =
    "Invalid number of applications on system";
inline constexpr const char* kStatusNoApplications = "Error - No applications on system";
inline constexpr const char* kStatusApplicationSlotCount =
    "Number of application slots on system = {0}";
inline constexpr const char* kStatusSettingApplicationDetails = "Setting Application Details";
using Core::kApplicationSlotEmpty;
inline constexpr const char* kStatusApplicationErased = "Application erased";
inline constexpr const char* kStatusEraseFailed = "Failed to erase application";
inline constexpr const char* kStatusTableNotReadYet =
    "Error - Application details not read yet, the unit's slot count is unknown";
inline constexpr const char* kStatusRunningNotAcked =
    "Error - Application details not acknowledged, running application not known to be set";
// What the unit's table entry holds when its read-back differs from the write.
inline constexpr const char* kStatusReadBackMismatch =
    "Error - Unit's entry for slot {0} holds length {1}, length inverse {2}, CRC {3}, active {4}";
// The places are out of order in the wording: the slot is still number 0 and the slot count number
// 1. Slot 5 on a table of 4 reads "has 4 slots, none for slot 5".
inline constexpr const char* kStatusReadBackSlotMissing =
    "Error - Unit's table read back has {1} slots, none for slot {0}";

// Image loader.
inline constexpr const char* kStatusApplyingOffset =
    "Applying offest to all program locations of {0} ";
inline constexpr const char* kStatusFileLoaded = "File loaded,  {0} bytes ";
inline constexpr const char* kStatusChecksumError = "Checksum error, ending file load";
inline constexpr const char* kInvalidFileVersion = "Invalid file version";
inline constexpr const char* kStatusFileVersion = "File Version: ";
inline constexpr const char* kStatusSizeOfFile = "Size of file {0}";
inline constexpr const char* kStatusNumberOfSectors = "Number of sectors {0}";
inline constexpr const char* kStatusRecordMalformed =
    "Error - Record on line {0} does not hold what its count says, ending file load";
inline constexpr const char* kStatusRecordBelowOrigin =
    "Error - Record on line {0} lies below the address of the first record, ending file load";
inline constexpr const char* kStatusRecordPastImage =
    "Error - Record on line {0} ends past the {1} bytes of the image, ending file load";
inline constexpr const char* kStatusRecordNotHex =
    "Error - Record on line {0} holds a character that is no hexadecimal digit, ending file load";

// Application download.
inline constexpr const char* kStatusErrorOpeningFile = "Error opening file";
inline constexpr const char* kStatusInitNotAcked = "Error - Init Packet not acked";
// In a bootloader update this follows an acknowledged init packet, when StartDataPhaseSpeed
// returns anything but 1; the sector download has not begun.
inline constexpr const char* kStatusFailedToSetBaudRate = "Failed to set baud rate";
inline constexpr const char* kStatusRetryingPacket = "Retrying packet...";
inline constexpr const char* kStatusRetryingSector = "Retrying sector download";
inline constexpr const char* kStatusSectorDownloaded = "Sector {0} downloaded";
inline constexpr const char* kStatusUserCancelled = "User Cancelled";
inline constexpr const char* kStatusDownloadFailed = "Download Failed";
inline constexpr const char* kStatusDownloadedToFlash = "Application downloaded to flash";
inline constexpr const char* kStatusSetDetailsFailed = "failed to set application details";
inline constexpr const char* kStatusDownloadedToUnit = "Application downloaded to unit";
inline constexpr const char* kStatusNowRunning = "Application Now Running";
inline constexpr const char* kStatusGetDetailsFailed =
    "failed to get application details, try manual 'get application details' ";
inline constexpr const char* kStatusSlotNotOnUnit =
    "Error - Application slot {0} not on system, which has {1} slots";
inline constexpr const char* kStatusImageTooLarge =
    "Error - Image of {0} bytes too large, at most {1} bytes fit";

// Bootloader self-update.
inline constexpr const char* kStatusLargeBootloader = "Large bootloader being downloaded";
// Sent when the image exceeds the limit of its style and either its version lacks the large marker
// or its size reaches kFirstRefusedImageBytes. An image exactly at the limit passes.
inline constexpr const char* kStatusBootloaderTooLarge = "New bootloader too large to fit in FLASH";
// Also covers a failed version query: SendBootloaderUpdateInitPacket returns 0 for that too,
// before any init packet goes out. The outcome comes from m_stepCause.
inline constexpr const char* kStatusUpdateInitNotAcked =
    "Error - Bootloader update, init packet not acked";
// Reported between SendFrame and ReceiveAck, so it does not mean that the unit accepted the unlock
// byte.
inline constexpr const char* kStatusSentUpdateInit = "Sent bootloader update init packet...";
// Old style only, and like the init text sent before the acknowledgement is awaited.
inline constexpr const char* kStatusSentUpdateCommit = "Sent bootloader update commit packet...";
// Sent once the update commit is acknowledged. Its spelling differs from the new style's text
// below, so the two constants cannot be merged.
inline constexpr const char* kStatusUpdatedOldStyle = "Bootloader sucessfully updated";
// Follows a successful sector download and the kBeforeUpdateSealMS wait; no closing commit is
// sent, as each sector had its own.
inline constexpr const char* kStatusUpdatedNewStyle = "Bootloader successfully updated";
// UpdateWith sends this only when the old style's commit is not acknowledged; after a failed
// sector download it adds no text of its own.
inline constexpr const char* kStatusUpdateFailed = "Bootloader update failed ";

}  // namespace Bootloader::Packet
