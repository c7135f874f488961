// Pure pieces of the text protocol, the host's command and answer codecs:
// reading answers, the image checksum, the block pacing and the speed-change
// letters. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader::Core {

// The answer bytes as ASCII text; a byte above 0x7F reads as '?'.
[[nodiscard]] std::string AsciiText(std::span<const std::uint8_t> bytes);

// The lines of a version answer: cut before the first "$End" unless it
// stands first, split at CR, empty pieces dropped. LFs stay in the pieces.
[[nodiscard]] std::vector<std::string> VersionLines(std::string_view szAnswer);

// The active slot when no slot runs.
inline constexpr std::int32_t kNoActiveSlot = -1;

// The position of the first '1' in the answer, else of the first '2'; else
// kNoActiveSlot for an answer of '0's only (blanks and line ends aside).
// None for any other answer.
[[nodiscard]] std::optional<std::int32_t> ActiveSlotOf(std::string_view szAnswer);

// Exactly four hexadecimal digits (either case), read as a number.
[[nodiscard]] std::optional<std::int32_t> CrcGroupOf(std::string_view szGroup);

// The checksum that the unit reports after a download: Crc16Word from 0 over
// the image taken as big-endian 16-bit words; an odd last byte is left out.
[[nodiscard]] std::uint16_t ImageChecksum(std::span<const std::uint8_t> image);

// Four uppercase hexadecimal digits, zeros in front.
[[nodiscard]] std::string ChecksumText(std::uint16_t uChecksum);

// The time that `nBytes` bytes of 10 bits take on the line at `nBaudRate`
// bits per second, rounded up to whole milliseconds.
[[nodiscard]] std::int64_t LineTimeMS(std::size_t nBytes, std::int32_t nBaudRate);

// The command letter that switches the unit to `nBaudRate`; none for the
// command speed and for speeds the unit does not know.
[[nodiscard]] std::optional<std::uint8_t> BaudChangeLetter(std::int32_t nBaudRate);

// True for the five line speeds of a download.
[[nodiscard]] bool IsDownloadBaudRate(std::int32_t nBaudRate);

}  // namespace Bootloader::Core
