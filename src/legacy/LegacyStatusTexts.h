// The status texts of the text-protocol bootloader. "{0}" stands for a number
// in decimal (Core::FillText).
#pragma once

namespace Bootloader::Legacy {

inline constexpr char kStatusReEstablishing[] = "Re-Establishing Connection";
inline constexpr char kStatusErasingSlot[] = "Erasing Application Slot {0}";
inline constexpr char kStatusChangingBaudrate[] = "Changing Baudrate to {0}";
inline constexpr char kStatusPreparingDownload[] = "Preparing Download";
inline constexpr char kStatusFlashSector[] = "Flash Sector {0} Downloading";
inline constexpr char kStatusDownloadedCorrectly[] = "Application Downloaded Correctly";
inline constexpr char kStatusCrcMismatch[] = "Error: CRC Mismatch";

}  // namespace Bootloader::Legacy
