// The lenient S-record decoder of Bootloader_Base and its version scan: pure
// code over text and bytes, no I/O.
//
// The decoder keeps only the data bytes of the data records (types 2 and 3,
// and 8 and 7 handled alike) and joins them in file order. It ignores load
// addresses and checksums, and turns the characters of a data field into
// values by the nibble rule, so that stray characters never reject a file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader::SRecord {

// How one line was read.
enum class ELineResult {
  eSkipped,    // no data record head, or a type that carries no data
  eTaken,      // a data record; its bytes (possibly none) were appended
  eTruncated,  // a data record whose line ends before its data and checksum
};

// A record line is at least this long; shorter lines are skipped.
inline constexpr std::size_t kMinRecordLineChars = 10;

// The value of one data character: code - 0x30 below 'A', code - 0x37 from
// 'A' on, masked to four bits. A byte above 0x7F reads as '?'.
[[nodiscard]] constexpr std::uint8_t NibbleOf(unsigned char c) {
  const unsigned nCode = c > 0x7F ? static_cast<unsigned>('?') : c;
  return static_cast<std::uint8_t>((nCode < 0x41 ? nCode - 0x30U : nCode - 0x37U) & 0x0FU);
}

// Where the record head 'S' digit, two hex digits of count, six hex digits of
// address (either letter case) first matches in the line; npos when nowhere.
[[nodiscard]] std::size_t FindRecordHead(std::string_view szLine);

// Reads one line without its line end, appending the data bytes of a data
// record to `image`. A truncated record appends nothing.
ELineResult DecodeLine(std::string_view szLine, std::vector<std::uint8_t>& image);

// Reads a whole file's text (lines end at CR, LF or CR LF) into `image`, which
// is cleared first. False when a data record is truncated: the image is then
// not to be used.
bool DecodeText(std::string_view szText, std::vector<std::uint8_t>& image);

// The text after each "@(#)" marker of the image, 52 characters a marker. Only
// when the bytes hold none, the same for a marker stored as 16-bit characters
// (a zero byte before each character). A marker whose text would end on the
// image's last byte is not counted.
[[nodiscard]] std::string ScanVersion(std::span<const std::uint8_t> image);

// Characters of the version text behind one marker.
inline constexpr std::size_t kVersionChars = 52;

}  // namespace Bootloader::SRecord
