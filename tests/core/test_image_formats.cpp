/*
 * Checks the firmware image readers against input files that are built in memory as Intel HEX,
 * S-record, ELF or raw bytes. Small builders turn address runs or segments into file content, a
 * reader turns that into an ImageRead, and the tests compare its address runs, record counts and
 * start address, or its fault and the place the fault names. Expected runs are written in
 * ascending address order, whatever order the input has them in. Refused inputs are also expected
 * to leave the image empty in the tests that check it. The last part feeds the same content
 * through several formats and then tries every character at every digit of one long record.
 */
#include "core/ImageFormats.h"

#include "support/SRecordBuilder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

using namespace Bootloader::Core;
using BootloaderTest::SRecordFile;
using BootloaderTest::SRecordFileOptions;
using BootloaderTest::SRecordLine;
using BootloaderTest::SRecordLineWithChecksum;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The span borrows the string's bytes and copies nothing, so the string has to outlive it. A
// temporary string passed straight into a reader call lasts until that call has returned, which is
// long enough.
std::span<const std::uint8_t> AsBytes(const std::string& sz) {
  return {reinterpret_cast<const std::uint8_t*>(sz.data()), sz.size()};
}

// Byte i is the seed plus 7 * i, modulo 256, so neighbouring bytes differ and a shifted or swapped
// piece shows up in a comparison. Pattern(3, 5) is 5, 12, 19. The first byte equals the seed,
// which the ELF header tests rely on when they need data that do or do not start with zero.
Bytes Pattern(std::size_t nLength, std::uint8_t ucSeed) {
  Bytes bytes(nLength);
  for (std::size_t i = 0; i < nLength; ++i) bytes[i] = static_cast<std::uint8_t>(ucSeed + i * 7);
  return bytes;
}

// One Intel HEX record without its line end, with a correct checksum unless
// one is given.
std::string HexRecord(std::uint8_t ucType, std::uint16_t nAddress, const Bytes& data,
                      bool bLower = false, int nChecksum = -1) {
  // The count is cut to one byte, so the data must be at most 255 bytes long for the record to be
  // correct. The address goes high byte first, and its upper 16 bits, if a caller has any, must
  // come from an extended address record.
  Bytes record{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(nAddress >> 8),
               static_cast<std::uint8_t>(nAddress), ucType};
  record.insert(record.end(), data.begin(), data.end());
  unsigned nSum = 0;
  for (const std::uint8_t uc : record) nSum += uc;
  // The checksum makes all bytes of the record add up to 0 modulo 256. For 02 0000 00 11 22 the
  // sum is 0x35 and the checksum 0x100 - 0x35 = 0xCB. A sum with a zero low byte gives 0x100,
  // which the cast turns into 0. Any nChecksum from 0 up replaces the computed one, which is how a
  // bad record is made.
  record.push_back(nChecksum >= 0 ? static_cast<std::uint8_t>(nChecksum)
                                  : static_cast<std::uint8_t>(0x100U - (nSum & 0xFFU)));
  // The letter case applies to the hex digits only, and the checksum is taken over the byte
  // values, so both cases of a record carry the same checksum.
  const char* const szDigits = bLower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string szLine = ":";
  for (const std::uint8_t uc : record) {
    szLine += szDigits[uc >> 4];
    szLine += szDigits[uc & 0x0F];
  }
  return szLine;
}

// With count, address and data all zero only the type 01 adds to the sum, so the record is always
// ":00000001FF".
std::string HexEnd() { return HexRecord(0x01, 0, {}); }

std::string GoodRecord() { return HexRecord(0x00, 0x0000, {0x11, 0x22}); }

// The line end follows every line, the last one included. Tests that need a file without a final
// line end, or with mixed ones, add the strings together themselves.
std::string Joined(const std::vector<std::string>& lines, const std::string& szEnd = "\n") {
  std::string sz;
  for (const std::string& line : lines) sz += line + szEnd;
  return sz;
}

// A whole Intel HEX file holding the runs, 16 bytes a record, with an
// extended linear address record wherever the upper 16 bits change.
std::string HexFileOf(const std::vector<AddressRun>& runs) {
  std::vector<std::string> lines;
  // No address shifted right by 16 can equal this value, so the first data record is always
  // preceded by a 04 record, even when its upper half is 0.
  std::uint64_t nUpper = ~std::uint64_t{0};
  for (const AddressRun& run : runs) {
    for (std::size_t i = 0; i < run.data.size();) {
      const std::uint64_t nAddress = run.nAddress + i;
      if (nAddress >> 16 != nUpper) {
        nUpper = nAddress >> 16;
        // The 04 record holds two bytes of upper address, so only addresses below 4 GiB come out
        // right.
        lines.push_back(HexRecord(
            0x04, 0, {static_cast<std::uint8_t>(nUpper >> 8), static_cast<std::uint8_t>(nUpper)}));
      }
      // A record also stops at a 64 KiB boundary, because its bytes share the one upper half
      // written before it. From 0xFFF8 only 8 bytes are left, so n is 8 there and the next turn of
      // the loop writes a new 04 record.
      const std::size_t nToBoundary = 0x10000 - (nAddress & 0xFFFF);
      const std::size_t n = std::min({std::size_t{16}, run.data.size() - i, nToBoundary});
      lines.push_back(HexRecord(0x00, static_cast<std::uint16_t>(nAddress),
                                Bytes(run.data.begin() + static_cast<std::ptrdiff_t>(i),
                                      run.data.begin() + static_cast<std::ptrdiff_t>(i + n))));
      // The step is what was really written, which may be less than 16. It is at least 1, since i
      // is below the run's size and the distance to the boundary is never 0, so the loop ends.
      i += n;
    }
  }
  lines.push_back(HexEnd());
  return Joined(lines);
}

AddressImage ImageOf(const std::vector<AddressRun>& runs) {
  AddressImage image;
  // The expectation is not a fatal one because the fatal kind returns without a value and can't be
  // used in a function that returns an image.
  for (const AddressRun& run : runs) EXPECT_TRUE(image.Put(run.nAddress, run.data));
  return image;
}

// ---------------------------------------------------------------- ELF files

struct ElfSegment {
  // A segment counts as loadable unless a test says otherwise, so most tests only name the address
  // and the data.
  std::uint32_t nType = 1;  // PT_LOAD
  std::uint64_t nPaddr = 0;
  std::uint64_t nVaddr = 0;
  Bytes data;
  std::uint64_t nExtraMem = 0;  // p_memsz beyond the file bytes
};

// The two switches are independent and together give four file layouts. BuildElf writes them into
// the identification bytes and also follows them for field widths, offsets and byte order.
struct ElfShape {
  bool b64 = false;
  bool bBig = false;
};

// Writes into bytes that must already exist: the vector is not grown and the index is not checked.
// Tests also use it to overwrite single fields of a finished file.
void Store(Bytes& file, std::size_t nAt, std::uint64_t nValue, std::size_t nBytes, bool bBig) {
  for (std::size_t i = 0; i < nBytes; ++i) {
    // The value 0x1234 in two bytes is stored as 12 34 when bBig is set (shifts 8, then 0) and as
    // 34 12 otherwise (shifts 0, then 8). Higher bits that don't fit in nBytes are dropped.
    const std::size_t nShift = 8 * (bBig ? nBytes - 1 - i : i);
    file[nAt + i] = static_cast<std::uint8_t>(nValue >> nShift);
  }
}

