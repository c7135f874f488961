// Fixed values of the text protocol that both ends share: command bytes, the
// command speed, the line time of a byte, block and slot sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Bootloader::Core {

// Command bytes.
inline constexpr std::uint8_t kProbeByte = 0x05;         // ENQ
inline constexpr std::uint8_t kProbeAckByte = 0x06;      // ACK
inline constexpr std::uint8_t kProbeCrByte = 0x0D;       // a CR counts as well
inline constexpr char kWakeUpCommand[] = "#dnld\r";      // after the BREAK
inline constexpr char kWakeUpAnswer[] = "OK";            // letter case counts
inline constexpr std::uint8_t kVersionQueryByte = 0x3F;  // '?'
inline constexpr char kVersionEndMark[] = "$End";
inline constexpr char kVersionLineSeparator = '\r';
inline constexpr std::uint8_t kActiveSlotQueryByte = 0x21;   // '!'
inline constexpr std::uint8_t kCrcQueryByte = 0x53;          // 'S'
inline constexpr std::uint8_t kEraseRequestBaseByte = 0x61;  // 'a' + slot
inline constexpr std::uint8_t kDownloadStart[] = {0x08, 0xAA};

// Line speeds.
inline constexpr std::int32_t kCommandBaudRate = 9600;

// Line time of one byte: 10 bits (start, 8 data, stop), in ms at 1 bit/s.
inline constexpr double kByteLineTimeMSPerBaud = 10000.0;

// Sizes.
inline constexpr std::size_t kBlockBytes = 128;
inline constexpr std::size_t kBlocksPerSector = 512;
inline constexpr std::int32_t kSlotCount = 4;
inline constexpr std::size_t kCrcGroupChars = 4;
inline constexpr std::size_t kCrcGroupsRead = 3;

}  // namespace Bootloader::Core
