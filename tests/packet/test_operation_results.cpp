// What an operation hands back and reports: the host's copy of a slot entry,
// progress that never goes back, the file-version query that talks to no
// device, a status handler's failure on the reception thread, and release
// through the base class.
#include "DownloadTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::HexBytes;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::TempFile;
using BootloaderTest::VirtualClock;
using PacketTest::Answer;
using PacketTest::EventLog;
using Strings = std::vector<std::string>;

namespace {

AppStruct Entry(std::uint32_t nLength, std::uint32_t nInverse) {
  AppStruct app;
  app.nAppLength = static_cast<std::int32_t>(nLength);
  app.nAppLengthInverse = nInverse;
  return app;
}

class Results : public ::testing::Test {
 protected:
  Results() : dev(clock), bl(true, &dev, false, 300, false, &clock), a(bl), unit(dev) {
    log.Attach(bl);
    dev.SetResponder([this](const Bytes& sent) { return unit(sent); });
  }

  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess a;
  EventLog log;
  PacketTest::FakeUnit unit;
};

}  // namespace

TEST(HoldsImage, LengthAndItsInverse) {
  struct Row {
    std::uint32_t nLength;
    std::uint32_t nInverse;
    bool bImage;
  };
  const Row rows[] = {
      {1000, ~1000U, true},
      {0xFFFFFFFF, 0xFFFFFFFF, false},  // erased flash
      {0xFFFFFFFF, 0, false},
      {0, 0, false},  // erased by the host
      {1000, 0, false},
      {1000, ~1001U, false},
      {0x7FFFFFFF, 0x80000000, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.nLength);
    EXPECT_EQ(HoldsImage(Entry(row.nLength, row.nInverse)), row.bImage);
  }
}

TEST_F(Results, SlotTableEntryIsTheCopyAsLastRead) {
  for (const std::int32_t nSlot : {-1, 0, 1, 3, 4}) EXPECT_FALSE(bl.SlotTableEntry(nSlot));
  std::vector<std::string> names;
  std::vector<std::int32_t> lengths;
  std::vector<std::int32_t> crcs;
  std::int32_t nActive = -1;
  ASSERT_TRUE(bl.GetApplicationDetails(names, lengths, crcs, nActive, &dev));
  const auto entry = bl.SlotTableEntry(0);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->nAppLength, 100);
  EXPECT_EQ(entry->nActive, 1);
  EXPECT_TRUE(HoldsImage(*entry));
  EXPECT_EQ(bl.SlotTableEntry(1)->nAppLength, 0);
  // The unit has two slots: entries 2 and 3 are not the unit's.
  EXPECT_FALSE(bl.SlotTableEntry(2));
  EXPECT_FALSE(bl.SlotTableEntry(-1));
  // An erase changes the copy.
  ASSERT_TRUE(bl.EraseApplication(0, &dev));
  EXPECT_FALSE(HoldsImage(*bl.SlotTableEntry(0)));
}

TEST_F(Results, ProgressNeverGoesBackWhenASectorIsResent) {
  // Sector 0's commit is refused five times: the sector goes out again.
  unit.fnAnswer = [](std::uint8_t t, int n) {
    return t == 0x03 && n < 5 ? Answer::Nack : Answer::Default;
  };
  auto file = PacketTest::ImageFile(BootloaderTest::MakeImage(100000, "Resend"));
  ASSERT_TRUE(bl.DownloadApplication(0, file->Path(), &dev));
  const std::vector<int> first = {6, 12, 18, 25, 31, 37, 43, 50};
  const std::vector<int> second = {56, 62, 68, 75, 81, 87, 93, 100};
  std::vector<int> expected = {0};
  expected.insert(expected.end(), first.begin(), first.end());
  expected.insert(expected.end(), 8, 50);  // the resent sector
  expected.insert(expected.end(), second.begin(), second.end());
  expected.push_back(100);
  EXPECT_EQ(log.Progress(), expected);
}

TEST_F(Results, FileVersionTouchesNoDeviceOfAnEarlierOperation) {
  ASSERT_EQ(bl.GetBootLoaderVersion(&dev), "Bootloader firmware version 1-2-3-4");
  dev.ClearCalls();
  log.Clear();
  const std::string szHeader = BootloaderTest::SRecordLine('0', 0, {'h'}) + "\n";
  const TempFile broken(szHeader + "S208000000112233444E\n");
  const auto image = BootloaderTest::MakeImage(1000, "Query");
  const auto good = PacketTest::ImageFile(image);
  const std::int64_t nBefore = clock.NowMS();
  EXPECT_EQ(bl.GetFileVersion(broken.Path()), "Invalid file version");
  EXPECT_EQ(bl.GetFileVersion(good->Path()), PacketTest::VersionAt(image));
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_EQ(log.Status().front(), "Checksum error, ending file load");
  EXPECT_EQ(clock.NowMS(), nBefore);  // no wake-up pause either
  // The object still holds the earlier operation's device.
  EXPECT_EQ(a.CommsInterface(), &dev);
}