// The file header, the program header table right after it, then the
// segments' bytes in order.
Bytes BuildElf(ElfShape shape, const std::vector<ElfSegment>& segments, std::uint64_t nEntry = 0) {
  // The sizes of the file header and of one program header differ by class, and so does the width
  // of addresses, offsets and sizes. The field positions below are all derived from these three
  // numbers.
  const std::size_t nHeader = shape.b64 ? 64 : 52;
  const std::size_t nPh = shape.b64 ? 56 : 32;
  const std::size_t nWord = shape.b64 ? 8 : 4;
  std::size_t nSize = nHeader + nPh * segments.size();
  for (const ElfSegment& s : segments) nSize += s.data.size();
  // The file gets its full size up front, filled with zeros. Fields that are not written below
  // therefore read as 0, such as the machine, the section header offset and count, and the
  // segments' flags and alignment.
  Bytes file(nSize, 0);
  const bool bBig = shape.bBig;
  file[0] = 0x7F;
  file[1] = 'E';
  file[2] = 'L';
  file[3] = 'F';
  // The class (1 for 32 bits, 2 for 64) and the byte order (1 for little endian, 2 for big) are
  // single bytes, so a reader can take them before it knows how to read any wider field.
  file[4] = shape.b64 ? 2 : 1;
  file[5] = bBig ? 2 : 1;
  file[6] = 1;
  Store(file, 16, 2, 2, bBig);  // ET_EXEC
  Store(file, 20, 1, 4, bBig);
  Store(file, 24, nEntry, nWord, bBig);
  // The entry point is one word wide, so the table offset follows it at 28 in a 32-bit file and at
  // 32 in a 64-bit one.
  Store(file, 24 + nWord, nHeader, nWord, bBig);  // e_phoff
  // These three are the size of the file header, the size of one program header and the number of
  // program headers, two bytes each and next to one another.
  Store(file, shape.b64 ? 52 : 40, nHeader, 2, bBig);
  Store(file, shape.b64 ? 54 : 42, nPh, 2, bBig);
  Store(file, shape.b64 ? 56 : 44, segments.size(), 2, bBig);
  // The first segment's data start right after the table. With two segments of 16 bytes in a
  // 32-bit file that is 52 + 2 * 32 = 116, and the second one's start at 132.
  std::size_t nData = nHeader + nPh * segments.size();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const ElfSegment& s = segments[i];
    const std::size_t nAt = nHeader + i * nPh;
    Store(file, nAt, s.nType, 4, bBig);
    const std::size_t nFields = shape.b64 ? nAt + 8 : nAt + 4;  // p_offset on
    Store(file, nFields, nData, nWord, bBig);
    Store(file, nFields + nWord, s.nVaddr, nWord, bBig);
    Store(file, nFields + 2 * nWord, s.nPaddr, nWord, bBig);
    Store(file, nFields + 3 * nWord, s.data.size(), nWord, bBig);
    // The size in memory is the size in the file plus the extra part, so a segment with no data
    // and some extra memory describes zero-filled RAM with nothing stored for it.
    Store(file, nFields + 4 * nWord, s.data.size() + s.nExtraMem, nWord, bBig);
    std::copy(s.data.begin(), s.data.end(), file.begin() + static_cast<std::ptrdiff_t>(nData));
    nData += s.data.size();
  }
  return file;
}

// ------------------------------------------------------------ recognition

TEST(ImageFormats, RecognisedFromTheContent) {
  // Strings holding a zero byte are given an explicit length, since the plain conversion would
  // stop at the zero. The ELF magic is written as two literals because the E after \x7F would
  // otherwise be read as another digit of the escape.
  const struct {
    std::string szContent;
    ImageFormat eFormat;
  } cases[] = {
      {std::string("\x7F"
                   "ELF\x01\x01",
                   6),
       ImageFormat::Elf},
      {":00000001FF\n", ImageFormat::IntelHex},
      {"\r\n\n:00000001FF", ImageFormat::IntelHex},
      {"S00600004844521B\n", ImageFormat::SRecord},  // whatever the file is called
      {"\nS9030000FC", ImageFormat::SRecord},
      {"s00600004844521b\n", ImageFormat::SRecord},
      // A byte-order mark and comment lines, UTF-8 ones too, before the first record.
      {"\xEF\xBB\xBFS00600004844521B\n", ImageFormat::SRecord},
      {"# built 2024 \xC2\xA9 by make\r\n\t; map: app.map\n:00000001FF\n", ImageFormat::IntelHex},
      {"release notes\nS9030000FC\n", ImageFormat::SRecord},
      // Text without a record is no image, whatever it is called.
      {"SX", ImageFormat::Text},
      {"S", ImageFormat::Text},
      {" :00000001FF", ImageFormat::Text},
      {"hello\r\nworld\n\x1A", ImageFormat::Text},
      {"\n\n", ImageFormat::Text},
      // Not text: raw binary.
      {std::string("\x7F"
                   "EL",
                   3),
       ImageFormat::Binary},
      {"", ImageFormat::Binary},
      {std::string("\0\x10\x20", 3), ImageFormat::Binary},
      {"note\x01\n:00000001FF\n", ImageFormat::Binary},
      {"\xFF\xFF\x20\x00", ImageFormat::Binary},
      {"caf\xE9\n:00000001FF\n", ImageFormat::Binary},  // Latin-1, no UTF-8
      {"a\x1A\nS9030000FC", ImageFormat::Binary},       // Ctrl-Z only as the last byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RecogniseFormat(AsBytes(c.szContent)), c.eFormat) << c.szContent;
  }
}

// The text is a valid Intel HEX end record. Forced to Binary, its 12 characters become the data at
// 0x40 to 0x4B; read without a forced format, the same bytes are recognised as Intel HEX.
TEST(ImageFormats, AForcedFormatOverridesTheContent) {
  const std::string szText = ":00000001FF\n";
  const ImageRead read = ReadImage(AsBytes(szText), ImageFormat::Binary, {.nBase = 0x40});
  ASSERT_TRUE(read.Ok());
  EXPECT_EQ(read.eFormat, ImageFormat::Binary);
  EXPECT_EQ(read.image.Runs(),
            (std::vector<AddressRun>{{0x40, Bytes(szText.begin(), szText.end())}}));
  EXPECT_EQ(ReadImage(AsBytes(szText)).eFormat, ImageFormat::IntelHex);
}

// ---------------------------------------------------------------- Intel HEX

// Every record type, in every line-end style and letter case.
std::vector<std::string> AllTypesRecords(bool bLower) {
  return {HexRecord(0x04, 0, {0x08, 0x00}, bLower),  // base 0x08000000
          HexRecord(0x00, 0x0000, Pattern(16, 1), bLower),
          HexRecord(0x00, 0x0010, Pattern(16, 17), bLower),
          HexRecord(0x02, 0, {0x10, 0x00}, bLower),  // base 0x10000
          HexRecord(0x00, 0x0004, {0xAB, 0xCD}, bLower),
          HexRecord(0x05, 0, {0x08, 0x00, 0x01, 0x01}, bLower),
          HexRecord(0x01, 0, {}, bLower)};
}

