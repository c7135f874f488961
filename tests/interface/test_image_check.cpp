// The image check finds every fault of a table of crafted files, with the
// verdict per protocol and a reason that names the line, column or offset;
// for a fit file it reports what the loaders will send, whatever the format.
#include "support/CraftedImages.h"
#include "support/SRecordBuilder.h"

#include <bootloader/core/Frame.h>
#include <bootloader/interface/ImageCheck.h>
#include <bootloader/interface/ImageFacts.h>

#include "packet/PacketConstants.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using namespace Bootloader;
using BootloaderTest::ElfSegment;
using BootloaderTest::ElfWithSegments;
using BootloaderTest::HexFile;
using BootloaderTest::HexRecord;
using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::SRecordFileOptions;
using BootloaderTest::SRecordLine;
using BootloaderTest::TempFile;
using Bytes = std::vector<std::uint8_t>;

namespace {

// 1000 bytes end at 0x3E8, the address that several expected reasons name. The constants below
// that are built from it rely on initialisation running top to bottom in this file, so it has to
// stay above them.
const Bytes kImage = MakeImage(1000, "Check 1.0");

Bytes AsBytes(const std::string& sz) { return Bytes(sz.begin(), sz.end()); }

// Text after the last newline is dropped and a "\r" stays on its line. Joined adds a newline to
// each line, so Joined(Lines(text)) gives back any text that ends in a newline.
std::vector<std::string> Lines(const std::string& szText) {
  std::vector<std::string> lines;
  std::size_t nStart = 0;
  for (std::size_t nEnd; (nEnd = szText.find('\n', nStart)) != std::string::npos;
       nStart = nEnd + 1) {
    lines.push_back(szText.substr(nStart, nEnd - nStart));
  }
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string sz;
  for (const std::string& l : lines) sz += l + "\n";
  return sz;
}

// The text with line nLine (from 1) changed by `edit`.
template <typename Edit>
Bytes EditLine(const std::string& szText, std::size_t nLine, Edit edit) {
  std::vector<std::string> lines = Lines(szText);
  // at() throws for a line number outside the text, so a wrong table entry can't quietly edit
  // nothing.
  edit(lines.at(nLine - 1));
  return AsBytes(Joined(lines));
}

// The text with `szLine` inserted as line nLine (from 1).
Bytes InsertLine(const std::string& szText, std::size_t nLine, const std::string& szLine) {
  std::vector<std::string> lines = Lines(szText);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(nLine - 1), szLine);
  return AsBytes(Joined(lines));
}

std::string LowerCase(std::string sz) {
  for (char& c : sz) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return sz;
}

std::string WrongChecksum(std::string szLine) {
  // The last character is a checksum digit. Turning "0" into "1" and anything else into "0" always
  // changes it and keeps it a hex digit, so the checksum is the sole fault. The line must not be
  // empty or end in "\r".
  char& c = szLine[szLine.size() - 1];
  c = c == '0' ? '1' : '0';
  return szLine;
}

// kImage at 0, then more bytes at nAt, as S-records (S2, or S3 from 16 MiB).
Bytes SRecordWithMore(std::uint32_t nAt, std::size_t nBytes = 64) {
  const std::string szFile = SRecordFile(kImage);
  const char cType = nAt >= 0x1000000 ? '3' : '2';
  return InsertLine(szFile, Lines(szFile).size(), SRecordLine(cType, nAt, Bytes(nBytes, 0x5A)));
}

Bytes BinaryOf(std::size_t nBytes) {
  Bytes image(nBytes, 0x11);
  // The version text sits in the first 200 bytes, so that size is the only ground for refusal.
  // nBytes must be at least 200, or the copy would run past the end.
  const Bytes head = MakeImage(200, "Big 1.0");
  std::copy(head.begin(), head.end(), image.begin());
  return image;
}

struct BadFile {
  const char* szName;
  Bytes content;
  std::uint64_t nBase;
  Outcome ePacket;
  const char* szPacket;  // a part of the packet verdict's reason
  Outcome eText;
  const char* szText;  // a part of the text verdict's reason
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const BadFile& c, std::ostream* os) { *os << c.szName; }