TEST_F(Results, StatusHandlerFailureOnReceptionIsReportedOnTheCallersThread) {
  struct Row {
    std::function<void()> fnThrow;
    std::string szText;
  };
  const Row rows[] = {
      {[] { throw std::runtime_error("display gone"); }, "display gone"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szText);
    CQVDBootLoader bl2(true, &dev, false, 300, false, &clock);
    CQVDBootLoaderTestAccess a2(bl2);
    EventLog log2;
    log2.Attach(bl2);
    const auto thrower = Kestrix::Communication::ReceiveData::FromFunction(
        [&row](void*, const Kestrix::Communication::EventArgs& args) {
          const auto* p = dynamic_cast<const BootloaderStatusEventArgs*>(&args);
          if (p != nullptr && p->status == "Packet CRC error") row.fnThrow();
        });
    bl2.SubscribeForStatus(thrower);
    a2.Subscribe();
    // A corrupted frame and a good acknowledgement behind it in one chunk:
    // parsing goes on past the handler's failure.
    dev.DeliverAfter(10, HexBytes("AA BF 01 00 01 00 4C AA BF 01 00 01 00 4B"));
    EXPECT_TRUE(a2.ReceiveAck());
    EXPECT_EQ(log2.Status(),
              (Strings{"Packet CRC error",
                       "Error - A status handler failed on the reception thread: " + row.szText}));
    // Reported once.
    dev.DeliverAfter(10, PacketTest::AckFrame());
    EXPECT_TRUE(a2.ReceiveAck());
    EXPECT_EQ(log2.Status().size(), 2U);
    a2.UnSubscribe();
  }
}

namespace {
// A host's subclass that releases more of its own.
class HostBootloader : public CQVDBootLoader {
 public:
  using CQVDBootLoader::CQVDBootLoader;
  using CQVDBootLoader::Dispose;
  void Dispose() override {
    ++nReleased;
    CQVDBootLoader::Dispose();
  }
  int nReleased = 0;
};
}  // namespace

TEST(Release, DisposeThroughTheBaseReachesTheSubclass) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  HostBootloader host(true, &dev, true, 300, false, &clock);
  dev.ClearCalls();
  CQVDBootLoader& base = host;
  base.Dispose();
  EXPECT_EQ(host.nReleased, 1);
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::SendBreak).size(), 1U);
}

TEST_F(Results, AWriteWhoseAnswerIsLostCountsWhenTheTableReadBackHoldsIt) {
  // The unit takes the table write but its acknowledgement never arrives: the
  // table it holds decides, for each operation that writes one.
  struct Row {
    const char* szOperation;
    std::function<bool()> fnRun;
  };
  std::unique_ptr<TempFile> file = PacketTest::ImageFile(BootloaderTest::MakeImage(1000, "Lost"));
  const Row rows[] = {
      {"download", [&] { return bl.DownloadApplication(1, file->Path(), &dev); }},
      {"erase", [&] { return bl.EraseApplication(0, &dev); }},
      {"set running", [&] { return bl.SetRunningApplication(1, &dev); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szOperation);
    // Every operation reads the table first, so SetRunningApplication knows the count.
    std::vector<std::string> names;
    std::vector<std::int32_t> lengths;
    std::vector<std::int32_t> crcs;
    std::int32_t nActive = -1;
    ASSERT_TRUE(bl.GetApplicationDetails(names, lengths, crcs, nActive, &dev));
    unit.counts.clear();
    unit.fnAnswer = [](std::uint8_t ucType, int) {
      return ucType == 0x05 ? Answer::Lost : Answer::Default;
    };
    log.Clear();
    EXPECT_TRUE(row.fnRun());
    const Strings status = log.Status();
    EXPECT_NE(std::find(status.begin(), status.end(), "Comms timeout"), status.end());
    unit.fnAnswer = nullptr;
  }
  // A write that is refused is not read back.
  unit.fnAnswer = [](std::uint8_t ucType, int) {
    return ucType == 0x05 ? Answer::Nack : Answer::Default;
  };
  dev.ClearCalls();
  EXPECT_FALSE(bl.EraseApplication(0, &dev));
  const auto sent = dev.Transmitted();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()[2], 0x05);
}