// The line end that goes into the text stands next to the value the reader should report for it.
struct HexStyle {
  std::string szEnd;
  bool bLower;
  LineEnd eLineEnd;
};

class IntelHexStyles : public testing::TestWithParam<HexStyle> {};

// The first two data records touch, 0x08000000 to 0x0800000F and 0x08000010 to 0x0800001F, so they
// are expected as one run of 32 bytes.
TEST_P(IntelHexStyles, EveryRecordTypeRead) {
  const HexStyle& style = GetParam();
  const ImageRead read = ReadIntelHex(Joined(AllTypesRecords(style.bLower), style.szEnd));
  ASSERT_TRUE(read.Ok()) << FaultName(read.eFault) << " line " << read.nLine;
  Bytes first = Pattern(16, 1);
  const Bytes second = Pattern(16, 17);
  first.insert(first.end(), second.begin(), second.end());
  // The 02 record replaces the 04 base: 0x1000 * 16 = 0x10000, so the record at offset 4 lands at
  // 0x10004. That run comes first although it was read later, because runs are sorted by address.
  EXPECT_EQ(read.image.Runs(),
            (std::vector<AddressRun>{{0x10004, {0xAB, 0xCD}}, {0x08000000, first}}));
  // Address, start and end records count as well as the three data records.
  EXPECT_EQ(read.nRecords, 7U);
  EXPECT_EQ(read.eLineEnd, style.eLineEnd);
  EXPECT_TRUE(read.bHasStart);
  EXPECT_EQ(read.nStart, 0x08000101U);
  EXPECT_TRUE(read.image.Overlaps().empty());
}

INSTANTIATE_TEST_SUITE_P(
    LineEndsAndCase, IntelHexStyles,
    testing::Values(HexStyle{"\n", false, LineEnd::Lf}, HexStyle{"\r\n", false, LineEnd::CrLf},
                    HexStyle{"\r", false, LineEnd::Cr}, HexStyle{"\n", true, LineEnd::Lf},
                    HexStyle{"\r\n", true, LineEnd::CrLf}, HexStyle{"\r", true, LineEnd::Cr}));

// A 03 record gives a segment and an offset, 0x1234 and 0x0010, and the start address is 0x1234 *
// 16 + 0x10 = 0x12350. The empty line between the records is skipped and does not count as a
// record. One CR LF and two LF ends make the style Mixed.
TEST(IntelHex, StartSegmentAddressMixedLineEndsAndNoFinalLineEnd) {
  const std::string szText = HexRecord(0x00, 0x0100, {1, 2}) + "\r\n" +
                             HexRecord(0x03, 0, {0x12, 0x34, 0x00, 0x10}) + "\n\n" + HexEnd();
  const ImageRead read = ReadIntelHex(szText);
  ASSERT_TRUE(read.Ok()) << FaultName(read.eFault);
  EXPECT_EQ(read.nStart, 0x12350U);
  EXPECT_EQ(read.eLineEnd, LineEnd::Mixed);
  EXPECT_EQ(read.nRecords, 3U);
}

TEST(IntelHex, LeadingCommentsBlankLinesAndAByteOrderMarkAreKept) {
  const std::string szText =
      "\xEF\xBB\xBF" + Joined({"; made by a tool", "", "map: x", GoodRecord(), "", HexEnd()});
  const ImageRead read = ReadIntelHex(szText);
  ASSERT_TRUE(read.Ok()) << FaultName(read.eFault) << " line " << read.nLine;
  EXPECT_TRUE(read.preamble.bByteOrderMark);
  EXPECT_EQ(read.preamble.nCommentLines, 2U);
  EXPECT_EQ(read.preamble.nFirstCommentLine, 1U);
  EXPECT_EQ(read.preamble.nBlankLines, 1U);
  EXPECT_EQ(read.preamble.nFirstRecordLine, 4U);
  EXPECT_EQ(read.image.Runs(), (std::vector<AddressRun>{{0, {0x11, 0x22}}}));
}

// Data bytes past the end of a 64 KiB segment go on at its start (record 02,
// or no extended record at all), past 4 GiB at address 0 (record 04).
TEST(IntelHex, DataWrapAsTheFormatSays) {
  const Bytes data = Pattern(16, 1);
  // Returns the tail of the data from index nFrom. Each 16-byte record starts at offset 0xFFF8, so
  // 8 bytes (head) fit before the boundary and from(8) is the part that wraps or runs on.
  const auto from = [&](std::size_t nFrom) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(nFrom), data.end());
  };
  const Bytes head(data.begin(), data.begin() + 8);
  const struct {
    const char* szName;
    std::string szText;
    std::vector<AddressRun> runs;
  } cases[] = {
      {"Segment",
       Joined({HexRecord(0x02, 0, {0x12, 0x34}), HexRecord(0x00, 0xFFF8, data), HexEnd()}),
       {{0x12340, from(8)}, {0x12340 + 0xFFF8, head}}},
      {"NoExtendedRecord",
       Joined({HexRecord(0x00, 0xFFF8, data), HexEnd()}),
       {{0, from(8)}, {0xFFF8, head}}},
      {"Linear",
       Joined({HexRecord(0x04, 0, {0xFF, 0xFF}), HexRecord(0x00, 0xFFF8, data), HexEnd()}),
       {{0, from(8)}, {0xFFFFFFF8, head}}},
      // Under a 04 record a 64 KiB boundary is no boundary.
      {"LinearRunsOn",
       Joined({HexRecord(0x04, 0, {0x08, 0x00}), HexRecord(0x00, 0xFFF8, data), HexEnd()}),
       {{0x0800FFF8, data}}},
  };
  // In the Segment case the base is 0x12340. The first 8 bytes lie at 0x22338 and the rest go back
  // to 0x12340, not on to 0x22340. In the Linear case the first address is 0xFFFFFFF8 and the rest
  // start at 0.
  for (const auto& c : cases) {
    const ImageRead read = ReadIntelHex(c.szText);
    ASSERT_TRUE(read.Ok()) << c.szName << ": " << FaultName(read.eFault);
    EXPECT_EQ(read.image.Runs(), c.runs) << c.szName;
  }
}

TEST(IntelHex, OverlappingRecordsLaterBytesWinAndTheLineIsNamed) {
  const ImageRead read = ReadIntelHex(Joined(
      {HexRecord(0x00, 0x0000, {1, 2, 3, 4}), HexRecord(0x00, 0x0002, {9, 9, 9}), HexEnd()}));
  ASSERT_TRUE(read.Ok());
  EXPECT_EQ(read.image.Runs(), (std::vector<AddressRun>{{0, {1, 2, 9, 9, 9}}}));
  EXPECT_EQ(read.image.Overlaps(), (std::vector<AddressOverlap>{{2, 2, 2}}));
}

// Lines and columns count from 1, with the colon in column 1. Column 0 means that the fault is
// about the whole line and not one character. The name becomes part of the test's name, so it must
// be unique and made of letters, digits and underscores.
struct HexFault {
  const char* szName;
  std::string szText;
  ImageFault eFault;
  std::uint64_t nLine;
  std::uint64_t nColumn;
};

class IntelHexFaults : public testing::TestWithParam<HexFault> {};

