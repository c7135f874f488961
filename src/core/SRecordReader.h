// The S-record decoder of Bootloader_Base and its version scan: pure code over
// text and bytes, no I/O, no events.
//
// The decoder keeps only the data bytes of the data records (types 1, 2 and
// 3, and 8 and 7 handled like 2 and 3) and joins them in file order. A text
// unit takes the image as one unbroken run of bytes, so the decoder refuses
// what it could not send faithfully: a record whose checksum is wrong, a data
// record with a character that is no hex digit or cut short, and data records
// that are not one ascending run of addresses without gaps or overlaps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader::Core {

// How one line was read.
enum class LineResult {
  Skipped,      // no data record head, or a type that carries no data
  Taken,        // a data record; its bytes (possibly none) were appended
  Truncated,    // a data record whose line ends before its data and checksum
  BadChecksum,  // a data record whose checksum is wrong; nothing appended
  NotHex,       // a data record with a character that is no hex digit in its
                // count, address, data or checksum; nothing appended
};

// A record line is at least this long; shorter lines are skipped.
inline constexpr std::size_t kMinRecordLineChars = 10;

// Where the record head 'S' digit, two hex digits of count, six hex digits of
// address (either letter case) first matches in the line; npos when nowhere.
[[nodiscard]] std::size_t FindRecordHead(std::string_view szLine);

// Reads one line without its line end, appending the data bytes of a data
// record to `image`. Only Taken appends. `pAddress`, when given, gets the
// load address of a taken record: 16 bits from the line's positions 4-7 for
// type 1, 24 bits from 4-9 for types 2 and 8, 32 bits from 4-11 for types 3
// and 7. The checksum covers the head's count and the address and data bytes
// at those positions, and stands right after the data. A line that begins
// with the head of a data record ('S' or 's' and 1, 2, 3, 7 or 8) is read
// from there; any other line is searched for a head.
LineResult DecodeLine(std::string_view szLine, std::vector<std::uint8_t>& image,
                      std::uint32_t* pAddress = nullptr);

// Why DecodeText refused a text.
enum class TextFault {
  None,
  Truncated,    // a data record's line ends before its data and checksum
  BadChecksum,  // a data record's checksum is wrong
  Gap,          // a data record starts past the end of the data before it
  Overlap,      // a data record starts before the end of the data before it
  NotHex,       // a data record holds a character that is no hex digit
};

struct TextOutcome {
  TextFault eFault = TextFault::None;
  // The line of the record at fault, from 1 (a CR LF ends one line).
  std::size_t nLine = 0;
  // Gap, Overlap: the record's load address, and the address at which the
  // data before it ended (where it had to start).
  std::uint64_t nAddress = 0;
  std::uint64_t nExpected = 0;

  [[nodiscard]] bool Ok() const { return eFault == TextFault::None; }
};

// Reads a whole file's text (lines end at CR, LF or CR LF) into `image`, which
// is cleared first. Data records with data bytes must follow each other
// without gap or overlap, each starting where the one before ended; records
// without data bytes take no part in that. On a fault the image is empty.
TextOutcome DecodeText(std::string_view szText, std::vector<std::uint8_t>& image);

// The text after each "@(#)" marker of the image, 52 characters a marker. Only
// when the bytes hold none, the same for a marker stored as 16-bit characters
// (a zero byte before each character). A marker whose text would end on the
// image's last byte is not counted.
[[nodiscard]] std::string ScanVersion(std::span<const std::uint8_t> image);

// Where ScanVersion takes its first text: the start of the first byte marker,
// else (bWide set) of the first 16-bit one; kNoMarker when it finds none.
inline constexpr std::size_t kNoMarker = static_cast<std::size_t>(-1);
[[nodiscard]] std::size_t FindFirstVersionMarker(std::span<const std::uint8_t> image, bool& bWide);

// Characters of the version text behind one marker.
inline constexpr std::size_t kVersionChars = 52;

}  // namespace Bootloader::Core
