// The host's fixed values of the text protocol: pauses and time-outs. Nothing
// here is configurable; the download speed is the only choice a host makes, and
// the erase confirmation constant lives in BootloaderSettings. The values both
// ends share (command bytes, sizes) are the core's; they are named here too, so
// that the bootloader class reads them as its own.
#pragma once

#include "core/LegacyProtocol.h"

#include <cstddef>
#include <cstdint>

namespace Bootloader::Legacy {

using Core::kActiveSlotQueryByte;
using Core::kBlockBytes;
using Core::kBlocksPerSector;
using Core::kByteLineTimeMSPerBaud;
using Core::kCommandBaudRate;
using Core::kCrcGroupChars;
using Core::kCrcGroupsRead;
using Core::kCrcQueryByte;
using Core::kDownloadStart;
using Core::kEraseRequestBaseByte;
using Core::kProbeAckByte;
using Core::kProbeByte;
using Core::kProbeCrByte;
using Core::kSlotCount;
using Core::kVersionEndMark;
using Core::kVersionLineSeparator;
using Core::kVersionQueryByte;
using Core::kWakeUpAnswer;
using Core::kWakeUpCommand;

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

}  // namespace Bootloader::Legacy
