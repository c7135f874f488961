// Readers of the image files that users have: Intel HEX, raw binary, ELF and
// S-record, each into one AddressImage, and the recognition of the format from
// the content. Pure code: bytes in, values out; no file access, no I/O, and
// bad input is a fault value, never an exception.
//
// Intel HEX: records 00 (data), 01 (end of file), 02 (extended segment
// address), 03 (start segment address), 04 (extended linear address) and 05
// (start linear address), in either letter case, with LF, CR LF or CR line
// ends. Every record's checksum is checked. Empty lines are passed over; any
// other line must be one whole record. The end-of-file record is required: a
// file without one was most likely cut short, so it is refused (eMissingEnd,
// naming the line after the last). After it, only empty lines may follow; a
// record or any other text there is refused (eDataAfterEnd, naming its line),
// since what the user meant to flash is then unclear. The address field of
// records 02 and 04 is ignored. A data record's bytes run on linearly from
// its address (no wrap at a 64 KB boundary).
//
// Raw binary: the bytes at the base address the user gives (default 0).
//
// ELF: 32- or 64-bit, either byte order. The PT_LOAD segments with file
// bytes are taken at their physical address.
//
// S-record: the base reader's line rules (Core::DecodeLine) for each line,
// the data records at their addresses; type-1 data records are refused.
#pragma once

#include "core/AddressImage.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace Bootloader::Core {

enum class EImageFormat {
  eAuto,  // recognise from the content (only as a reader's request)
  eSRecord,
  eIntelHex,
  eElf,
  eBinary,
};

// The name of a format for messages: "S-record", "Intel HEX", "ELF", "binary".
[[nodiscard]] std::string_view FormatName(EImageFormat eFormat);

// The format from the content, not the file name: ELF by its magic bytes
// 0x7F 'E' 'L' 'F'; after any leading CR and LF, Intel HEX by ':' and
// S-record by 'S' and a digit; anything else is raw binary.
[[nodiscard]] EImageFormat RecogniseFormat(std::span<const std::uint8_t> content);

// Why a file was refused. The values are stable: they may be shown or stored.
enum class EImageFault {
  eNone = 0,
  eTooLarge = 1,          // the input exceeds ImageReadOptions::nMaxInputBytes (nValue: its size)
  eNoData = 2,            // nothing to flash (an empty binary, a text without data records)
  eLineTooLong = 3,       // a text line longer than any record can be (nValue: its length)
  eNotARecord = 4,        // a non-empty line that does not start with the record mark
  eNonHex = 5,            // a character that is not a hex digit (nColumn: where, from 1)
  eOddDigits = 6,         // an odd number of hex digits after the mark
  eTruncated = 7,         // the line ends before the bytes its count announces
  eCountMismatch = 8,     // the line holds more bytes than its count announces
  eBadChecksum = 9,       // the record's checksum is wrong
  eUnknownType = 10,      // a record type the format does not have (nValue: the type)
  eBadRecordLength = 11,  // an address or end record with the wrong byte count
  eMissingEnd = 12,       // no end-of-file record
  eDataAfterEnd = 13,     // text after the end-of-file record
  eAddressOverflow = 14,  // bytes would lie past the end of the address space
  eS1Data = 15,           // S-record: 16-bit data records, which the units never take
  eElfHeader = 16,        // ELF: a header field is invalid (nOffset: the field)
  eElfProgramTable = 17,  // ELF: the program header table lies outside the file
  eElfSegment = 18,       // ELF: a segment's bytes lie outside the file (nOffset: its header)
  eElfNoLoad = 19,        // ELF: no PT_LOAD segment with file bytes
};

[[nodiscard]] std::string_view FaultName(EImageFault eFault);

enum class ELineEnd {
  eNone,  // no line end seen (binary formats, or a one-line text without one)
  eLf,
  eCrLf,
  eCr,
  eMixed,
};

struct ImageReadOptions {
  // Larger inputs are refused before anything is read. 16 MiB is the hex
  // text of about 6 MiB of data, more than the flash of any unit.
  std::uint64_t nMaxInputBytes = std::uint64_t{16} << 20;
  // Raw binary: the address of the first byte.
  std::uint64_t nBase = 0;
};

struct ImageRead {
  EImageFault eFault = EImageFault::eNone;
  EImageFormat eFormat = EImageFormat::eAuto;  // the format that was read
  // Where the fault is: the line (from 1; a CR LF ends one line) and column
  // for text formats, the byte offset for binary formats.
  std::uint64_t nLine = 0;
  std::uint64_t nColumn = 0;
  std::uint64_t nOffset = 0;
  std::uint64_t nValue = 0;  // the fault's figure, where it has one

  // On success: the image, the number of records (text formats) or segments
  // (ELF) taken, the line ends seen, and the start address if the file has one.
  AddressImage image;
  std::uint64_t nRecords = 0;
  ELineEnd eLineEnd = ELineEnd::eNone;
  bool bHasStart = false;
  std::uint64_t nStart = 0;

  [[nodiscard]] bool Ok() const { return eFault == EImageFault::eNone; }
};

// On a fault the image is empty. Overlapping records are not a fault: the
// later bytes win and image.Overlaps() tells where.
[[nodiscard]] ImageRead ReadIntelHex(std::string_view szText, const ImageReadOptions& options = {});
[[nodiscard]] ImageRead ReadBinary(std::span<const std::uint8_t> content,
                                   const ImageReadOptions& options = {});
[[nodiscard]] ImageRead ReadElf(std::span<const std::uint8_t> content,
                                const ImageReadOptions& options = {});
[[nodiscard]] ImageRead ReadSRecordImage(std::string_view szText,
                                         const ImageReadOptions& options = {});

// Reads `content` as eFormat, or as the format RecogniseFormat finds for eAuto.
[[nodiscard]] ImageRead ReadImage(std::span<const std::uint8_t> content,
                                  EImageFormat eFormat = EImageFormat::eAuto,
                                  const ImageReadOptions& options = {});

}  // namespace Bootloader::Core
