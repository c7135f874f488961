// Readers of the image files that users have: Intel HEX, raw binary, ELF and
// S-record, each into one AddressImage, and the recognition of the format from
// the content. Pure code: bytes in, values out; no file access, no I/O, and
// bad input is a fault value, never an exception.
//
// The text formats read what the file's records say, strictly: every line
// after the first record is a whole record of the format (hex digits in
// either letter case, the count matching the line, the checksum right) or
// blank, so that a loader that would read a file differently can be told
// from one that reads it as it is. Before the first record, a UTF-8
// byte-order mark, blank lines and comment lines are passed over and kept in
// the read's preamble. Lines end at LF, CR LF or CR.
//
// Intel HEX: records 00 (data), 01 (end of file), 02 (extended segment
// address), 03 (start segment address), 04 (extended linear address) and 05
// (start linear address). The end-of-file record is required: a file without
// one was most likely cut short, so it is refused (MissingEnd, naming the
// line after the last). After it, only empty lines may follow; a record or
// any other text there is refused (DataAfterEnd, naming its line), since
// what the user meant to flash is then unclear. Data bytes wrap as the format
// says: within the 64 KiB segment under a 02 record (or before any 02 or 04
// record), at 4 GiB under a 04 record.
//
// S-record: data records S1, S2 and S3 (16-, 24- and 32-bit addresses) at
// their addresses, mixed as a file has them; S0 headers, S5/S6 record counts
// and S7/S8/S9 end records read and checked. A file is whole when it ends
// with an end record, or when a record count that matches the data records
// before it follows the last of them: a file with neither was most likely
// cut short (NotWhole), a count that does not match is RecordCount, and
// anything but blank lines after an end record is DataAfterEnd.
//
// Raw binary: the bytes at the base address the user gives (default 0).
//
// ELF: 32- or 64-bit, either byte order. The flash image is what objcopy's
// binary output holds: the contents of the allocated sections that have
// bytes in the file, each at its load address (the physical address of the
// PT_LOAD segment that holds it plus the section's offset within the
// segment), never the ELF header, the program headers or .bss. Without
// section headers, the PT_LOAD segments' file bytes at their physical
// addresses, less the ELF and program headers where a segment starts with
// them; a segment whose data start cannot be told from the zero padding after
// those headers is refused (ElfHeadersInSegment). What kind of ELF file it
// is (class, type, machine) is kept in the read's facts: whether it is
// firmware at all is the caller's judgement.
#pragma once

#include "core/AddressImage.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader::Core {

enum class ImageFormat {
  Auto,  // recognise from the content (only as a reader's request)
  SRecord,
  IntelHex,
  Elf,
  Binary,
  Text,  // recognised only: text that is no image format (read as NotAnImage)
};

// The name of a format for messages: "S-record", "Intel HEX", "ELF", "binary".
[[nodiscard]] std::string_view FormatName(ImageFormat eFormat);

// The format from the content, not the file name: ELF by its magic bytes
// 0x7F 'E' 'L' 'F'; else, past a UTF-8 byte-order mark, blank lines and lines
// of text, the first line that begins with ':' makes Intel HEX and one that
// begins with 'S' (either case) and a digit makes S-record. Text that has no
// such line is Text; raw binary is only content that is not text (a byte
// below 0x20 other than tab, LF, VT, FF, CR and a final Ctrl-Z, a DEL, or bytes
// above 0x7F that are no UTF-8).
[[nodiscard]] ImageFormat RecogniseFormat(std::span<const std::uint8_t> content);

// Why a file was refused. The values are stable: they may be shown or stored.
enum class ImageFault {
  None = 0,
  TooLarge = 1,          // the input exceeds ImageReadOptions::nMaxInputBytes (nValue: its size)
  NoData = 2,            // nothing to flash (an empty binary, a text without data records)
  LineTooLong = 3,       // a text line longer than any record can be (nValue: its length)
  NotARecord = 4,        // a non-empty line that does not start with the record mark
  NonHex = 5,            // a character that is not a hex digit (nColumn: where, from 1)
  OddDigits = 6,         // an odd number of hex digits after the mark
  Truncated = 7,         // the line ends before the bytes its count announces
  CountMismatch = 8,     // the line holds more bytes than its count announces
  BadChecksum = 9,       // the record's checksum is wrong
  UnknownType = 10,      // a record type the format does not have (nValue: the type)
  BadRecordLength = 11,  // an address or end record with the wrong byte count
  MissingEnd = 12,       // no end-of-file record
  DataAfterEnd = 13,     // text after the end-of-file record
  AddressOverflow = 14,  // bytes would lie past the end of the address space
  // 15 was given to S1 data records, which are data now.
  ElfHeader = 16,            // ELF: a header field is invalid (nOffset: the field)
  ElfProgramTable = 17,      // ELF: the program header table lies outside the file
  ElfSegment = 18,           // ELF: a segment's bytes lie outside the file (nOffset: its header)
  ElfNoLoad = 19,            // ELF: no PT_LOAD segment with file bytes
  NotWhole = 20,             // S-record: neither an end record nor a matching count after the data
  RecordCount = 21,          // S-record: a count record that does not match (nValue: its count,
                             // nExpected: the data records before it)
  NotAnImage = 22,           // text that is neither S-record nor Intel HEX
  ElfSectionTable = 23,      // ELF: the section header table lies outside the file
  ElfSection = 24,           // ELF: an allocated section's bytes lie outside the file
                             // (nOffset: its header)
  ElfHeadersInSegment = 25,  // ELF without section headers: a segment holds the ELF and
                             // program headers, and where its data start after them cannot
                             // be told (nOffset: the segment's header, nValue: its address)
};

