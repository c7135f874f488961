// Loading an image file into the bootloader object: the status reports of a
// load and of the file-version query, and files that cannot be read.
#include "DownloadTestSupport.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::MakeImage;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::SRecordLine;
using BootloaderTest::TempFile;
using BootloaderTest::VirtualClock;
using PacketTest::EventLog;
using Kind = ScriptedDevice::CallKind;
using Strings = std::vector<std::string>;

namespace {

const std::string kHeader = SRecordLine('0', 0, {'h', 'd', 'r'}) + "\n";

class Loading : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, not of this list: dev needs clock, bl
  // needs both and a needs bl, so the fields below must keep their order. The flags given to bl
  // make its wake-up a BREAK of 300 ms, which LoadReports looks for on the device.
  Loading() : dev(clock), bl(true, &dev, false, 300, false, &clock), a(bl) { log.Attach(bl); }
  bool Load(const std::string& szText) {
    TempFile f(szText);
    return a.LoadFileForProgramming(f.Path());
  }

  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess a;
  EventLog log;
};

struct LoadCase {
  const char* szName;
  std::string szText;
  bool bLoaded;
  // Compared as a whole, so order, spelling and double spaces count, and one report too many fails
  // the case.
  Strings status;
  // Extent from the first record's address to the end of the furthest one, checked after failed
  // loads too. A record with a wrong checksum still counts (0x020010 - 0x020000 + 1 = 17), but one
  // that cannot be placed does not (RecordBelowTheOrigin stays at 2).
  std::int32_t nSize;
  bool bBreak;  // the wake-up sequence after a bad record
};
// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
[[maybe_unused]] void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.szName; }

// Loading already derives from ::testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class LoadReports : public Loading, public ::testing::WithParamInterface<LoadCase> {};

}  // namespace

TEST_P(LoadReports, InOrder) {
  const LoadCase& c = GetParam();
  EXPECT_EQ(Load(c.szText), c.bLoaded);
  EXPECT_EQ(log.Status(), c.status);
  EXPECT_EQ(a.SizeOfProgFile(), c.nSize);
  EXPECT_EQ(dev.CallsOf(Kind::SendBreak).size(), c.bBreak ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadReports,
    ::testing::Values(
        LoadCase{"FourBytes",
                 kHeader + "S208000000112233444D\n",
                 true,
                 {"File loaded,  4 bytes "},
                 4,
                 false},
        LoadCase{"BadChecksum",
                 kHeader + "S208000000112233444E\n",
                 false,
                 {"Checksum error, ending file load"},
                 4,
                 true},
        LoadCase{
            "OriginReportedOnceFirst",
            kHeader + SRecordLine('2', 0x020000, {1, 2}) + "\n" + SRecordLine('2', 0x020100, {3}) +
                "\n",
            true,
            {"Applying offest to all program locations of 131072 ", "File loaded,  257 bytes "},
            257,
            false},
        LoadCase{"OriginThenChecksumError",
                 kHeader + SRecordLine('2', 0x020000, {1, 2}) + "\n" +
                     BootloaderTest::SRecordLineWithChecksum('2', 0x020010, {3}, 0x00) + "\n",
                 false,
                 {"Applying offest to all program locations of 131072 ",
                  "Checksum error, ending file load"},
                 17,
                 true},
        // A record that cannot be placed ends the load like a corrupt one.
        LoadCase{"RecordBelowTheOrigin",
                 kHeader + SRecordLine('2', 0x020000, {1, 2}) + "\n" +
                     SRecordLine('2', 0x010000, {3}) + "\n",
                 false,
                 {"Applying offest to all program locations of 131072 ",
                  "Error - Record on line 3 lies below the address of the first record, ending "
                  "file load"},
                 2,
                 true},
        LoadCase{"RecordTwoMiBOnDoesNotWrap",
                 kHeader + SRecordLine('3', 0x08000000, {1, 2}) + "\n" +
                     SRecordLine('3', 0x08200000, {3}) + "\n",
                 false,
                 {"Error - Record on line 3 ends past the 2097151 bytes of the image, ending file "
                  "load"},
                 2,
                 true},
        LoadCase{"SparseImageReportsItsExtent",
                 kHeader + SRecordLine('2', 0, Bytes(16, 1)) + "\n" +
                     SRecordLine('2', 0x30000, Bytes(16, 2)) + "\n",
                 true,
                 {"File loaded,  196624 bytes "},
                 196624,
                 false},
        LoadCase{"S1DataBesideOthers",
                 kHeader + SRecordLine('2', 0, {1}) + "\n" + SRecordLine('1', 1, {2}) + "\n",
                 true,
                 {"File loaded,  2 bytes "},
                 2,
                 false},
        LoadCase{"NoHexDigitInARecord",
                 kHeader + SRecordLine('2', 0, {1}) + "\nS20500000 02F8\n",
                 false,
                 {"Error - Record on line 3 holds a character that is no hexadecimal digit, "
                  "ending file load"},
                 1,
                 true},
        LoadCase{"RecordShorterThanItsCount",
                 kHeader + "S208000000112233\r\n",
                 false,
                 {"Error - Record on line 2 does not hold what its count says, ending file load"},
                 0,
                 true},
        LoadCase{"OnlyTypeOneRecords",
                 kHeader + SRecordLine('1', 0, {1, 2, 3}) + "\n",
                 true,
                 {"File loaded,  3 bytes "},
                 3,
                 false},
        LoadCase{"NoHeader", "S208000000112233444D\n", false, {}, 0, false},
        LoadCase{"Empty", "", false, {}, 0, false}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.szName); });