// A fault must leave no partial image behind, even when good records came before the bad line;
// otherwise a caller could go on with half a file.
TEST_P(IntelHexFaults, NamedWithTheLine) {
  const HexFault& c = GetParam();
  const ImageRead read = ReadIntelHex(c.szText);
  EXPECT_EQ(read.eFault, c.eFault) << FaultName(read.eFault);
  EXPECT_EQ(read.nLine, c.nLine);
  EXPECT_EQ(read.nColumn, c.nColumn);
  EXPECT_TRUE(read.image.Empty());
  EXPECT_EQ(read.eFormat, ImageFormat::IntelHex);
}

// The text is ":020000001122CB". Several cases below are this record with one thing changed, such
// as the G in place of its third data digit, which stands in column 12.
const std::string kGood = HexRecord(0x00, 0x0000, {0x11, 0x22});  // a good first line

INSTANTIATE_TEST_SUITE_P(
    Cases, IntelHexFaults,
    testing::Values(
        HexFault{"NonHex", Joined({kGood, ":0200000011G2CB", HexEnd()}), ImageFault::NonHex, 2, 12},
        HexFault{"Blank", Joined({kGood, ":02000000 1122CB"}), ImageFault::NonHex, 2, 10},
        HexFault{"OddDigits", Joined({kGood, ":0200000011220", HexEnd()}, "\r\n"),
                 ImageFault::OddDigits, 2, 0},
        HexFault{"TooShortForARecord", Joined({":00000001", HexEnd()}), ImageFault::Truncated, 1,
                 0},
        HexFault{"Truncated", Joined({kGood, ":1000000011223344", HexEnd()}, "\r"),
                 ImageFault::Truncated, 2, 0},
        HexFault{"CountTooSmall", Joined({":0100000011223300", HexEnd()}),
                 ImageFault::CountMismatch, 1, 0},
        HexFault{"Checksum", Joined({kGood, HexRecord(0x00, 0x10, {1, 2}, false, 0x00), HexEnd()}),
                 ImageFault::BadChecksum, 2, 0},
        HexFault{"UnknownType", Joined({kGood, HexRecord(0x06, 0, {}), HexEnd()}),
                 ImageFault::UnknownType, 2, 0},
        HexFault{"LinearAddressLength", Joined({HexRecord(0x04, 0, {8}), HexEnd()}),
                 ImageFault::BadRecordLength, 1, 0},
        HexFault{"StartLength", Joined({kGood, HexRecord(0x05, 0, {0, 1}), HexEnd()}),
                 ImageFault::BadRecordLength, 2, 0},
        HexFault{"EndWithData", Joined({kGood, HexRecord(0x01, 0, {0})}),
                 ImageFault::BadRecordLength, 2, 0},
        HexFault{"NoRecordMark", Joined({kGood, "0200000011 22CB", HexEnd()}),
                 ImageFault::NotARecord, 2, 1},
        HexFault{"CommentAfterTheFirstRecord", Joined({kGood, "; note", HexEnd()}),
                 ImageFault::NotARecord, 2, 1},
        HexFault{"OnlyComments", Joined({"; note", "; more"}), ImageFault::MissingEnd, 3, 0},
        HexFault{"MissingEnd", Joined({kGood, kGood}), ImageFault::MissingEnd, 3, 0},
        HexFault{"Empty", "", ImageFault::MissingEnd, 1, 0},
        HexFault{"DataAfterEnd", Joined({kGood, HexEnd(), "", kGood}), ImageFault::DataAfterEnd, 4,
                 1},
        HexFault{"TextAfterEnd", Joined({kGood, HexEnd()}) + "\x1A", ImageFault::DataAfterEnd, 3,
                 1},
        HexFault{"OnlyTheEnd", Joined({HexEnd()}), ImageFault::NoData, 1, 0},
        HexFault{"LongLine", Joined({kGood, ":" + std::string(100 * 1024, '0'), HexEnd()}),
                 ImageFault::LineTooLong, 2, 0}),
    [](const testing::TestParamInfo<HexFault>& info) { return info.param.szName; });

// Each input is a little over or exactly 20 MiB and starts like a different format, so the limit
// is checked whichever reader is chosen. The content past the first characters is not valid in
// these formats, yet the size is the fault to be reported.
TEST(ImageFormats, AnInputOverTheLimitIsRefusedNamingItsSize) {
  const std::string szBig(20 * 1024 * 1024, '0');
  const std::string szHex = ":" + szBig;
  const std::string szSRecord = "S1" + szBig;
  const std::string szElf =
      "\x7F"
      "ELF" +
      szBig;
  // Pointers keep the loop from copying the 20 MiB strings.
  for (const std::string* pContent : {&szHex, &szSRecord, &szElf, &szBig}) {
    const ImageRead read = ReadImage(AsBytes(*pContent));
    EXPECT_EQ(read.eFault, ImageFault::TooLarge) << FormatName(read.eFormat);
    EXPECT_EQ(read.nValue, pContent->size());
    // For this fault nOffset carries the limit and nValue the size of the input; neither is a
    // position in the file.
    EXPECT_EQ(read.nOffset, ImageReadOptions{}.nMaxInputBytes);
  }
}

// --------------------------------------------------------------- raw binary

TEST(Binary, TheBytesAtTheBase) {
  const Bytes content = Pattern(100, 3);
  const struct {
    std::uint64_t nBase;
    std::uint64_t nLimit;
    ImageFault eFault;
  } cases[] = {
      {0, 100, ImageFault::None},
      {0x08004000, 1 << 20, ImageFault::None},
      {0, 99, ImageFault::TooLarge},
      {UINT64_MAX - 99, 1 << 20, ImageFault::AddressOverflow},  // the end must be an address
      {UINT64_MAX - 100, 1 << 20, ImageFault::None},
  };
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99. The address one
  // past the last byte must fit in 64 bits too. At UINT64_MAX - 99 the last byte would still have
  // an address but the end would be 2^64, so it is refused, while one address lower it is
  // accepted.
  for (const auto& c : cases) {
    const ImageRead read = ReadBinary(content, {.nMaxInputBytes = c.nLimit, .nBase = c.nBase});
    EXPECT_EQ(read.eFault, c.eFault) << c.nBase;
    if (read.Ok()) {
      EXPECT_EQ(read.image.Runs(), (std::vector<AddressRun>{{c.nBase, content}}));
    } else {
      EXPECT_TRUE(read.image.Empty());
    }
  }
  // The refused size is reported, not the limit of 10. An empty input is a fault of its own, since
  // it holds nothing to load.
  EXPECT_EQ(ReadBinary(Bytes(100), {.nMaxInputBytes = 10}).nValue, 100U);
  EXPECT_EQ(ReadBinary({}).eFault, ImageFault::NoData);
}

// ---------------------------------------------------------------------- ELF

class ElfShapes : public testing::TestWithParam<ElfShape> {};