[[nodiscard]] std::string_view FaultName(ImageFault eFault);

enum class LineEnd {
  None,  // no line end seen (binary formats, or a one-line text without one)
  Lf,
  CrLf,
  Cr,
  Mixed,
};

struct ImageReadOptions {
  // Larger inputs are refused before anything is read. 16 MiB is the hex
  // text of about 6 MiB of data, more than the flash of any unit.
  std::uint64_t nMaxInputBytes = std::uint64_t{16} << 20;
  // Raw binary: the address of the first byte.
  std::uint64_t nBase = 0;
};

// What a text reader passed over before the first record.
struct TextPreamble {
  bool bByteOrderMark = false;  // a UTF-8 byte-order mark at the start
  std::uint64_t nBlankLines = 0;
  std::uint64_t nCommentLines = 0;      // lines of text that are no record
  std::uint64_t nFirstCommentLine = 0;  // 0: none
  std::uint64_t nFirstRecordLine = 0;   // 0: no record at all
};

// The records of one kind that were read but give no byte to flash.
enum class RecordKind {
  Header,        // S0 (after the first line)
  Count16,       // S5
  Count24,       // S6
  End32,         // S7
  End24,         // S8
  End16,         // S9
  StartSegment,  // Intel HEX 03
  StartLinear,   // Intel HEX 05
};

struct RecordsNotSent {
  RecordKind eKind = RecordKind::Header;
  std::uint64_t nFirstLine = 0;
  std::uint64_t nCount = 0;
  std::uint64_t nValue = 0;  // of the first: its count or start address
};

// The kind of an ELF file, from its header.
struct ElfFacts {
  unsigned nClass = 0;  // 32 or 64
  bool bBigEndian = false;
  unsigned nType = 0;            // e_type: 1 relocatable, 2 executable, 3 shared or PIE, 4 core
  unsigned nMachine = 0;         // e_machine
  bool bInterpreter = false;     // it has a PT_INTERP segment: it needs an OS's loader
  bool bSectionHeaders = false;  // the image came from its sections
};

// A section (or, without section headers, a segment) of an ELF file that
// gave bytes to the image.
struct ImagePiece {
  std::string szName;  // ".text", or "segment 2" without section headers
  std::uint64_t nAddress = 0;
  std::uint64_t nBytes = 0;
};

struct ImageRead {
  ImageFault eFault = ImageFault::None;
  ImageFormat eFormat = ImageFormat::Auto;  // the format that was read
  // Where the fault is: the line (from 1; a CR LF ends one line) and column
  // for text formats, the byte offset for binary formats.
  std::uint64_t nLine = 0;
  std::uint64_t nColumn = 0;
  std::uint64_t nOffset = 0;
  std::uint64_t nValue = 0;     // the fault's figure, where it has one
  std::uint64_t nExpected = 0;  // RecordCount: the data records before the count

  // On success: the image, the number of records (text formats) or segments
  // (ELF) taken, the line ends seen, and the start address if the file has one.
  AddressImage image;
  std::uint64_t nRecords = 0;
  LineEnd eLineEnd = LineEnd::None;
  bool bHasStart = false;
  std::uint64_t nStart = 0;
  // Text formats: what came before the first record, and the records read
  // that give no byte to flash, by kind in the order of the enum.
  TextPreamble preamble;
  std::vector<RecordsNotSent> notSent;
  // S-record: the data records, and the line of the end record (0: none).
  std::uint64_t nDataRecords = 0;
  std::uint64_t nEndLine = 0;
  // ELF: its kind, and the sections (or segments) that gave the bytes.
  ElfFacts elf;
  std::vector<ImagePiece> pieces;

  [[nodiscard]] bool Ok() const { return eFault == ImageFault::None; }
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

// The line of the last S1/S2/S3 record of a text that ReadSRecordImage reads
// whole which gives the byte at nAddress; 0 when none does.
[[nodiscard]] std::uint64_t SRecordLineOf(std::string_view szText, std::uint64_t nAddress);

// Reads `content` as eFormat, or as the format RecogniseFormat finds for Auto.
[[nodiscard]] ImageRead ReadImage(std::span<const std::uint8_t> content,
                                  ImageFormat eFormat = ImageFormat::Auto,
                                  const ImageReadOptions& options = {});

}  // namespace Bootloader::Core
