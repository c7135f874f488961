#include "core/SRecordReader.h"
#include "support/MinimalVariant.h"
#include "support/SRecordBuilder.h"

#include <bootloader/interface/Bootloader_Base.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <bootloader/interface/BootloaderEventArgs.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Bootloader;
using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::SRecordFileOptions;
using BootloaderTest::SRecordLine;
using BootloaderTest::TempFile;

namespace {

using Bytes = std::vector<std::uint8_t>;

using ReaderVariant = BootloaderTest::MinimalVariant;

// Stands in the buffer before each table-driven load. It shows two things at once: a failed load
// leaves the caller's bytes alone, and a successful load replaces them instead of appending to
// them.
const Bytes kUntouched = {0xDE, 0xAD};

// One file text and all that loading it must do. An empty szStatus means that no status report may
// come, which also holds for files that fail only because they hold no loadable data.
struct LoadCase {
  const char* szName;
  std::string szText;
  bool bResult;
  Bytes expected;             // the buffer afterwards (kUntouched when the load fails)
  std::string szStatus = {};  // the one status report of a refused file
};

// Shared tail of the gap and overlap reports. The front part is wrapped in std::string where the
// two are joined, because two C strings can't be added.
const char* const kOneRun = ": the unit takes the image as one run of ascending addresses";

std::vector<LoadCase> LoadCases() {
  const std::string s0 = SRecordLine('0', 0, {'h', 'd', 'r'});
  const std::string s5 = SRecordLine('5', 3, {});
  const std::string s9 = SRecordLine('9', 0, {});
  return {
      {"Type2DataFromPosition10",
       SRecordLine('2', 0x001000, {0x11, 0x22, 0x33}) + "\n" + SRecordLine('2', 0x1003, {0x44}),
       true,
       {0x11, 0x22, 0x33, 0x44}},
      {"Type3DataFromPosition12",
       SRecordLine('3', 0x08000000, {0xA1, 0xB2}) + "\n",
       true,
       {0xA1, 0xB2}},
      // A text unit would get the records closed up or duplicated.
      {"AddressJumpIsRefused",
       SRecordLine('2', 0, {1, 2}) + "\n" + SRecordLine('2', 0x4000, {3, 4}) + "\n", false,
       kUntouched,
       std::string("Error - Record on line 2 starts at 0x004000, leaving a gap after the data "
                   "before it, which end at 0x000002") +
           kOneRun},
      {"RecordsOutOfAddressOrderAreRefused",
       SRecordLine('2', 0x100, {9}) + "\n" + SRecordLine('2', 0, {8}) + "\n", false, kUntouched,
       std::string("Error - Record on line 2 starts at 0x000000, inside or before the data "
                   "before it, which end at 0x000101") +
           kOneRun},
      {"OverlapIsRefused",
       s0 + "\r\n" + SRecordLine('2', 0, {1, 2, 3}) + "\r\n" + SRecordLine('2', 2, {4}) + "\r\n",
       false, kUntouched,
       std::string("Error - Record on line 3 starts at 0x000002, inside or before the data "
                   "before it, which end at 0x000003") +
           kOneRun},
      {"GapAtThirtyTwoBitAddresses",
       SRecordLine('3', 0x08000000, {1}) + "\n" + SRecordLine('3', 0x08000010, {2}) + "\n", false,
       kUntouched,
       std::string("Error - Record on line 2 starts at 0x08000010, leaving a gap after the data "
                   "before it, which end at 0x08000001") +
           kOneRun},
      {"RunAcrossSixteenMiBAndBothDataTypes",
       SRecordLine('2', 0xFFFFFE, {1, 2}) + "\n" + SRecordLine('3', 0x01000000, {3}) + "\n",
       true,
       {1, 2, 3}},
      {"LowerCaseDigitsAndLetter", "s2060000000ab03f\n", true, {0x0A, 0xB0}},
      {"ShortLinesAndStrayTextSkipped",
       "\n\nhello\r\nS5\n" + SRecordLine('2', 0, {0x5A}) + "\n",
       true,
       {0x5A}},
      // A data record cut short, at its head or anywhere: never passed over.
      {"DataRecordCutInItsHeadFailsTheLoad", SRecordLine('2', 0, {0x5A}) + "\nS2080000\n", false,
       kUntouched, "Error - Record on line 2 is shorter than its count says, ending file load"},
      {"CrLfAndCrLineEnds",
       SRecordLine('2', 0, {1}) + "\r\n" + SRecordLine('2', 1, {2}) + "\r" +
           SRecordLine('2', 2, {3}),
       true,
       {1, 2, 3}},
      {"Type7Count5AndType8Count4AddNothing",
       SRecordLine('2', 0, {7}) + "\nS70500000000FA\nS804000000FB\n",
       true,
       {7}},
      {"Type8Count6AddsTwoBytes", "S806000000ABCD81\n", true, {0xAB, 0xCD}},
      {"OnlyHeaderCountAndTerminationRecords", s0 + "\n" + s5 + "\n" + s9 + "\n", false,
       kUntouched},
      {"Type1RecordsAreData", SRecordLine('1', 0x100, {1, 2, 3}) + "\n", true, {1, 2, 3}},
      {"EmptyFile", "", false, kUntouched},
      {"WrongChecksumFailsTheLoad", "S20500000012FF\n", false, kUntouched,
       "Checksum error in the record on line 1, ending file load"},
      {"OneFlippedDataDigitFailsTheLoad",
       SRecordLine('2', 0, {1}) + "\n" + SRecordLine('2', 1, {2}) + "\n" +
           "S20500000213F5\n",  // {3} reads {0x13}
       false, kUntouched, "Checksum error in the record on line 3, ending file load"},
      // Once this inserted 251 bytes of 0xFF.
      {"LongLineOfFsFailsItsChecksum", "S2FF000000" + std::string(100'000, 'F') + "\n", false,
       kUntouched, "Checksum error in the record on line 1, ending file load"},
      // 'G' and a blank would read as 0 by the old nibble rule, and pass the checksum.
      {"NonHexDataFailsTheLoad", "S206000000G0 0F3\n", false, kUntouched,
       "Error - Record on line 1 holds a character that is no hexadecimal digit, ending file "
       "load"},
      {"ByteAbove7FInTheDataFailsTheLoad",
       "S2050000001\xC3"
       "DB\n",
       false, kUntouched,
       "Error - Record on line 1 holds a character that is no hexadecimal digit, ending file "
       "load"},
      // Once skipped without a word: the text unit got the image without it.
      {"BadAddressDigitFailsTheLoad",
       SRecordLine('2', 0, {1}) + "\nS20500G00102F7\n" + SRecordLine('2', 2, {3}), false,
       kUntouched,
       "Error - Record on line 2 holds a character that is no hexadecimal digit, ending file "
       "load"},
      {"NulInTheHeadFailsTheLoad", std::string("S2050000") + '\0' + "01200\n", false, kUntouched,
       "Error - Record on line 1 holds a character that is no hexadecimal digit, ending file "
       "load"},
      // Type and count come from the head, the data from position 10 of the line.
      // The checksum covers the bytes at those positions, after the head's count.
      {"HeadFoundAfterLineStart", "  S20800000011223389\n", true, {0x00, 0x11, 0x22, 0x33}},
      {"CountBelowAddressLengthAddsNothing", "S203000000\n" + SRecordLine('2', 0, {6}), true, {6}},
      {"Type3OfElevenCharactersAddsNothing", "S3050000000\n" + SRecordLine('2', 0, {5}), true, {5}},
      {"TruncatedRecordFailsTheLoad",
       SRecordLine('2', 0, {1, 2}) + "\nS2080000001122\n" + SRecordLine('2', 2, {3}), false,
       kUntouched, "Error - Record on line 2 is shorter than its count says, ending file load"},
      {"RecordWithoutChecksumFailsTheLoad", "S20600000011223\n", false, kUntouched,
       "Error - Record on line 1 is shorter than its count says, ending file load"},
      // 16-bit address data join the run like the others.
      {"S1DataAmongOthers",
       SRecordLine('2', 0, {1}) + "\n" + SRecordLine('1', 1, {2}) + "\n" +
           SRecordLine('3', 2, {3}) + "\n",
       true,
       {1, 2, 3}},
      {"S1WithoutDataBesideOthers",
       SRecordLine('1', 0, {}) + "\n" + SRecordLine('2', 0, {1}),
       true,
       {1}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoadCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const LoadCase& c, std::ostream* pOut) { *pOut << c.szName; }

class LoadFile : public ::testing::TestWithParam<LoadCase> {};

// Keeps the status texts in order of arrival. The pointer form of dynamic_cast gives null for
// other event types, so those are passed over without an exception.
struct StatusLog {
  std::vector<std::string> texts;
  void OnEvent(void*, const Kestrix::Communication::EventArgs& args) {
    if (const auto* p = dynamic_cast<const BootloaderStatusEventArgs*>(&args)) {
      texts.push_back(p->status);
    }
  }
};

// Compares the whole list of reports, not just the last one, so a second report for the same
// refused file fails the case as well.
TEST_P(LoadFile, GivesTheDataBytesInFileOrder) {
  const LoadCase& c = GetParam();
  TempFile file(c.szText);
  ReaderVariant reader;
  StatusLog log;
  reader.SubscribeForStatus(Kestrix::Communication::ReceiveData(&log, &StatusLog::OnEvent));
  Bytes buffer = kUntouched;
  EXPECT_EQ(reader.LoadFileForProgramming(file.Path(), buffer), c.bResult);
  EXPECT_EQ(buffer, c.expected);
  EXPECT_EQ(log.texts,
            c.szStatus.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.szStatus});
}

// The names become part of the test names, so each szName must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(SRecordReader, LoadFile, ::testing::ValuesIn(LoadCases()),
                         [](const auto& info) { return std::string(info.param.szName); });

// A line length of 37 doesn't divide 5000: 135 full lines carry 4995 bytes, which leaves a short
// last record of 5. The same image must come back with 24-bit and with 32-bit addresses.
TEST(SRecordReader, WholeImageRoundTripsThroughBothDataTypes) {
  const Bytes image = MakeImage(5000);
  for (const char cType : {'2', '3'}) {
    SRecordFileOptions options;
    options.cDataType = cType;
    options.nBytesPerLine = 37;
    TempFile file(SRecordFile(image, options));
    ReaderVariant reader;
    Bytes buffer;
    ASSERT_TRUE(reader.LoadFileForProgramming(file.Path(), buffer)) << cType;
    EXPECT_EQ(buffer, image) << cType;
  }
}

TEST(SRecordReader, EveryDataCharacterIsAHexDigitOrTheRecordIsRefused) {
  // Data fields of every length up to 40 bytes, of hex digits of either case,
  // with now and then any other character but a line end.
  std::mt19937 random(7);
  const std::string szDigits = "0123456789ABCDEFabcdef";
  for (int nLine = 0; nLine < 2000; ++nLine) {
    const std::size_t nData = static_cast<std::size_t>(nLine % 41) + 1;
    char szCount[3];
    std::snprintf(szCount, sizeof szCount, "%02X", static_cast<unsigned>(nData + 4));
    std::string szLine = std::string("S2") + szCount + "000000";
    const bool bOther = nLine % 3 == 0;
    for (std::size_t i = 0; i < 2 * nData; ++i) szLine += szDigits[random() % szDigits.size()];
    if (bOther) {
      char c = '\r';
      while (c == '\r' || c == '\n' || std::isxdigit(static_cast<unsigned char>(c)) != 0) {
        c = static_cast<char>(random() & 0xFF);
      }
      szLine[10 + random() % (2 * nData)] = c;
    }
    Bytes expected;
    unsigned nSum = static_cast<unsigned>(nData + 4);
    for (std::size_t i = 0; i < nData && !bOther; ++i) {
      expected.push_back(
          static_cast<std::uint8_t>(std::stoul(szLine.substr(10 + 2 * i, 2), nullptr, 16)));
      nSum += expected.back();
    }
    char szChecksum[3];
    std::snprintf(szChecksum, sizeof szChecksum, "%02X", 0xFFU - (nSum & 0xFFU));
    szLine += szChecksum;
    Bytes image;
    ASSERT_EQ(Core::DecodeLine(szLine, image),
              bOther ? Core::LineResult::NotHex : Core::LineResult::Taken)
        << szLine;
    ASSERT_EQ(image, expected) << nLine;
  }
}

TEST(SRecordReader, FindsTheFirstHeadInTheLine) {
  EXPECT_EQ(Core::FindRecordHead("S2080000001122"), 0U);
  EXPECT_EQ(Core::FindRecordHead("SS20800000011"), 1U);
  EXPECT_EQ(Core::FindRecordHead("xs3ffABCDEF"), 1U);
  EXPECT_EQ(Core::FindRecordHead("SA080000001122"), std::string_view::npos);
  EXPECT_EQ(Core::FindRecordHead("S2080G00001122"), std::string_view::npos);
  EXPECT_EQ(Core::FindRecordHead("S20800000"), std::string_view::npos);
}

// A missing file is an exception and not a false result, and the error carries the path as given
// together with the system's error number. The version query must let the same exception through.
TEST(SRecordReader, MissingFileRaisesImageFileErrorWithPathAndOsError) {
  ReaderVariant reader;
  Bytes buffer = kUntouched;
  const std::string szPath = "/nonexistent-dir/image.s19";
  try {
    reader.LoadFileForProgramming(szPath, buffer);
    FAIL() << "no error raised";
  } catch (const ImageFileError& e) {
    EXPECT_EQ(e.Path(), szPath);
    EXPECT_EQ(e.OsError(), ENOENT);
  }
  EXPECT_EQ(buffer, kUntouched);
  EXPECT_THROW(reader.GetFileVersion(szPath), ImageFileError);
}

TEST(SRecordReader, NonRegularFileRaisesImageFileErrorWithoutOpeningIt) {
  // The file is only needed for its directory, which serves as the first path that isn't a regular
  // file and as the place for the FIFO.
  TempFile file("x");
  const std::string szDir = std::filesystem::path(file.Path()).parent_path().string();
  std::vector<std::string> paths = {szDir};
#ifndef _WIN32  // Windows has no FIFO in the file system
  const std::string szFifo = (std::filesystem::path(szDir) / "fifo").string();
  ASSERT_EQ(mkfifo(szFifo.c_str(), 0600), 0);
  paths.push_back(szFifo);
  // Opening the FIFO would block until a writer came; this writer comes only
  // when the load has not returned by then, so a regression fails, not hangs.
  std::promise<void> loaded;
  // The thread uses szFifo by reference, so it has to be joined before that string goes out of
  // scope. Opening the write end releases a reader blocked in open, and closing it again gives
  // that reader end of file.
  std::thread guard([&szFifo, done = loaded.get_future()]() mutable {
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      std::FILE* pWriter = std::fopen(szFifo.c_str(), "w");
      if (pWriter != nullptr) std::fclose(pWriter);
    }
  });
#endif
  for (const std::string& szPath : paths) {
    ReaderVariant reader;
    Bytes buffer = kUntouched;
    try {
      reader.LoadFileForProgramming(szPath, buffer);
      // A non-fatal failure is needed here. FAIL() would return from the test past the join below,
      // and destroying a thread that is still joinable terminates the whole program.
      ADD_FAILURE() << "no error raised for " << szPath;
    } catch (const ImageFileError& e) {
      EXPECT_EQ(e.Path(), szPath);
      EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(buffer, kUntouched);
  }
#ifndef _WIN32
  // Must come before the join, or the guard would sit out its ten seconds and then open the FIFO
  // for writing.
  loaded.set_value();
  guard.join();
#endif
}

// Version scans over images.

Bytes WithText(Bytes image, std::size_t nAt, const std::string& szText) {
  // at() throws when the text doesn't fit, so a wrong offset in a test shows up at once instead of
  // writing past the image.
  for (std::size_t i = 0; i < szText.size(); ++i)
    image.at(nAt + i) = static_cast<std::uint8_t>(szText[i]);
  return image;
}

// Spells each character as two bytes with the zero byte first, so '@' becomes 00 40.
Bytes Wide(const std::string& szText) {
  Bytes out;
  for (const char c : szText) {
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

TEST(VersionScan, ShortTextIsFollowedByTheNextBytesZerosIncluded) {
  const Bytes image = WithText(Bytes(200, 0), 20, "@(#)V1.2.3b");
  const std::string szVersion = Core::ScanVersion(image);
  // The scan takes 52 bytes after the marker whatever they are: 7 characters of text and 45 zeros.
  // The zeros are built as a string with a length, because a plain literal would end at the first
  // one.
  EXPECT_EQ(szVersion, std::string("V1.2.3b") + std::string(45, '\0'));
}

// The texts are joined without a separator, so the second one starts at offset 52 of the result.
TEST(VersionScan, EveryMarkerAppendsFiftyTwoCharacters) {
  Bytes image = MakeImage(400, "FIRST", 10);
  image = WithText(image, 200, "@(#)SECOND");
  const std::string szVersion = Core::ScanVersion(image);
  ASSERT_EQ(szVersion.size(), 104U);
  EXPECT_EQ(szVersion.substr(0, 5), "FIRST");
  EXPECT_EQ(szVersion.substr(52, 6), "SECOND");
}

// Marker and text take 4 + 52 = 56 bytes. In an image of 56 bytes the text ends on the last byte
// and isn't found; one byte more and it is. The three-byte image is shorter than the marker itself
// and must give an empty text.
TEST(VersionScan, MarkerTextMustEndBeforeTheLastByte) {
  const std::string szText = "@(#)" + std::string(52, 'v');
  EXPECT_EQ(Core::ScanVersion(WithText(Bytes(56, 0), 0, szText)), "");
  EXPECT_EQ(Core::ScanVersion(WithText(Bytes(57, 0), 0, szText)), std::string(52, 'v'));
  EXPECT_EQ(Core::ScanVersion(Bytes{0x40, 0x28, 0x23}), "");
}

// The wide form takes 2 * 56 = 112 bytes after 8 filler bytes, so its last byte is at index 119.
// With 121 bytes it's found; with 120 it ends on the last byte and isn't, the same limit as for
// byte text.
TEST(VersionScan, SixteenBitTextIsReadFromEverySecondByte) {
  const std::string szVersion = "Wide v2" + std::string(45, '.');
  const Bytes wide = Wide("@(#)" + szVersion);
  Bytes image(8, 0x55);
  image.insert(image.end(), wide.begin(), wide.end());
  image.push_back(0x55);
  EXPECT_EQ(Core::ScanVersion(image), szVersion);
  image.pop_back();  // now the text ends on the last byte
  EXPECT_EQ(Core::ScanVersion(image), "");
}

TEST(VersionScan, WideScanOnlyWhenNoByteMarker) {
  const Bytes wide = Wide("@(#)" + std::string(52, 'w'));
  Bytes image = MakeImage(100, "narrow", 0);
  image.insert(image.end(), wide.begin(), wide.end());
  // The extra bytes keep the wide text clear of the end-of-image limit. It would be found if the
  // wide scan ran, so a result of 52 characters instead of 104 shows that it didn't.
  image.resize(image.size() + 10, 0);
  const std::string szVersion = Core::ScanVersion(image);
  ASSERT_EQ(szVersion.size(), 52U);
  EXPECT_EQ(szVersion.substr(0, 6), "narrow");
}

TEST(VersionScan, NoMarkerGivesEmptyText) { EXPECT_EQ(Core::ScanVersion(MakeImage(1000)), ""); }

TEST(GetFileVersion, ReadsTheTextFromTheFile) {
  TempFile file(SRecordFile(MakeImage(300, "App 4.5", 40)));
  ReaderVariant reader;
  const std::string szVersion = reader.GetFileVersion(file.Path());
  ASSERT_EQ(szVersion.size(), 52U);
  EXPECT_EQ(szVersion.substr(0, 7), "App 4.5");
}

// The load of such a file gives false, but here that becomes an empty text, without the exception
// a missing file raises.
TEST(GetFileVersion, FileWithoutDataGivesEmptyText) {
  TempFile file(SRecordLine('0', 0, {'x'}) + "\n" + SRecordLine('9', 0, {}) + "\n");
  ReaderVariant reader;
  EXPECT_EQ(reader.GetFileVersion(file.Path()), "");
}

}  // namespace
