// The status texts of the text-protocol bootloader. "{0}" stands for a number
// in decimal (FormatStatus).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Bootloader::Legacy {

inline constexpr char kStatusReEstablishing[] = "Re-Establishing Connection";
inline constexpr char kStatusErasingSlot[] = "Erasing Application Slot {0}";
inline constexpr char kStatusChangingBaudrate[] = "Changing Baudrate to {0}";
inline constexpr char kStatusPreparingDownload[] = "Preparing Download";
inline constexpr char kStatusFlashSector[] = "Flash Sector {0} Downloading";
inline constexpr char kStatusDownloadedCorrectly[] = "Application Downloaded Correctly";
inline constexpr char kStatusCrcMismatch[] = "Error: CRC Mismatch";

// The text with its "{0}" replaced by `nValue` in decimal.
inline std::string FormatStatus(std::string_view szTemplate, std::int64_t nValue) {
  std::string szText(szTemplate);
  const std::size_t nAt = szText.find("{0}");
  if (nAt != std::string::npos) szText.replace(nAt, 3, std::to_string(nValue));
  return szText;
}

}  // namespace Bootloader::Legacy
