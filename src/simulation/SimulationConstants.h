// Texts, timings and sizes of the simulated unit.
#pragma once

#include <cstdint>

namespace Bootloader::Simulation {

inline constexpr const char* kHostVersion = "Simulation Bootloader SW v1.00a";
inline constexpr const char* kUnitVersion = "Simulation Bootloader Host v1.00a";
inline constexpr const char* kInitialApplicationName = "Test Application v1.00a 01/04/2012";
inline constexpr std::int32_t kInitialApplicationSizeBytes = 1024;
inline constexpr std::int32_t kInitialApplicationCrc = 0xA1B2;
inline constexpr std::int32_t kInitialDownloadBaudRate = 9600;

// Status texts. The braces of the erase text are part of it; "{0}" in the
// others stands for a number.
inline constexpr const char* kStatusErasingApplication = "Erasing Application {Slot 0}";
inline constexpr const char* kStatusChangingBaudrate = "Changing Baudrate to {0}";
inline constexpr const char* kStatusFlashSector = "Flash Sector {0} Downloading";

inline constexpr std::int64_t kSlotQueryMS = 500;
inline constexpr std::int64_t kEraseMS = 5000;
inline constexpr std::int64_t kSectorStartMS = 1000;

inline constexpr std::int32_t kChunkSizeBytes = 8192;
inline constexpr std::int32_t kChunksPerSector = 8;
// A byte on the line takes 10 bits (start, 8 data, stop).
inline constexpr double kBitsPerByte = 10.0;
inline constexpr double kMSPerSecond = 1000.0;

}  // namespace Bootloader::Simulation