// Four segments go in and two come out. The note has the wrong type, and the third segment has
// memory but no file bytes. The last one is placed by its physical address 0x08000100, not by its
// RAM address 0x20000040, and its 32 extra bytes of memory add nothing to the run.
TEST_P(ElfShapes, LoadSegmentsWithFileBytesByPhysicalAddress) {
  const std::vector<ElfSegment> segments = {
      {.nPaddr = 0x08000000, .nVaddr = 0x08000000, .data = Pattern(40, 1)},
      {.nType = 4, .nPaddr = 0x500, .data = Pattern(8, 2)},                       // PT_NOTE
      {.nPaddr = 0x20000000, .nVaddr = 0x20000000, .data = {}, .nExtraMem = 64},  // .bss alone
      // .data: linked to RAM, stored in flash after the code.
      {.nPaddr = 0x08000100, .nVaddr = 0x20000040, .data = Pattern(12, 3), .nExtraMem = 32},
  };
  const ImageRead read = ReadElf(BuildElf(GetParam(), segments, 0x08000009));
  ASSERT_TRUE(read.Ok()) << FaultName(read.eFault) << " at " << read.nOffset;
  EXPECT_EQ(read.image.Runs(),
            (std::vector<AddressRun>{{0x08000000, Pattern(40, 1)}, {0x08000100, Pattern(12, 3)}}));
  // Only the segments that gave bytes are counted. The start address is expected exactly as
  // stored, with its lowest bit still set.
  EXPECT_EQ(read.nRecords, 2U);
  EXPECT_TRUE(read.bHasStart);
  EXPECT_EQ(read.nStart, 0x08000009U);
  EXPECT_EQ(read.eFormat, ImageFormat::Elf);
}

// Each case starts from the same good file and changes one field or cuts the end off, so the
// expected fault can come from that change alone. The expected offset is that of the bad field, of
// the table, of the segment's program header, or of the end of a file that is too short.
TEST_P(ElfShapes, BadFilesNamedWithTheOffset) {
  const ElfShape shape = GetParam();
  const std::size_t nHeader = shape.b64 ? 64 : 52;
  const std::size_t nPh = shape.b64 ? 56 : 32;
  const std::size_t nWord = shape.b64 ? 8 : 4;
  const bool bBig = shape.bBig;
  const std::vector<ElfSegment> two = {{.nPaddr = 0x1000, .data = Pattern(16, 1)},
                                       {.nPaddr = 0x2000, .data = Pattern(16, 2)}};
  const Bytes good = BuildElf(shape, two);
  // Position of the program header count. The size of one entry is the two-byte field right before
  // it, which is why nPhNumAt - 2 is used below.
  const std::size_t nPhNumAt = shape.b64 ? 56 : 44;
  // The second program header starts at 52 + 32 = 84 or 64 + 56 = 120. Its file offset field is 4
  // bytes in for the 32-bit class and 8 for the 64-bit one, where the flags stand between type and
  // offset.
  const std::size_t nSecondPh = nHeader + nPh;
  const std::size_t nSecondOffsetAt = nSecondPh + (shape.b64 ? 8 : 4);
  const struct {
    const char* szName;
    Bytes file;
    ImageFault eFault;
    std::uint64_t nOffset;
  } cases[] = {
      {"magic",
       [&] {
         Bytes f = good;
         f[1] = 'e';
         return f;
       }(),
       ImageFault::ElfHeader, 1},
      {"class",
       [&] {
         // Only 1 and 2 are classes, so the reader can't know the width of the later fields and
         // must stop at this byte.
         Bytes f = good;
         f[4] = 3;
         return f;
       }(),
       ImageFault::ElfHeader, 4},
      {"byte order",
       [&] {
         Bytes f = good;
         f[5] = 0;
         return f;
       }(),
       ImageFault::ElfHeader, 5},
      {"version",
       [&] {
         Bytes f = good;
         f[6] = 2;
         return f;
       }(),
       ImageFault::ElfHeader, 6},
      {"short ident", Bytes(good.begin(), good.begin() + 5), ImageFault::ElfHeader, 5},
      {"short header", Bytes(good.begin(), good.begin() + 40), ImageFault::ElfHeader, 40},
      {"table past the end",
       Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(nHeader + nPh + 3)),
       ImageFault::ElfProgramTable, nHeader},
      {"table offset huge",
       [&] {
         Bytes f = good;
         // An offset this close to 2^32 catches a sum that wraps. In 32 bits 0xFFFFFFFB plus the
         // 64 bytes of two entries is 0x3B, or 59, which would seem to lie inside the 148-byte
         // file.
         Store(f, 24 + nWord, UINT32_MAX - 4, nWord, bBig);
         return f;
       }(),
       ImageFault::ElfProgramTable, UINT32_MAX - 4},
      {"entry size small",
       [&] {
         Bytes f = good;
         // One byte less than a program header needs. The entries would overlap, and the last
         // field of each would be cut short.
         Store(f, nPhNumAt - 2, nPh - 1, 2, bBig);
         return f;
       }(),
       ImageFault::ElfHeader, nPhNumAt - 2},
      {"segment past the end", Bytes(good.begin(), good.end() - 1), ImageFault::ElfSegment,
       nSecondPh},
      {"segment offset huge",
       [&] {
         Bytes f = good;
         // Again chosen for the sum: 0xFFFFFFFF plus the 16 bytes of data is 15 in 32 bits, which
         // looks like a valid end.
         Store(f, nSecondOffsetAt, UINT32_MAX, nWord, bBig);
         return f;
       }(),
       ImageFault::ElfSegment, nSecondPh},
      {"file bytes over memory",
       [&] {
         Bytes f = good;
         // Four words after the file offset stands the size in memory. Set to 15, it is smaller
         // than the 16 bytes that the file holds for the segment.
         Store(f, nSecondOffsetAt + 4 * nWord, 15, nWord, bBig);
         return f;
       }(),
       ImageFault::ElfSegment, nSecondPh},
      {"no program headers",
       [&] {
         Bytes f = good;
         // The table's bytes are still there, but the header says there are none, so the fault
         // points at the count field.
         Store(f, nPhNumAt, 0, 2, bBig);
         return f;
       }(),
       ImageFault::ElfNoLoad, nPhNumAt},
      {"no loadable segment",
       BuildElf(shape, {{.nType = 4, .data = Pattern(4, 1)}, {.data = {}, .nExtraMem = 8}}),
       ImageFault::ElfNoLoad, nHeader},
  };
  // The checks don't stop at the first failure, and the case name is in the message, so one run
  // shows every case that is off.
  for (const auto& c : cases) {
    const ImageRead read = ReadElf(c.file);
    EXPECT_EQ(read.eFault, c.eFault) << c.szName << ": " << FaultName(read.eFault);
    EXPECT_EQ(read.nOffset, c.nOffset) << c.szName;
    EXPECT_TRUE(read.image.Empty()) << c.szName;
  }
}

// Only four addresses are left from UINT64_MAX - 3 on, too few for 8 bytes. Such an address needs
// the 64-bit class. The offset 64 is that of the first program header, which follows the file
// header directly.
TEST(Elf, APhysicalAddressAtTheTopOfTheSpaceIsRefused) {
  const Bytes file = BuildElf({.b64 = true}, {{.nPaddr = UINT64_MAX - 3, .data = Pattern(8, 1)}});
  const ImageRead read = ReadElf(file);
  EXPECT_EQ(read.eFault, ImageFault::AddressOverflow);
  EXPECT_EQ(read.nOffset, 64U);
}