const std::string kSRecords = SRecordFile(kImage);  // S0, 32 data records, S8
const std::string kHex = HexFile(kImage, 0x8000);   // 04, 63 data records, 01
constexpr Outcome kOk = Outcome::Ok;
constexpr Outcome kInvalid = Outcome::ImageInvalid;
constexpr Outcome kTooLarge = Outcome::ImageTooLarge;

std::vector<BadFile> Cases() {
  return {
      {"FitSRecord", AsBytes(kSRecords), 0, kOk, "", kOk, ""},
      {"FitIntelHex", AsBytes(kHex), 0, kOk, "", kOk, ""},
      {"FitElf", ElfWithSegments({{.nPhysAddress = 0x8000, .data = kImage}}), 0, kOk, "", kOk, ""},
      {"FitBinary", kImage, 0x8000, kOk, "", kOk, ""},
      {"TruncatedRecord", EditLine(kHex, 3, [](std::string& l) { l.resize(21); }), 0, kInvalid,
       "line 3: truncated record", kInvalid, "line 3: truncated record"},
      {"OddDigitCount", EditLine(kHex, 3, [](std::string& l) { l.resize(20); }), 0, kInvalid,
       "line 3: odd number of hex digits", kInvalid, "line 3"},
      {"NonHexCharacter", EditLine(kHex, 3, [](std::string& l) { l[11] = 'G'; }), 0, kInvalid,
       "line 3, column 12: not a hex digit", kInvalid, "column 12"},
      {"HundredKilobyteLine",
       EditLine(kSRecords, 2, [](std::string& l) { l = "S2" + std::string(100000 - 2, '0'); }), 0,
       kInvalid, "line 2: line too long (100000 characters)", kInvalid, "line 2"},
      {"TwentyMegabyteFile", Bytes(std::size_t{20} << 20, 0x00), 0, kTooLarge,
       "input too large (20971520 bytes)", kTooLarge, "input too large"},
      {"ElfWithoutLoadableSegment", ElfWithSegments({{.nType = 4, .data = kImage}}), 0, kInvalid,
       "no loadable segment", kInvalid, "no loadable segment"},
      {"ElfLoadSegmentWithoutFileBytes", ElfWithSegments({ElfSegment{1, 0, 0, {}, 4096}}), 0,
       kInvalid, "no loadable segment", kInvalid, "no loadable segment"},
      {"BinaryLargerThanTheImage", BinaryOf(2200000), 0, kTooLarge,
       "the data span 2200000 bytes from 0x0 (gaps included), past the 2097151-byte image", kOk,
       ""},
      {"BinaryLargerThanADownload", BinaryOf(2040000), 0, kTooLarge,
       "the image is 2040000 bytes long (gaps included); a download takes at most 2031615", kOk,
       ""},
      {"SRecordChecksumError", EditLine(kSRecords, 5, [](std::string& l) { l = WrongChecksum(l); }),
       0, kInvalid, "line 5: bad checksum", kInvalid, "line 5: bad checksum"},
      {"HexChecksumError", EditLine(kHex, 4, [](std::string& l) { l = WrongChecksum(l); }), 0,
       kInvalid, "line 4: bad checksum", kInvalid, "line 4: bad checksum"},
      {"HexOverlap", InsertLine(kHex, 65, HexRecord(0, 0x8010, Bytes(16, 0xEE))), 0, kInvalid,
       "line 65: record overlaps 16 bytes given before at 0x8010", kInvalid, "line 65"},
      {"SRecordOverlap", SRecordWithMore(0x100), 0, kInvalid,
       "line 34: record overlaps 64 bytes given before at 0x100", kInvalid,
       "line 34: record starts at 0x100, before the end 0x3E8 of the data before it"},
      {"SRecordGapForTheTextProtocol", SRecordWithMore(0x2000), 0, kOk, "", kInvalid,
       "line 34: record starts at 0x2000, past the end 0x3E8 of the data before it: the text "
       "protocol's reader would close the gap up"},
      {"HexGapForTheTextProtocol",
       InsertLine(HexFile(kImage, 0), 65, HexRecord(0, 0x2000, Bytes(16, 0x5A))), 0, kOk, "",
       kInvalid, "gap from 0x3E8 to 0x2000: the text protocol's reader would close it up"},
      {"DataBeyondTheLimit", SRecordWithMore(0x1F0000), 0, kTooLarge,
       "the image is 2031680 bytes long (gaps included); a download takes at most 2031615",
       kInvalid, "line 34: record starts at 0x1F0000"},
      {"RecordPastTheImage", SRecordWithMore(0x1FFFF0), 0, kTooLarge,
       "line 34: record ends past the 2097151-byte image", kInvalid, "line 34"},
      // The text protocol never reads the version text.
      {"NoVersionText", AsBytes(HexFile(MakeImage(1000))), 0, kInvalid,
       "no version text (no \"@(#)\" marker) in the image", kOk, ""},
      {"VersionMarkerInTheLastBytes", AsBytes(HexFile(MakeImage(1000, "Late 1.0", 960))), 0,
       kInvalid,
       "no version text (no \"@(#)\" marker) in the image; a \"@(#)\" marker at offset 0x3C0 "
       "has only 36 bytes after it: the version text is the 52 characters after the marker, and "
       "one more byte of the image must follow them",
       kOk, ""},
      {"HexWithoutEndRecord", EditLine(kHex, 65, [](std::string& l) { l.clear(); }), 0, kInvalid,
       "after line 65: no end-of-file record", kInvalid, "no end-of-file record"},
      {"SixteenBitDataAmongOthers",
       InsertLine(kSRecords, 34, SRecordLine('1', 0x8000, Bytes(16, 1))), 0, kOk, "", kInvalid,
       "line 34: record starts at 0x8000, past the end 0x3E8"},
      {"NoSRecordHeader", AsBytes(SRecordFile(kImage, {.bHeader = false})), 0, kInvalid,
       "line 1: the packet loader needs an S0 header record as the file's first line", kOk, ""},
      {"SRecordAfterAComment", AsBytes("made by hand\n" + kSRecords), 0, kInvalid,
       "line 1: the packet loader needs an S0 header record as the file's first line; here the "
       "first record is on line 2",
       kOk, ""},
      {"TextThatIsNoImage", AsBytes("release notes\nversion 1.2\n"), 0, kInvalid,
       "not an image format; --format bin sends it as raw bytes", kInvalid,
       "not an image format; --format bin sends it as raw bytes"},
      {"LowerCaseRecords", AsBytes(LowerCase(kSRecords)), 0, kOk, "", kOk, ""},
      {"CommentAfterTheFirstRecord", InsertLine(kSRecords, 3, "; note"), 0, kInvalid,
       "line 3: not a record", kInvalid, "line 3: not a record"},
  };
}

class CheckedFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(CheckedFile, GivesTheVerdictAndItsReasonForEachProtocol) {
  const BadFile& c = GetParam();
  const ImageCheckReport r = CheckImageContent(c.content, {.nBase = c.nBase}, c.szName);
  EXPECT_EQ(r.packet.eOutcome, c.ePacket) << r.packet.szReason;
  // An empty expected part is found in every string, so this line alone would pass with any reason
  // at all. The next check, that the reason is empty exactly when the verdict is fit, covers those
  // rows.
  EXPECT_NE(r.packet.szReason.find(c.szPacket), std::string::npos) << r.packet.szReason;
  EXPECT_EQ(r.packet.Fit(), r.packet.szReason.empty());
  EXPECT_EQ(r.text.eOutcome, c.eText) << r.text.szReason;
  EXPECT_NE(r.text.szReason.find(c.szText), std::string::npos) << r.text.szReason;
  EXPECT_EQ(r.text.Fit(), r.text.szReason.empty());
}

// Test names may hold only letters, digits and underscores and must be unique, so each szName has
// to keep to that.
INSTANTIATE_TEST_SUITE_P(Files, CheckedFile, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.szName); });

TEST(ImageCheck, EveryChecksumErrorIsListedByLine) {
  std::vector<std::string> lines = Lines(kSRecords);
  lines[4] = WrongChecksum(lines[4]);
  lines[8] = WrongChecksum(lines[8]);
  const ImageCheckReport r = CheckImageContent(AsBytes(Joined(lines)));
  ASSERT_EQ(r.checksumErrors.size(), 2U);
  EXPECT_EQ(r.checksumErrors[0].nLine, 5U);
  EXPECT_EQ(r.checksumErrors[1].nLine, 9U);
}

