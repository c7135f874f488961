// Status texts of the packet bootloader, as the host's users see them. Tests
// compare with the literal texts, so keep the wording (and its quirks).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Bootloader::Packet {

// Fills the places "{0}", "{1}", ... of a status text with decimal numbers.
inline std::string FillText(std::string_view szFormat, std::initializer_list<std::int64_t> values) {
  std::string szOut;
  szOut.reserve(szFormat.size() + 8 * values.size());
  for (std::size_t i = 0; i < szFormat.size(); ++i) {
    if (szFormat[i] == '{' && i + 2 < szFormat.size() && szFormat[i + 2] == '}' &&
        szFormat[i + 1] >= '0' && szFormat[i + 1] <= '9') {
      const auto nIndex = static_cast<std::size_t>(szFormat[i + 1] - '0');
      if (nIndex < values.size()) {
        szOut += std::to_string(*(values.begin() + nIndex));
        i += 2;
        continue;
      }
    }
    szOut += szFormat[i];
  }
  return szOut;
}

// Receive path.
inline constexpr const char* kStatusPacketCrcError = "Packet CRC error";
inline constexpr const char* kStatusCommsTimeout = "Comms timeout";
inline constexpr const char* kStatusDownlinkChecksumError = "Downlink comms checksum error";

// Link and contract.
inline constexpr const char* kIBootloaderVersionPrefix = "R5 Bootloader ";
inline constexpr const char* kStatusDownloadBaudChanged = "Download baud rate changed to ";

// Command packets.
inline constexpr const char* kStatusSentInitPacket = "Sent init packet...";
inline constexpr const char* kStatusSettingBaudRate = "Setting baud rate to {0}";

// Queries and slot table.
inline constexpr const char* kStatusGettingBootloaderVersion = "Getting bootloader version";
inline constexpr const char* kBootloaderVersionFormat =
    "Bootloader firmware version {0}-{1}-{2}-{3}";
inline constexpr const char* kStatusGettingApplicationDetails = "Getting application details";
inline constexpr const char* kStatusInvalidApplicationCount =
    "Invalid number of applications on system";
inline constexpr const char* kStatusNoApplications = "Error - No applications on system";
inline constexpr const char* kStatusApplicationSlotCount =
    "Number of application slots on system = {0}";
inline constexpr const char* kStatusSettingApplicationDetails = "Setting Application Details";
inline constexpr const char* kApplicationSlotEmpty = "Application Slot Empty";
inline constexpr const char* kStatusApplicationErased = "Application erased";
inline constexpr const char* kStatusEraseFailed = "Failed to erase application";

}  // namespace Bootloader::Packet