TEST_F(Loading, ImageIsFilledAndPlacedFromTheOrigin) {
  ASSERT_TRUE(Load(kHeader + SRecordLine('2', 0x020000, {0xAB}) + "\n" +
                   SRecordLine('2', 0x020100, {0xCD}) + "\n"));
  // The index is the address less that of the first record: 0x020100 - 0x020000 = 0x100. Bytes
  // that no record covers read 0xFF, both between the records and at the end of the buffer.
  EXPECT_EQ(a.ProgData()[0], 0xAB);
  EXPECT_EQ(a.ProgData()[0x100], 0xCD);
  EXPECT_EQ(a.ProgData()[1], 0xFF);
  EXPECT_EQ(a.ProgData().back(), 0xFF);
}

TEST_F(Loading, MissingOrUnreadableFileLeavesTheImageAndReportsNothing) {
  ASSERT_TRUE(Load(kHeader + "S208000000112233444D\n"));
  log.Clear();
  // Mended: a folder (something that exists but cannot be read) fails like a
  // missing file, without an exception.
  // A FIFO is never opened, so the load returns at once.
  const TempFile other("");
  std::vector<std::string> paths = {std::string("/nonexistent/image.s19"),
                                    std::filesystem::temp_directory_path().string()};
#ifndef _WIN32  // Windows has no FIFO in the file system
  const std::string szFifo = (std::filesystem::path(other.Path()).parent_path() / "fifo").string();
  ASSERT_EQ(mkfifo(szFifo.c_str(), 0600), 0);
  paths.push_back(szFifo);
#endif
  for (const std::string& szPath : paths) {
    EXPECT_FALSE(a.LoadFileForProgramming(szPath)) << szPath;
    EXPECT_EQ(bl.GetFileVersion(szPath), "Invalid file version") << szPath;
  }
  EXPECT_TRUE(log.Status().empty());
  EXPECT_EQ(a.SizeOfProgFile(), 4);
  EXPECT_EQ(a.ProgData()[0], 0x11);
  EXPECT_TRUE(dev.Calls().empty());
}