TEST(ImageCheck, AFitFileReportsWhatTheLoadersSend) {
  const TempFile file(kSRecords);
  const auto packet = ReadPacketImageFacts(file.Path());
  const auto base = ReadBaseImageFacts(file.Path());
  ASSERT_TRUE(packet && base);
  // The same content in every format, the binary at the base that puts it at 0.
  const std::vector<std::pair<const char*, Bytes>> forms = {
      {"srec", AsBytes(kSRecords)},
      {"hex", AsBytes(HexFile(kImage, 0, "\r\n"))},
      {"elf", ElfWithSegments({{.nPhysAddress = 0, .nVirtAddress = 0x20000000, .data = kImage}},
                              true, true)},
      {"bin", kImage}};
  for (const auto& [szForm, content] : forms) {
    SCOPED_TRACE(szForm);
    const ImageCheckReport r = CheckImageContent(content);
    ASSERT_TRUE(r.bRead) << r.szError;
    EXPECT_EQ(r.ranges, (std::vector<ImageRange>{{0, kImage.size()}}));
    EXPECT_TRUE(r.gaps.empty() && r.overlaps.empty() && r.checksumErrors.empty());
    EXPECT_EQ(r.nLength, packet->nLength);
    EXPECT_EQ(r.nSectors, packet->nSectors);
    EXPECT_EQ(r.ucCrc8, packet->ucCrc8);
    EXPECT_EQ(r.packetVersion.szText, packet->szVersion);
    EXPECT_EQ(r.packetVersion.nOffset, 16U);
    EXPECT_EQ(r.nBaseBytes, base->image.size());
    EXPECT_EQ(r.uCrc16, base->uTextChecksum);
    EXPECT_EQ(r.baseVersion.szText, base->szVersion);
    EXPECT_TRUE(r.bSameImage) << r.szSameImage;
    EXPECT_TRUE(r.packet.Fit() && r.text.Fit());
  }
  EXPECT_EQ(CheckImageContent(AsBytes(HexFile(kImage, 0, "\r\n"))).szLineEnds, "CRLF");
  // The header, 32 data records and the S8.
  EXPECT_EQ(CheckImageContent(AsBytes(kSRecords)).nRecords, 34U);
}

TEST(ImageCheck, ReportsGapsAndOverlaps) {
  std::string szText = Joined({SRecordLine('0', 0, {'x'}), SRecordLine('2', 0x100, Bytes(32, 1)),
                               SRecordLine('2', 0x110, Bytes(32, 2)),
                               SRecordLine('2', 0x400, Bytes(16, 3)), SRecordLine('9', 0, {})});
  const ImageCheckReport r = CheckImageContent(AsBytes(szText));
  ASSERT_TRUE(r.bRead) << r.szError;
  EXPECT_EQ(r.ranges, (std::vector<ImageRange>{{0x100, 0x130}, {0x400, 0x410}}));
  EXPECT_EQ(r.gaps, (std::vector<ImageRange>{{0x130, 0x400}}));
  ASSERT_EQ(r.overlaps.size(), 1U);
  EXPECT_EQ(r.overlaps[0].nAddress, 0x110U);
  EXPECT_EQ(r.overlaps[0].nBytes, 16U);
  EXPECT_EQ(r.overlaps[0].nLine, 3U);
  // The packet loader places from the first record's address.
  EXPECT_EQ(r.nOrigin, 0x100U);
  EXPECT_EQ(r.nLength, 0x310);
}