// The first segment made to start at the file's start, holding the ELF and
// program headers before its data, as GNU ld lays out flash that does not
// begin on a page.
Bytes WithHeadersInFirstSegment(ElfShape shape, const std::vector<ElfSegment>& segments) {
  // The data bytes stay where BuildElf put them, and only the first program header is rewritten.
  // There must be at least one segment, and its two addresses must not be below nHeaders, or the
  // subtractions wrap.
  Bytes file = BuildElf(shape, segments);
  const std::size_t nHeader = shape.b64 ? 64 : 52;
  const std::size_t nPh = shape.b64 ? 56 : 32;
  const std::size_t nWord = shape.b64 ? 8 : 4;
  const std::size_t nHeaders = nHeader + nPh * segments.size();
  const std::size_t nFields = nHeader + (shape.b64 ? 8 : 4);
  // Moving the file offset back to 0 and both addresses down by the same nHeaders keeps every data
  // byte at its old address. With one segment in a 64-bit file nHeaders is 120, so a physical
  // address of 0x08000200 becomes 0x08000188 and 40 bytes become 160.
  Store(file, nFields, 0, nWord, shape.bBig);
  Store(file, nFields + nWord, segments[0].nVaddr - nHeaders, nWord, shape.bBig);
  Store(file, nFields + 2 * nWord, segments[0].nPaddr - nHeaders, nWord, shape.bBig);
  Store(file, nFields + 3 * nWord, nHeaders + segments[0].data.size(), nWord, shape.bBig);
  // Both sizes are set to the same value, so extra memory given for the first segment is lost
  // here.
  Store(file, nFields + 4 * nWord, nHeaders + segments[0].data.size(), nWord, shape.bBig);
  return file;
}

TEST_P(ElfShapes, HeadersAtASegmentsStartAreNoFlashContents) {
  const ElfShape shape = GetParam();
  // The data start with 1, so the reader can tell where the headers end and gives the run at
  // 0x08000200 without them.
  const ImageRead read = ReadElf(WithHeadersInFirstSegment(
      shape, {{.nPaddr = 0x08000200, .nVaddr = 0x08000200, .data = Pattern(40, 1)}}));
  ASSERT_TRUE(read.Ok()) << FaultName(read.eFault);
  EXPECT_EQ(read.image.Runs(), (std::vector<AddressRun>{{0x08000200, Pattern(40, 1)}}));
  // Data that start with a zero byte cannot be told from ld's padding.
  const ImageRead padded = ReadElf(WithHeadersInFirstSegment(
      shape, {{.nPaddr = 0x08000200, .nVaddr = 0x08000200, .data = Pattern(40, 0)}}));
  // With a seed of 0 the first data byte is zero and the boundary is uncertain, so the file is
  // refused and nothing is guessed. The fault names the first program header and, in nValue, the
  // segment's own address, 0x08000188 for 64 bits and 0x080001AC for 32.
  EXPECT_EQ(padded.eFault, ImageFault::ElfHeadersInSegment);
  EXPECT_EQ(padded.nOffset, shape.b64 ? 64U : 52U);
  EXPECT_EQ(padded.nValue, 0x08000200U - (shape.b64 ? 64U + 56U : 52U + 32U));
}

TEST_P(ElfShapes, TheKindOfFileIsKept) {
  const ElfShape shape = GetParam();
  // Type 3 is the segment that names the program interpreter. It is not loaded, but its presence
  // must be reported.
  Bytes file = BuildElf(
      shape, {{.nType = 3, .data = {'/', 'l', 'd', 0}}, {.nPaddr = 0x1000, .data = Pattern(8, 1)}});
  // Overwrites the type that BuildElf set to 2 and the machine it left at 0. Both go through
  // Store, so they follow the byte order of the shape.
  Store(file, 16, 3, 2, shape.bBig);   // ET_DYN
  Store(file, 18, 62, 2, shape.bBig);  // x86-64
  const ImageRead read = ReadElf(file);
  ASSERT_TRUE(read.Ok()) << FaultName(read.eFault);
  EXPECT_EQ(read.elf.nClass, shape.b64 ? 64U : 32U);
  EXPECT_EQ(read.elf.bBigEndian, shape.bBig);
  EXPECT_EQ(read.elf.nType, 3U);
  EXPECT_EQ(read.elf.nMachine, 62U);
  EXPECT_TRUE(read.elf.bInterpreter);
  EXPECT_FALSE(read.elf.bSectionHeaders);
  ASSERT_EQ(read.pieces.size(), 1U);
  // The number is the segment's place in the program header table, counted from 0. The interpreter
  // is segment 0, so the only loaded piece is segment 1.
  EXPECT_EQ(read.pieces[0].szName, "segment 1");
  EXPECT_EQ(read.pieces[0].nAddress, 0x1000U);
}

INSTANTIATE_TEST_SUITE_P(ClassesAndByteOrders, ElfShapes,
                         testing::Values(ElfShape{false, false}, ElfShape{false, true},
                                         ElfShape{true, false}, ElfShape{true, true}),
                         [](const testing::TestParamInfo<ElfShape>& info) {
                           // Gives the names Elf32Little, Elf32Big, Elf64Little and Elf64Big, so a
                           // failure shows the layout at once. Each shape must get a different
                           // name.
                           return std::string(info.param.b64 ? "Elf64" : "Elf32") +
                                  (info.param.bBig ? "Big" : "Little");
                         });

// ----------------------------------------------------------------- S-record

TEST(SRecordImage, DataRecordsAtTheirAddresses) {
  // An S1 record has only 16 bits of address, so that type gets an origin of 0x1234 and the others
  // 0x123400. No end record is written by SRecordFile here, because more records are added after
  // its text and data after an end record would be a fault.
  for (const char cType : {'1', '2', '3'}) {
    for (const char* szEnd : {"\n", "\r\n", "\r"}) {
      SRecordFileOptions options;
      options.cDataType = cType;
      options.nOrigin = cType == '1' ? 0x1234 : 0x123400;
      options.nBytesPerLine = 20;
      options.szLineEnd = szEnd;
      options.bTermination = false;
      const Bytes data = Pattern(70, 5);
      // S1, S2 and S3 records mixed, as srec_cat writes them.
      const std::string szFar = SRecordLine('3', 0x08000000, {1, 2, 3}) + szEnd +
                                SRecordLine('1', 0x10, {4}) + szEnd +
                                SRecordLine('7', 0x08000000, {}) + szEnd;
      const ImageRead read = ReadSRecordImage(SRecordFile(data, options) + szFar);
      ASSERT_TRUE(read.Ok()) << cType << FaultName(read.eFault) << " line " << read.nLine;
      EXPECT_EQ(
          read.image.Runs(),
          (std::vector<AddressRun>{{0x10, {4}}, {options.nOrigin, data}, {0x08000000, {1, 2, 3}}}));
      EXPECT_EQ(read.nDataRecords, 6U);
      EXPECT_EQ(read.nEndLine, 8U);
      EXPECT_EQ(read.nStart, 0x08000000U);
      EXPECT_EQ(read.eLineEnd, std::string(szEnd) == "\n"     ? LineEnd::Lf
                               : std::string(szEnd) == "\r\n" ? LineEnd::CrLf
                                                              : LineEnd::Cr);
    }
  }
}