TEST(LoadingWithoutDevice, ChecksumErrorSendsNothing) {
  VirtualClock clock;
  CQVDBootLoader bl(true, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  EventLog log;
  log.Attach(bl);
  TempFile f(kHeader + "S208000000112233444E\n");
  // The load fails here, so the text is returned and the checksum error is the sole report. When a
  // file loads but has no marker, the same text is reported as well: see FileVersionWithoutMarker.
  EXPECT_EQ(bl.GetFileVersion(f.Path()), "Invalid file version");
  EXPECT_EQ(log.Status(), (Strings{"Checksum error, ending file load"}));
  // Without a device the wake-up after the bad record is left out together with its pauses.
  EXPECT_EQ(clock.NowMS(), 0);
}

TEST_F(Loading, FileVersionReportsVersionSizeAndSectors) {
  // The expected sectors fit nLength / 65536 + 1: 65536 gives 2, while 65535 and 57 give 1. The
  // length 57 is one more than the 56 at which the marker is not found. Lengths fall from pass to
  // pass, so a size left over from an earlier load would show.
  for (const auto& [nLength, nSectors] :
       {std::pair<std::size_t, int>{65536, 2}, {65535, 1}, {57, 1}}) {
    log.Clear();
    const auto image = MakeImage(nLength, "Firmware 2.1", 0);
    auto file = PacketTest::ImageFile(image);
    const std::string szVersion = PacketTest::VersionAt(image, 0);
    EXPECT_EQ(bl.GetFileVersion(file->Path()), szVersion);
    EXPECT_EQ(log.Status(),
              (Strings{"File loaded,  " + std::to_string(nLength) + " bytes ",
                       "File Version: " + szVersion, "Size of file " + std::to_string(nLength),
                       "Number of sectors " + std::to_string(nSectors)}));
  }
  EXPECT_TRUE(dev.Calls().empty());  // the query talks to no unit
}

TEST_F(Loading, FileVersionWithoutMarker) {
  // 56 bytes are too few for the marker at offset 0 to be found.
  auto file = PacketTest::ImageFile(MakeImage(56, "Too short", 0));
  EXPECT_EQ(bl.GetFileVersion(file->Path()), "Invalid file version");
  EXPECT_EQ(log.Status(), (Strings{"File loaded,  56 bytes ", "Invalid file version"}));
  log.Clear();
  TempFile noData(kHeader + SRecordLine('9', 0, {}) + "\n");
  EXPECT_EQ(bl.GetFileVersion(noData.Path()), "Invalid file version");
  EXPECT_EQ(log.Status(), (Strings{"File loaded,  0 bytes ", "Invalid file version"}));
}

TEST_F(Loading, WideVersionText) {
  Bytes image(200, 0x00);
  const std::string szMarker = "@(#)V1.2";
  // Each character takes two bytes, a zero and then the character: '@' lands at index 1, '(' at 3
  // and the final '2' at 15.
  for (std::size_t i = 0; i < szMarker.size(); ++i) image[2 * i + 1] = szMarker[i];
  auto file = PacketTest::ImageFile(image);
  // The marker is dropped and the version fills 52 characters, here 4 of text and 48 spaces.
  EXPECT_EQ(bl.GetFileVersion(file->Path()), "V1.2" + std::string(48, ' '));
}

TEST_F(Loading, SparseImageTooLargeIsRefusedBeforeTheUnitIsAsked) {
  // A small body and one record far beyond it: the whole extent would have to
  // be sent, and it does not fit.
  struct Case {
    const char* szName;
    std::uint32_t nFarAddress;
    bool bUpdate;
    std::string szRefusal;
  };
  // 0x1F0000 + 16 = 2031632, which is 17 more than the 2031615 that fit. For the update the extent
  // is 0x10000 + 16 = 65552.
  const Case cases[] = {
      {"Download", 0x1F0000, false,
       "Error - Image of 2031632 bytes too large, at most 2031615 bytes fit"},
      {"Update", 0x10000, true, "New bootloader too large to fit in FLASH"},
  };
  // UpdateBootloader gets the same text below, so the refusal expected there is about the size and
  // not about access.
  ASSERT_TRUE(bl.Settings().SetUpdateAccessText("AbcdefGHIJ0123456789klmnopQRSTuvw"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    log.Clear();
    dev.ClearCalls();
    const Bytes body = MakeImage(1000, "Sparse 1", 0);
    // The body is written without its termination record, because the far record still has to
    // follow it as data.
    TempFile f(BootloaderTest::SRecordFile(body, {.bTermination = false}) +
               SRecordLine('2', c.nFarAddress, Bytes(16, 0x5A)) + "\n");
    const bool bResult =
        c.bUpdate ? bl.UpdateBootloader("AbcdefGHIJ0123456789klmnopQRSTuvw", f.Path(), &dev)
                  : bl.DownloadApplication(0, f.Path(), &dev);
    EXPECT_FALSE(bResult);
    ASSERT_FALSE(log.Status().empty());
    // The refusal is compared with the last report, since the load makes reports of its own before
    // it.
    EXPECT_EQ(log.Status().back(), c.szRefusal);
    EXPECT_EQ(a.SizeOfProgFile(), static_cast<std::int32_t>(c.nFarAddress + 16));
    EXPECT_TRUE(dev.CallsOf(Kind::Transmit).empty());
  }
}

TEST_F(Loading, LoadedImageIsSentWithoutABufferOfItsOwn) {
  // Many objects share one loaded image: none makes the 2 MiB buffer that a
  // file load fills.
  const std::string szText = kHeader + SRecordLine('2', 0x020000, {0xAB, 0xCD}) + "\n";
  // FromBytes takes the text of an S-record file, not the binary image it describes.
  const Bootloader::FirmwareImage image = Bootloader::FirmwareImage::FromBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(szText.data()), szText.size()));
  // The records themselves are valid, so the failed download below comes from the missing version
  // text.
  ASSERT_TRUE(image.PacketView().Ok());
  EXPECT_FALSE(bl.DownloadApplication(1, image, &dev));  // no version text in it
  // This object has loaded no file, so its own buffer was not made, yet the reports are those of a
  // file load.
  EXPECT_TRUE(a.ProgData().empty());
  EXPECT_EQ(log.Status(),
            (std::vector<std::string>{"Applying offest to all program locations of 131072 ",
                                      "File loaded,  2 bytes ", "Invalid file version"}));
}