// What is read but never sent, for every kind, with its line and its count.
TEST(ImageCheck, ListsWhatIsReadButNotSent) {
  const Bytes data(16, 0x5A);
  const std::vector<std::pair<Bytes, std::vector<std::string>>> cases = {
      {AsBytes(Joined({SRecordLine('0', 0, {'h'}), SRecordLine('1', 0x10, data),
                       SRecordLine('0', 0, {'x'}), SRecordLine('5', 1, {}),
                       SRecordLine('9', 0x10, {})})),
       {"line 3: S0 header record: not sent",
        "line 4: S5 record count (1 data records): checked, not sent",
        "line 5: S9 end record (start address 0x10): not sent"}},
      {AsBytes(Joined(
           {SRecordLine('2', 0x10, data), SRecordLine('6', 1, {}), SRecordLine('8', 0x10, {})})),
       {"line 2: S6 record count (1 data records): checked, not sent",
        "line 3: S8 end record (start address 0x10): not sent"}},
      {AsBytes(Joined({SRecordLine('3', 0x08000000, data), SRecordLine('7', 0x08000101, {})})),
       {"line 2: S7 end record (start address 0x8000101): not sent"}},
      {AsBytes("\xEF\xBB\xBF" +
               Joined({"; a comment", "", "; more", HexRecord(0, 0x10, data),
                       HexRecord(3, 0, {0x12, 0x34, 0x00, 0x10}),
                       HexRecord(5, 0, {0x08, 0x00, 0x01, 0x01}),
                       HexRecord(5, 0, {0x08, 0x00, 0x01, 0x01}), HexRecord(1, 0, {})})),
       {"line 1: UTF-8 byte-order mark: skipped", "1 blank line before the first record: skipped",
        "line 1: text before the first record: skipped (2 lines)",
        "line 5: record 03 (start segment address 0x12350): not sent",
        "line 6: record 05 (start linear address 0x8000101): not sent (2 records)"}},
  };
  for (const auto& [content, expected] : cases) {
    const ImageCheckReport r = CheckImageContent(content);
    ASSERT_TRUE(r.bRead) << r.szError;
    std::vector<std::string> got;
    for (const ImageFinding& f : r.skipped) {
      got.push_back((f.nLine != 0 ? "line " + std::to_string(f.nLine) + ": " : std::string()) +
                    f.szText);
    }
    EXPECT_EQ(got, expected);
  }
}