// Whole: an end record last, or a count that matches after the last data.
TEST(SRecordImage, AWholeFileEndsWithAnEndRecordOrAMatchingCount) {
  // The count in an S5 or S6 record covers data records only, so the header is left out: header,
  // data, data and a count of 2 is whole. A file cut off cleanly after a data line has no bad
  // line, so NotWhole is named one line past the last.
  const std::string szHeader = SRecordLine('0', 0, {'h'});
  const std::string szData = SRecordLine('2', 0x100, {1, 2, 3, 4});
  const struct {
    const char* szName;
    std::string szText;
    ImageFault eFault;
    std::uint64_t nLine;
  } cases[] = {
      {"EndRecord", Joined({szHeader, szData, SRecordLine('8', 0x100, {})}), ImageFault::None, 0},
      {"Count", Joined({szHeader, szData, szData, SRecordLine('5', 2, {})}), ImageFault::None, 0},
      {"CountAndEnd",
       Joined({szHeader, szData, SRecordLine('5', 1, {}), SRecordLine('9', 0, {}), ""}),
       ImageFault::None, 0},
      {"TwentyFourBitCount", Joined({szData, SRecordLine('6', 1, {})}), ImageFault::None, 0},
      {"CutAtALine", Joined({szHeader, szData, szData}), ImageFault::NotWhole, 4},
      {"DataAfterTheCount", Joined({szData, SRecordLine('5', 1, {}), szData}), ImageFault::NotWhole,
       4},
      {"CountMismatch",
       Joined({szHeader, szData, SRecordLine('5', 2, {}), SRecordLine('9', 0, {})}),
       ImageFault::RecordCount, 3},
      {"DataAfterTheEnd", Joined({szHeader, szData, SRecordLine('9', 0, {}), szData}),
       ImageFault::DataAfterEnd, 4},
      {"TextAfterTheEnd", Joined({szData, SRecordLine('9', 0, {}), "", "; the end"}),
       ImageFault::DataAfterEnd, 4},
      {"EndRecordWithData", Joined({szData, SRecordLine('9', 0, {1})}), ImageFault::BadRecordLength,
       2},
      {"CountRecordChecksum", Joined({szData, SRecordLineWithChecksum('5', 1, {}, 0)}),
       ImageFault::BadChecksum, 2},
  };
  for (const auto& c : cases) {
    const ImageRead read = ReadSRecordImage(c.szText);
    EXPECT_EQ(read.eFault, c.eFault) << c.szName << ": " << FaultName(read.eFault);
    EXPECT_EQ(read.nLine, c.nLine) << c.szName;
  }
  // The count that the file claims goes to nValue and the number of data records really read to
  // nExpected.
  const ImageRead mismatch =
      ReadSRecordImage(Joined({szData, SRecordLine('5', 7, {}), SRecordLine('9', 0, {})}));
  EXPECT_EQ(mismatch.nValue, 7U);
  EXPECT_EQ(mismatch.nExpected, 1U);
}

TEST(SRecordImage, FaultsNamedWithTheLine) {
  // The record is "S20800010001020304EC": its 8 counted bytes are three of address, four of data
  // and the checksum. Its first 14 characters hold 6 bytes after the type, which is Truncated; the
  // first 13 leave half a byte, which is OddDigits.
  const std::string szGood = SRecordLine('2', 0x100, {1, 2, 3, 4});
  const std::string szEnd = SRecordLine('9', 0, {});
  const struct {
    std::string szText;
    ImageFault eFault;
    std::uint64_t nLine;
    std::uint64_t nColumn;
  } cases[] = {
      {Joined({szGood, SRecordLineWithChecksum('2', 0x104, {5}, 0), szEnd}),
       ImageFault::BadChecksum, 2, 0},
      {Joined({szGood, szGood.substr(0, 14)}), ImageFault::Truncated, 2, 0},
      {Joined({szGood, szGood.substr(0, 13)}), ImageFault::OddDigits, 2, 0},
      {Joined({szGood, szGood + "00", szEnd}), ImageFault::CountMismatch, 2, 0},
      {Joined({szGood, "S208000100G1020304EC", szEnd}), ImageFault::NonHex, 2, 11},
      {Joined({szGood, std::string("S2080001") + '\0' + "01020304EC", szEnd}), ImageFault::NonHex,
       2, 9},
      {Joined({szGood, "S4030000FC", szEnd}), ImageFault::UnknownType, 2, 2},
      {Joined({szGood, " " + szGood, szEnd}), ImageFault::NotARecord, 2, 1},
      {Joined({szGood, "; a comment", szEnd}), ImageFault::NotARecord, 2, 1},
      {Joined({szGood, "S2030001F0", szEnd}), ImageFault::BadRecordLength, 2, 0},
      {Joined({SRecordLine('0', 0, {'h'}), SRecordLine('9', 0, {})}), ImageFault::NoData, 0, 0},
      {Joined({"just text", "and more"}), ImageFault::NoData, 0, 0},
      {Joined({szGood, "S2" + std::string(4000, '0')}), ImageFault::LineTooLong, 2, 0},
      // Longer than any record, within the line limit.
      {Joined({szGood, "S2FF" + std::string(1000, '0')}), ImageFault::CountMismatch, 2, 0},
  };
  // Columns count from 1 with the S in column 1, so an unknown type is named in column 2. An S2
  // record with a count of 3 can't hold three address bytes and a checksum, which is
  // BadRecordLength. When there are no data at all no line is to blame, and the line is 0.
  for (const auto& c : cases) {
    const ImageRead read = ReadSRecordImage(c.szText);
    EXPECT_EQ(read.eFault, c.eFault) << c.szText << FaultName(read.eFault);
    EXPECT_EQ(read.nLine, c.nLine) << c.szText;
    EXPECT_EQ(read.nColumn, c.nColumn) << c.szText;
    EXPECT_TRUE(read.image.Empty());
  }
}

