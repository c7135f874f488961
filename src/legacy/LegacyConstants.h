// The fixed values of the text protocol: command bytes, pauses and time-outs,
// sizes. Nothing here is configurable; the download speed is the only choice a
// host makes, and the erase confirmation constant lives in BootloaderSettings.
#pragma once

#include <cstdint>

namespace Bootloader::Legacy {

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

// Pauses and time-outs.
inline constexpr std::int64_t kProbeTimeOutMS = 100;
inline constexpr std::int32_t kWakeUpBreakMS = 250;
inline constexpr std::int64_t kWakeUpPauseMS = 750;
inline constexpr std::int64_t kWakeUpTimeOutMS = 1000;
inline constexpr std::int64_t kVersionTimeOutMS = 2000;
inline constexpr std::int64_t kQueryTimeOutMS = 1000;  // active slot, CRCs, erase challenge
// An answer ends at the first quiet gap of this length.
inline constexpr std::int64_t kAnswerQuietMS = 250;
// A peer that never pauses cannot hold the host longer than this...
inline constexpr std::int64_t kAnswerMaxMS = 10'000;
// ...nor send more than this many bytes in one answer.
inline constexpr std::size_t kAnswerMaxBytes = 64 * 1024;
inline constexpr std::int64_t kEraseSettleMS = 5000;
inline constexpr std::int64_t kBaudChangePauseMS = 500;
inline constexpr std::int64_t kBaudSettleMS = 100;
inline constexpr std::int64_t kDownloadStartPauseMS = 5000;
inline constexpr std::int64_t kSectorPauseMS = 1000;
// Added to the line time of the last block while its answer is awaited.
inline constexpr std::int64_t kLastBlockAnswerExtraMS = 2500;
// Line time of one byte: 10 bits (start, 8 data, stop), in ms at 1 bit/s.
inline constexpr double kByteLineTimeMSPerBaud = 10000.0;

// Sizes.
inline constexpr std::size_t kBlockBytes = 128;
inline constexpr std::size_t kBlocksPerSector = 512;
inline constexpr std::int32_t kSlotCount = 4;
inline constexpr std::size_t kCrcGroupChars = 4;
inline constexpr std::size_t kCrcGroupsRead = 3;

}  // namespace Bootloader::Legacy