// A file cut short, or one whose end does not add up, is not fit for either
// protocol, whoever wrote it; the whole files of both tools are.
TEST(ImageCheck, AHalfFileIsNotFit) {
  const Bytes image = MakeImage(3000, "Half 1.0");
  const std::string szObjcopy = SRecordFile(image, {.cDataType = '3'});  // ends with S7
  // srec_cat's shape: S1 records and a record count, no end record.
  std::string szSrecCat = SRecordFile(image, {.cDataType = '1', .bTermination = false});
  szSrecCat += SRecordLine('5', static_cast<std::uint32_t>(Lines(szSrecCat).size() - 1), {}) + "\n";
  const std::string szHexFile = HexFile(image, 0x8000);
  const std::vector<std::string> objcopy = Lines(szObjcopy);
  const std::vector<std::string> srecCat = Lines(szSrecCat);
  const std::vector<std::string> hex = Lines(szHexFile);
  const std::string szCutMidLine =
      Joined({objcopy.begin(), objcopy.begin() + 59}) + objcopy[59].substr(0, 30);
  std::string szBadCount = szSrecCat;
  szBadCount.replace(szBadCount.rfind("S5"), 14, WrongChecksum(srecCat.back()));
  const struct {
    const char* szName;
    std::string szText;
    const char* szReason;
  } cases[] = {
      {"CutAtALine", Joined({objcopy.begin(), objcopy.begin() + 50}),
       "after line 50: neither an end record nor a record count after the data: the file may be "
       "cut short"},
      {"CutMidLine", szCutMidLine, "line 60: truncated record"},
      {"CountMismatch",
       Joined({srecCat.begin(), srecCat.end() - 1}) + SRecordLine('5', 90, {}) + "\n",
       "line 96: the record count does not match the data records before it (it says 90, the "
       "file has 94)"},
      {"BadCountChecksum", szBadCount, "line 96: bad checksum"},
      {"NoEndRecord", Joined({objcopy.begin(), objcopy.end() - 1}),
       "after line 95: neither an end record nor a record count"},
      {"DataAfterTheEndRecord", szObjcopy + SRecordLine('3', 0x2000, Bytes(4, 1)) + "\n",
       "line 97: data after the end-of-file record"},
      {"HexWithoutEndOfFile", Joined({hex.begin(), hex.end() - 1}),
       "after line 189: no end-of-file record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    const ImageCheckReport r = CheckImageContent(AsBytes(c.szText));
    EXPECT_FALSE(r.bRead);
    for (const ProtocolVerdict* v : {&r.packet, &r.text}) {
      EXPECT_EQ(v->eOutcome, Outcome::ImageInvalid);
      EXPECT_NE(v->szReason.find(c.szReason), std::string::npos) << v->szReason;
    }
  }
  for (const std::string* pWhole :
       std::vector<const std::string*>{&szObjcopy, &szSrecCat, &szHexFile}) {
    const ImageCheckReport r = CheckImageContent(AsBytes(*pWhole));
    EXPECT_TRUE(r.packet.Fit() && r.text.Fit()) << r.packet.szReason << r.text.szReason;
  }
}

// The limits exactly: the longest image a download takes, and the largest
// span the packet image holds, each one byte either side.
TEST(ImageCheck, TheLimitsToTheByte) {
  constexpr std::size_t kDownloadMax = 2'031'615;
  constexpr std::size_t kImageMax = 2'097'151;
  const struct {
    std::size_t nBytes;
    Outcome ePacket;
    const char* szReason;
    std::int32_t nSectors;  // 0: no packet image
  } cases[] = {
      {kDownloadMax, Outcome::Ok, "", 31},
      {kDownloadMax + 1, Outcome::ImageTooLarge,
       "the image is 2031616 bytes long (gaps included); a download takes at most 2031615", 32},
      {kImageMax, Outcome::ImageTooLarge,
       "the image is 2097151 bytes long (gaps included); a download takes at most 2031615", 32},
      {kImageMax + 1, Outcome::ImageTooLarge, "past the 2097151-byte image", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nBytes);
    // The version text, then a pattern, the last bytes at the far end.
    Bytes image = BinaryOf(c.nBytes);
    image.back() = 0x42;
    const std::string szSRecords = SRecordFile(image, {.cDataType = '3', .nBytesPerLine = 250});
    for (const Bytes& content : {image, AsBytes(szSRecords)}) {
      const ImageCheckReport r = CheckImageContent(content);
      ASSERT_TRUE(r.bRead) << r.szError;
      EXPECT_EQ(r.packet.eOutcome, c.ePacket);
      EXPECT_NE(r.packet.szReason.find(c.szReason), std::string::npos) << r.packet.szReason;
      EXPECT_EQ(r.bPacketView, c.nSectors != 0);
      EXPECT_EQ(r.nSectors, c.nSectors);
      if (c.nSectors != 0) {
        EXPECT_EQ(r.nLength, static_cast<std::int64_t>(c.nBytes));
        EXPECT_EQ(r.ucCrc8, Bootloader::Core::Crc8(Bootloader::Core::kCrc8Table, image));
        EXPECT_EQ(r.packetVersion.szText.substr(0, 7), "Big 1.0");
      }
      // The text protocol takes any length.
      EXPECT_TRUE(r.text.Fit()) << r.text.szReason;
    }
  }
}

TEST(ImageCheck, TheFormatIsTheContentsOrTheOneAskedFor) {
  // The name says S-record but the content is Intel HEX, and the content wins unless a format is
  // asked for. Read as Binary, the hex text itself, line ends included, becomes the image.
  const TempFile hexNamedS19(kHex, "fw.s19");
  EXPECT_EQ(CheckImageFile(hexNamedS19.Path()).eFormat, ImageFormat::IntelHex);
  const ImageCheckReport asBinary =
      CheckImageFile(hexNamedS19.Path(), {.eFormat = ImageFormat::Binary});
  EXPECT_EQ(asBinary.eFormat, ImageFormat::Binary);
  EXPECT_EQ(asBinary.nLength, static_cast<std::int64_t>(kHex.size()));
  const ImageCheckReport missing = CheckImageFile(hexNamedS19.Path() + ".none");
  EXPECT_FALSE(missing.bRead);
  // An unread file is unfit for both protocols, so a caller that looks at the verdicts alone still
  // refuses it.
  EXPECT_FALSE(missing.packet.Fit() || missing.text.Fit());
  EXPECT_NE(missing.szError.find("cannot read"), std::string::npos);
}

TEST(ImageCheck, TheLimitIsThePacketVariantsOwn) {
  const ImageCheckReport r = CheckImageContent(kImage);
  // The constant is the first size refused, so the largest one accepted is one byte less.
  EXPECT_EQ(r.nLimitBytes, Packet::kFirstRefusedImageBytes - 1);
}

}  // namespace