// Lower-case letters and digits are read as the records they are meant to be;
// what stands before the first record is kept, and what is read but not sent
// is listed by kind.
TEST(SRecordImage, PreambleCaseAndRecordsNotSent) {
  std::string szLower = SRecordLine('2', 0x100, {0xAB, 0xCD});
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF. The S becomes an s as well, so the record mark is tested in lower case too.
  for (char& c : szLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string szText =
      "\xEF\xBB\xBF" +
      Joined({"made by hand", "", SRecordLine('0', 0, {'h'}), szLower, SRecordLine('0', 0, {'x'}),
              SRecordLine('5', 1, {}), SRecordLine('9', 0x100, {})},
             "\r\n");
  const ImageRead read = ReadSRecordImage(szText);
  ASSERT_TRUE(read.Ok()) << FaultName(read.eFault) << " line " << read.nLine;
  EXPECT_EQ(read.image.Runs(), (std::vector<AddressRun>{{0x100, {0xAB, 0xCD}}}));
  EXPECT_TRUE(read.preamble.bByteOrderMark);
  EXPECT_EQ(read.preamble.nCommentLines, 1U);
  EXPECT_EQ(read.preamble.nBlankLines, 1U);
  EXPECT_EQ(read.preamble.nFirstRecordLine, 3U);
  ASSERT_EQ(read.notSent.size(), 3U);
  EXPECT_EQ(read.notSent[0].eKind, RecordKind::Header);
  EXPECT_EQ(read.notSent[0].nFirstLine, 5U);
  EXPECT_EQ(read.notSent[1].eKind, RecordKind::Count16);
  EXPECT_EQ(read.notSent[1].nValue, 1U);
  EXPECT_EQ(read.notSent[2].eKind, RecordKind::End16);
  EXPECT_EQ(read.notSent[2].nValue, 0x100U);
  EXPECT_EQ(SRecordLineOf(szText, 0x101), 4U);
  EXPECT_EQ(SRecordLineOf(szText, 0x102), 0U);
}

// ------------------------------------------------------- the same content

TEST(ImageFormats, TheSameContentInEveryFormatGivesTheSameImage) {
  // The 300 bytes end at 0x080100AB, so the HEX file needs a second 04 record after the first 128
  // bytes. The pattern starts with 9, 16, 23, and such control bytes let the raw copy be
  // recognised as Binary.
  const Bytes code = Pattern(300, 9);
  const std::uint64_t nBase = 0x0800FF80;  // crosses a 64 KB boundary
  const std::vector<AddressRun> oneRun = {{nBase, code}};

  SRecordFileOptions srec;
  srec.cDataType = '3';
  srec.nOrigin = static_cast<std::uint32_t>(nBase);
  const std::string szHex = HexFileOf(oneRun);
  const std::string szSRecord = SRecordFile(code, srec);
  const Bytes elf = BuildElf({.b64 = false, .bBig = true}, {{.nPaddr = nBase, .data = code}});
  // The virtual address is deliberately different from the physical one, so a reader that took the
  // wrong field would give another image.
  const Bytes elf64 = BuildElf({.b64 = true}, {{.nPaddr = nBase, .nVaddr = 0x100, .data = code}});

  const AddressImage expected = ImageOf(oneRun);
  // Only the raw bytes need a base from the caller. The other formats carry their own addresses.
  const ImageRead reads[] = {
      ReadImage(AsBytes(szHex)),
      ReadImage(AsBytes(szSRecord)),
      ReadImage(elf),
      ReadImage(elf64),
      ReadImage(code, ImageFormat::Auto, {.nBase = nBase}),
  };
  for (const ImageRead& read : reads) {
    ASSERT_TRUE(read.Ok()) << FormatName(read.eFormat) << ": " << FaultName(read.eFault);
    EXPECT_EQ(read.image, expected) << FormatName(read.eFormat);
  }
  EXPECT_EQ(reads[0].eFormat, ImageFormat::IntelHex);
  EXPECT_EQ(reads[1].eFormat, ImageFormat::SRecord);
  EXPECT_EQ(reads[2].eFormat, ImageFormat::Elf);
  EXPECT_EQ(reads[4].eFormat, ImageFormat::Binary);

  // Runs apart: the text formats and ELF still agree.
  const std::vector<AddressRun> twoRuns = {{0x1000, Pattern(33, 1)}, {0x20000, Pattern(50, 2)}};
  std::string szTwoSRecords;
  for (const AddressRun& run : twoRuns) {
    // Each run goes into a single record. Its count byte covers four address bytes, the data and
    // the checksum, so 50 bytes give 55, well below 255.
    szTwoSRecords += SRecordLine('3', static_cast<std::uint32_t>(run.nAddress), run.data) + "\n";
  }
  szTwoSRecords += SRecordLine('7', 0, {}) + "\n";
  // The ELF file lists the higher segment first, so the images agree only if runs are put in
  // address order regardless of the order in which they were read.
  const ImageRead twoReads[] = {
      ReadImage(AsBytes(HexFileOf(twoRuns))),
      ReadImage(AsBytes(szTwoSRecords)),
      ReadImage(
          BuildElf({.b64 = true, .bBig = true}, {{.nPaddr = 0x20000, .data = twoRuns[1].data},
                                                 {.nPaddr = 0x1000, .data = twoRuns[0].data}})),
  };
  for (const ImageRead& read : twoReads) {
    ASSERT_TRUE(read.Ok()) << FormatName(read.eFormat) << ": " << FaultName(read.eFault);
    EXPECT_EQ(read.image, ImageOf(twoRuns)) << FormatName(read.eFormat);
  }
}

}  // namespace

namespace {

// A 32-byte data record at 0 and the end record, with a right checksum.
std::string LongHexRecord(const Bytes& data) {
  // The count is fixed at 0x20, so the caller must pass exactly 32 bytes. The address and type are
  // zero, which is why the sum starts at 0x20 alone.
  std::string sz = ":20000000";
  unsigned nSum = 0x20;
  // Room for two digits and the terminating zero that snprintf writes.
  char szPair[3];
  for (const std::uint8_t b : data) {
    std::snprintf(szPair, sizeof szPair, "%02X", b);
    sz += szPair;
    nSum += b;
  }
  // The outer mask matters when the low byte of the sum is 0: 0x100 would print as three digits
  // and be cut to "10", while the masked value prints as "00".
  std::snprintf(szPair, sizeof szPair, "%02X", (0x100 - (nSum & 0xFF)) & 0xFF);
  return sz + szPair + "\n:00000001FF\n";
}

}  // namespace

// The digits of a long record are read several at a time: every character at
// every digit position must still read as a digit of its value (either case)
// or be refused at its own column.
TEST(IntelHex, EveryCharacterAtEveryDigitOfALongRecord) {
  Bytes data(32);
  // The step of 37 changes both digits from byte to byte (05, 2A, 4F, 74), so a digit decoded into
  // the wrong place gives different data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::string szGood = LongHexRecord(data);
  // The record line is 75 characters long: the colon, 8 digits of count, address and type, 64 of
  // data and 2 of checksum. Indexes 1 to 74 are therefore exactly its digits.
  for (std::size_t nAt = 1; nAt < 75; ++nAt) {
    for (int c = 0; c < 256; ++c) {
      // A line end would split the record in two and test something else.
      if (c == '\n' || c == '\r') continue;
      std::string sz = szGood;
      const char cWas = sz[nAt];
      sz[nAt] = static_cast<char>(c);
      const ImageRead read = ReadIntelHex(sz);
      // The same digit in the other case counts as the same, so 'a' for 'A' must still read
      // correctly.
      const bool bSameDigit = std::tolower(c) == std::tolower(static_cast<unsigned char>(cWas));
      const bool bHex = std::isxdigit(c) != 0;
      // Blanks at a line's end are no part of the record.
      const bool bTrailingBlank = nAt == 74 && (c == ' ' || c == '\t');
      if (bTrailingBlank) {
        // The blank is dropped from the end of the line, which leaves 73 digits, an odd number.
        // That is why it isn't reported as a wrong character.
        ASSERT_EQ(read.eFault, ImageFault::OddDigits) << c;
      } else if (bSameDigit) {
        ASSERT_TRUE(read.Ok()) << nAt << " " << c;
        ASSERT_EQ(read.image.Runs().front().data, data);
      } else if (!bHex) {
        ASSERT_EQ(read.eFault, ImageFault::NonHex) << nAt << " " << c;
        // nAt is an index from 0 with the colon at 0, and columns count from 1. The exact column
        // matters when digits are read in groups, since a group only shows that one of its
        // characters is bad.
        ASSERT_EQ(read.nColumn, nAt + 1) << nAt << " " << c;
      } else {
        // Changing one digit moves the sum by 1 to 15, or by 16 to 240 in steps of 16, and never
        // by a multiple of 256, so the old checksum can't fit. Which fault comes first depends on
        // the digit, as a changed count is a length fault, so only the refusal is checked.
        ASSERT_FALSE(read.Ok()) << nAt << " " << c;  // another digit: the checksum or count breaks
      }
    }
  }
}
