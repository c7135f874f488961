#include "DownloadTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::HexBytes;
using BootloaderTest::MakeImage;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::TempFile;
using BootloaderTest::ToHex;
using BootloaderTest::VirtualClock;
using PacketTest::Answer;
using PacketTest::CountOf;
using PacketTest::DataAddresses;
using PacketTest::EventLog;
using PacketTest::Occurrences;
using PacketTest::Payloads;
using Kind = ScriptedDevice::CallKind;
using Strings = std::vector<std::string>;
using Addresses = std::vector<std::uint32_t>;

namespace {

constexpr int kErr = -1000;  // an error progress report in EventLog

// Addresses of the packets of sector `nSector` on a serial line.
Addresses SectorAddresses(std::uint32_t nSector) {
  // Eight packets of 8192 bytes fill one sector of 65536, so sector 1 gives 65536, 73728 and so on
  // up to 122880. The last packet is full too, whatever the image length.
  Addresses out;
  for (std::uint32_t i = 0; i < 8; ++i) out.push_back(nSector * 65536 + i * 8192);
  return out;
}

// Joins address lists in sending order and keeps duplicates, so a resent sector is expected by
// naming it twice.
Addresses Concat(std::initializer_list<Addresses> parts) {
  Addresses out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A download over a scripted serial line (line BREAK wake-up, old style) to a
// unit with two slots.
class Download : public ::testing::Test {
 public:
  // Members are built in declaration order, not in the order of this list: the clock must exist
  // before the device, the device before the loader and the unit, and the loader before its test
  // access. Keep the declarations in that order. The log is attached before a test acts, so it
  // also sees the first reports.
  Download() : dev(clock), bl(true, &dev, false, 300, false, &clock), a(bl), unit(dev) {
    log.Attach(bl);
    dev.SetResponder([this](const Bytes& sent) { return unit(sent); });
  }
  // Keeps the image file in the fixture, replacing that of an earlier run, because the path must
  // stay usable until the download has returned.
  bool Run(const std::vector<std::uint8_t>& image, std::int32_t nSlot = 0) {
    file = PacketTest::ImageFile(image);
    return bl.DownloadApplication(nSlot, file->Path(), &dev);
  }
  // Answers requests of `ucType` as `fn(n)` says, the n-th counted from 0.
  void Answering(std::uint8_t ucType, std::function<Answer(int)> fn) {
    // Replaces the whole answer rule, so a second call drops the first. Tests that steer two
    // request types at once set `unit.fnAnswer` themselves.
    unit.fnAnswer = [ucType, fn](std::uint8_t t, int n) {
      return t == ucType ? fn(n) : Answer::Default;
    };
  }
  // A 1000-byte image with a version text.
  std::string Good() {
    file = PacketTest::ImageFile(MakeImage(1000, "Row app"));
    return file->Path();
  }
  // Counts back from the latest call of that kind: 0 is the last, 1 the one before. If there are
  // too few calls, the unsigned index wraps round and `at` throws, which fails the test instead of
  // giving a made-up time.
  std::int64_t TimeOf(Kind kind, std::size_t nFromEnd = 0) const {
    const auto calls = dev.CallsOf(kind);
    return calls.at(calls.size() - 1 - nFromEnd).nAtMS;
  }

  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess a;
  EventLog log;
  PacketTest::FakeUnit unit;
  std::unique_ptr<TempFile> file;
};

}  // namespace

TEST_F(Download, HundredThousandBytesInTwoSectors) {
  const auto image = MakeImage(100000, "Demo application 1.0");
  ASSERT_TRUE(Run(image, 1));
  const auto padded = PacketTest::Padded(image, 2);
  const std::string szInit = ToHex(PacketTest::UnitFrame(0x01, HexBytes("01 02")));
  const std::string szCommit0 =
      ToHex(PacketTest::UnitFrame(0x03, {0x00, PacketTest::SectorCrc(padded, 0)}));
  const std::string szCommit1 =
      ToHex(PacketTest::UnitFrame(0x03, {0x01, PacketTest::SectorCrc(padded, 1)}));
  // Every acknowledged request: the unit's 10 ms, then the quiet the host
  // waits for before an acceptance counts.
  const std::int64_t nAck = 10 + Bootloader::Packet::kAckSettleSerialMS;
  const auto at = [](std::int64_t nMS, const std::string& sz) {
    return std::to_string(nMS) + " " + sz;
  };
  Strings expected{"0 Subscribe",
                   "0 Flush",
                   "200 Baud 9600",
                   "200 Break 300",
                   "750 Flush",
                   "800 Tx AA BF 04 00 00 9E",
                   "820 Flush",
                   "820 Baud 9600",
                   "820 Break 300",
                   "1370 Flush",
                   "1420 Tx " + szInit,
                   at(1420 + nAck, "Tx AA BF 06 00 01 05 F2"),
                   at(1500 + nAck, "Baud 57600"),
                   at(1580 + nAck, "Tx AA BF 06 00 01 05 F2")};
  // Each Commit and the table write go out once the stale-answer window has
  // passed since the last acceptance (of which the settle has passed already),
  // after a flush.
  const std::int64_t nWindow =
      Bootloader::Packet::kStaleAnswerWindowMS - Bootloader::Packet::kAckSettleSerialMS;
  const std::int64_t nFirstData = 1580 + 2 * nAck;
  for (int i = 0; i < 8; ++i)
    expected.push_back(at(nFirstData + nAck * i, "Tx Data " + std::to_string(8192 * i)));
  const std::int64_t nCommit0 = nFirstData + 8 * nAck + nWindow;
  expected.push_back(at(nCommit0, "Flush"));
  expected.push_back(at(nCommit0, "Tx " + szCommit0));
  for (int i = 0; i < 8; ++i) {
    expected.push_back(
        at(nCommit0 + (1 + i) * nAck, "Tx Data " + std::to_string(65536 + 8192 * i)));
  }
  const std::int64_t nCommit1 = nCommit0 + 9 * nAck + nWindow;
  expected.push_back(at(nCommit1, "Flush"));
  expected.push_back(at(nCommit1, "Tx " + szCommit1));
  // The table write, and its read-back after the 50 ms of a suppressed wake-up.
  const std::int64_t nTableWrite = nCommit1 + nAck + nWindow;
  const std::int64_t nReadBack = nTableWrite + nAck + 50;
  for (const std::string& sz : {at(nTableWrite, "Flush"), at(nTableWrite, "Tx Table 2"),
                                at(nReadBack, "Tx AA BF 04 00 00 9E"),
                                at(nReadBack + 20, "Baud 9600"), at(nReadBack + 20, "Break 300"),
                                at(nReadBack + 570, "Flush"), at(nReadBack + 620, "UnSubscribe")}) {
    expected.push_back(sz);
  }
  EXPECT_EQ(PacketTest::ShortTimeline(dev), expected);
  EXPECT_EQ(clock.NowMS(), nReadBack + 720);

  // Every packet is full: the image, then 0xFF up to the end of sector 1.
  const auto packets = PacketTest::DataPackets(dev);
  ASSERT_EQ(packets.size(), 16U);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].data, Bytes(padded.begin() + static_cast<std::ptrdiff_t>(8192 * i),
                                     padded.begin() + static_cast<std::ptrdiff_t>(8192 * (i + 1))));
  }
  EXPECT_EQ(padded[99999], image[99999]);
  EXPECT_EQ(padded[100000], 0xFF);

  EXPECT_EQ(log.Progress(), (std::vector<int>{0, 6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81,
                                              87, 93, 100, 100}));
  const std::string szVersion = PacketTest::VersionAt(image);
  EXPECT_EQ(log.Status(),
            (Strings{"File loaded,  100000 bytes ", "File Version: " + szVersion,
                     "Getting application details", "Number of application slots on system = 2",
                     "Sent init packet...", "Setting baud rate to 57600", "Sector 0 downloaded",
                     "Sector 1 downloaded", "Application downloaded to flash",
                     "Setting Application Details", "Getting application details",
                     "Number of application slots on system = 2", "Application downloaded to unit",
                     "Application Now Running"}));

  // The slot entry: length, its complement, running flag, image CRC, version.
  const std::uint8_t ucImageCrc = Core::Crc8(Core::kCrc8Table, image);
  const Bytes written = Payloads(dev, 0x05).at(0);
  ASSERT_EQ(written.size(), 128U);
  EXPECT_EQ(
      ToHex(Bytes(written.begin() + 64, written.begin() + 76)),
      ToHex(Bytes{0x00, 0x01, 0x86, 0xA0, 0xFF, 0xFE, 0x79, 0x5F, 0x00, 0x01, 0x00, ucImageCrc}));
  EXPECT_EQ(std::string(written.begin() + 76, written.end()), szVersion);
  EXPECT_EQ(written[9], 0x00);  // slot 0 no longer runs
  EXPECT_EQ(a.AppDetails()[1].nAppLength, 100000);
  EXPECT_EQ(a.AppDetails()[1].nActive, 1);
  EXPECT_FALSE(a.BreakTempDisable());
  EXPECT_EQ(dev.BaudRate(), 9600);
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

// The sector count is length / 65536 + 1, so 65536 bytes give 2, not 1. The second sector consists
// of 0xFF only, is still sent in full, and has the checksum 0x8D.
TEST_F(Download, ExactSectorSizeAddsASectorOfFill) {
  ASSERT_TRUE(Run(MakeImage(65536, "Sixty-four K")));
  EXPECT_EQ(Payloads(dev, 0x01).at(0), HexBytes("00 02"));
  const auto commits = Payloads(dev, 0x03);
  ASSERT_EQ(commits.size(), 2U);
  EXPECT_EQ(commits[1], HexBytes("01 8D"));
  EXPECT_EQ(DataAddresses(dev), Concat({SectorAddresses(0), SectorAddresses(1)}));
}

TEST_F(Download, SectorCountFollowsTheImageExtent) {
  // Records at 0 and 0x10000: two sectors, the second with that record.
  std::string szText = BootloaderTest::SRecordLine('0', 0, {'h'}) + "\n";
  szText += BootloaderTest::SRecordLine('2', 0, Bytes(16, 0x11)) + "\n";
  szText += BootloaderTest::SRecordLine('2', 0x10000, Bytes(16, 0x22)) + "\n";
  TempFile f(szText);
  // This test calls the inner steps itself, without `DownloadApplication` around them, so it also
  // has to subscribe and unsubscribe.
  a.Subscribe();
  ASSERT_TRUE(a.LoadFileForProgramming(f.Path()));
  ASSERT_TRUE(a.DownLoadApplicationInternal(true, false, 0));
  a.UnSubscribe();
  // The size is the end of the highest record, 0x10000 + 16 = 65552, not the 32 bytes that the
  // records hold. The gap between them goes out as 0xFF.
  EXPECT_EQ(a.SizeOfProgFile(), 65552);
  EXPECT_EQ(DataAddresses(dev), Concat({SectorAddresses(0), SectorAddresses(1)}));
  Bytes sector0(65536, 0xFF);
  std::fill_n(sector0.begin(), 16, 0x11);
  Bytes sector1(65536, 0xFF);
  std::fill_n(sector1.begin(), 16, 0x22);
  EXPECT_EQ(Payloads(dev, 0x03),
            (std::vector<Bytes>{{0x00, Core::Crc8(Core::kCrc8Table, sector0)},
                                {0x01, Core::Crc8(Core::kCrc8Table, sector1)}}));
  EXPECT_EQ(log.Status().back(), "Sector 1 downloaded");
}

TEST_F(Download, PacketRetriedWithSameBytesAndAddress) {
  // Requests 1 and 2 of this type are the first two sendings of the second packet. It gets through
  // at the third, so 8 packets take 10 sendings.
  Answering(0x02, [](int n) { return n == 1 || n == 2 ? Answer::Nack : Answer::Default; });
  ASSERT_TRUE(Run(MakeImage(1000, "Retry")));
  const auto packets = PacketTest::DataPackets(dev);
  ASSERT_EQ(packets.size(), 10U);
  EXPECT_EQ(DataAddresses(dev),
            (Addresses{0, 8192, 8192, 8192, 16384, 24576, 32768, 40960, 49152, 57344}));
  // Compares the first and the last of the three sendings of address 8192.
  EXPECT_EQ(packets[1].data, packets[3].data);
  EXPECT_EQ(Occurrences(log.Status(), "Retrying packet..."), 2U);
  EXPECT_EQ(Occurrences(log.Status(), "Downlink comms checksum error"), 2U);
}

TEST_F(Download, PacketNeverAcknowledgedIsSentFiveTimes) {
  Answering(0x02, [](int) { return Answer::Silent; });
  EXPECT_FALSE(Run(MakeImage(1000, "Silent")));
  // Each wait: the reply time-out plus the packet's 8202 bytes at 57600 baud,
  // then the late-answer window.
  const auto txs = dev.CallsOf(Kind::Transmit);
  std::vector<std::int64_t> dataTimes;
  // Byte 2 of a frame is its request type. The length test keeps data packets only: a full one has
  // 8202 bytes, made up of 6 frame bytes, 4 address bytes and 8192 data bytes.
  for (const auto& c : txs)
    if (c.bytes.size() > 10 && c.bytes[2] == 0x02) dataTimes.push_back(c.nAtMS);
  const std::int64_t nFirst = 1600 + 2 * Bootloader::Packet::kAckSettleSerialMS;
  // 7424 is 5000 ms of reply time-out, 1424 ms on the line (8202 x 10000 / 57600, rounded up) and
  // 1000 ms of late-answer window.
  EXPECT_EQ(dataTimes, (std::vector<std::int64_t>{nFirst, nFirst + 7424, nFirst + 2 * 7424,
                                                  nFirst + 3 * 7424, nFirst + 4 * 7424}));
  // The report follows each failed sending, the fifth included, although no sixth sending comes
  // after it.
  EXPECT_EQ(Occurrences(log.Status(), "Retrying packet..."), 5U);
  EXPECT_EQ(log.Status().back(), "Retrying packet...");
  EXPECT_EQ(log.Progress(), (std::vector<int>{0, kErr}));
  // The closing wake-up sequence, back at 9600 baud.
  EXPECT_EQ(TimeOf(Kind::SendBreak), nFirst + 5 * 7424);
  EXPECT_EQ(TimeOf(Kind::UnSubscribe), nFirst + 5 * 7424 + 600);
  EXPECT_EQ(clock.NowMS(), nFirst + 5 * 7424 + 700);
  EXPECT_EQ(dev.BaudRate(), 9600);
}

// Five refusals use up the commit's attempts, and the host then goes back to the sector's first
// packet. The addresses must start again at 0 and not run on into sector 1.
TEST_F(Download, CommitRefusedFiveTimesResendsTheSectorAtItsAddresses) {
  Answering(0x03, [](int n) { return n < 5 ? Answer::Nack : Answer::Default; });
  ASSERT_TRUE(Run(MakeImage(100000, "Resend")));
  EXPECT_EQ(DataAddresses(dev),
            Concat({SectorAddresses(0), SectorAddresses(0), SectorAddresses(1)}));
  const auto packets = PacketTest::DataPackets(dev);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(packets[i].data, packets[i + 8].data);
  const auto commits = Payloads(dev, 0x03);
  // Five refused commits, one accepted after the resend, and one for sector 1.
  ASSERT_EQ(commits.size(), 7U);
  EXPECT_EQ(commits[5], commits[0]);
  const Strings status = log.Status();
  EXPECT_EQ(Occurrences(status, "Retrying packet..."), 5U);
  EXPECT_EQ(Occurrences(status, "Retrying sector download"), 1U);
  EXPECT_EQ(Occurrences(status, "Sector 0 downloaded"), 1U);
  const auto nRetry = std::find(status.begin(), status.end(), "Retrying sector download");
  EXPECT_EQ(*(nRetry - 1), "Retrying packet...");
  EXPECT_EQ(*(nRetry + 1), "Sector 0 downloaded");
}

TEST_F(Download, CommitAttemptsSpentAreMissingFromTheNextPacket) {
  // Sector 0's commit goes through at its third sending, which leaves sector
  // 1's first packet three sendings.
  unit.fnAnswer = [](std::uint8_t t, int n) {
    if (t == 0x03 && n < 2) return Answer::Nack;
    if (t == 0x02 && n >= 8) return Answer::Nack;
    return Answer::Default;
  };
  EXPECT_FALSE(Run(MakeImage(100000, "Budget")));
  EXPECT_EQ(DataAddresses(dev), Concat({SectorAddresses(0), {65536, 65536, 65536}}));
  EXPECT_EQ(log.Progress().back(), kErr);
}

TEST_F(Download, FifthExhaustedCommitEndsTheDownload) {
  Answering(0x03, [](int) { return Answer::Nack; });
  EXPECT_FALSE(Run(MakeImage(1000, "Doomed")));
  // The sector goes out five times in all: first sending and four resends.
  EXPECT_EQ(DataAddresses(dev).size(), 40U);
  EXPECT_EQ(Payloads(dev, 0x03).size(), 25U);
  const Strings status = log.Status();
  // The fifth report comes before the download gives up, so there is one more report than there
  // are resends.
  EXPECT_EQ(Occurrences(status, "Retrying sector download"), 5U);
  EXPECT_EQ(Occurrences(status, "Retrying packet..."), 25U);
  EXPECT_EQ(Strings(status.end() - 2, status.end()),
            (Strings{"Retrying sector download", "Download Failed"}));
  // Already at the download speed: the speed request sends nothing.
  EXPECT_EQ(Payloads(dev, 0x06).size(), 2U);
  const auto progress = log.Progress();
  // This ending reports "Download Failed" as status only. A packet that runs out of attempts
  // reports error progress instead.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), kErr), 0);
  EXPECT_EQ(CountOf(dev, Kind::SendBreak), 3U);
}

TEST_F(Download, CommitEndingWithRefusedSpeedReportsBaudFailure) {
  // The download speed changes while the sector is on its way, and the unit
  // then refuses the new speed.
  clock.ScheduleAt(1605, [this] { bl.SetDownloadBaudRate(115200); });
  unit.fnAnswer = [](std::uint8_t t, int n) {
    if (t == 0x03) return Answer::Nack;
    // Speed requests 0 and 1 are the accepted pair for 57600, so the refusal hits the first
    // request for 115200.
    if (t == 0x06 && n >= 2) return Answer::Nack;
    return Answer::Default;
  };
  EXPECT_FALSE(Run(MakeImage(1000, "Speed")));
  const Strings status = log.Status();
  EXPECT_EQ(Strings(status.end() - 4, status.end()),
            (Strings{"Retrying sector download", "Setting baud rate to 115200",
                     "Downlink comms checksum error", "Failed to set baud rate"}));
  EXPECT_EQ(log.Progress().back(), kErr);
  EXPECT_EQ(Occurrences(status, "Download Failed"), 0U);
}

// A cancel does not cut a packet short: the second packet is still acknowledged and counted (2 of
// 8 is 25) before the download stops. No commit and no third packet follow.
TEST_F(Download, CancelFromAnotherActionAfterTheCurrentPacket) {
  // The cancel comes while the second packet waits for its acknowledgement
  // (init and speed change each take the unit's 10 ms and the settle).
  const std::int64_t nSecondPacket = 1620 + 3 * Bootloader::Packet::kAckSettleSerialMS;
  clock.ScheduleAt(nSecondPacket + 5, [this] { bl.CancelDownloadOperations(); });
  EXPECT_FALSE(Run(MakeImage(1000, "Cancel")));
  EXPECT_EQ(DataAddresses(dev), (Addresses{0, 8192}));
  EXPECT_EQ(log.Status().back(), "User Cancelled");
  EXPECT_EQ(log.Progress(), (std::vector<int>{0, 12, 25, kErr}));
  // The cancel request is used up when it takes effect, so it cannot stop a later download.
  EXPECT_FALSE(a.RequestCancel());
  EXPECT_EQ(CountOf(dev, Kind::SendBreak), 3U);  // table read, init, closing
  EXPECT_EQ(dev.BaudRate(), 9600);
  EXPECT_EQ(clock.NowMS(), nSecondPacket + 10 + 600 + 100);
}

// At 3000 ms the first packet is still waiting for its answer. The wait runs to its time-out, and
// the cancel is then acted on before a retry is reported or sent.
TEST_F(Download, CancelAfterAFailedSending) {
  Answering(0x02, [](int) { return Answer::Silent; });
  clock.ScheduleAt(3000, [this] { bl.CancelDownloadOperations(); });
  EXPECT_FALSE(Run(MakeImage(1000, "Cancel")));
  EXPECT_EQ(DataAddresses(dev), (Addresses{0}));
  const Strings status = log.Status();
  EXPECT_EQ(Strings(status.end() - 2, status.end()), (Strings{"Comms timeout", "User Cancelled"}));
  EXPECT_EQ(Occurrences(status, "Retrying packet..."), 0U);
  EXPECT_FALSE(a.RequestCancel());
}

// Starting a download does not clear an earlier cancel request. Table read, init and speed change
// all run, and the request takes effect only after the first packet, at 1 of 8 or 12 per cent.
TEST_F(Download, CancelMadeBeforeStaysPendingUntilTheFirstPacket) {
  EXPECT_TRUE(bl.CancelDownloadOperations());
  EXPECT_FALSE(Run(MakeImage(1000, "Early cancel")));
  EXPECT_EQ(DataAddresses(dev), (Addresses{0}));
  EXPECT_EQ(log.Status().back(), "User Cancelled");
  EXPECT_EQ(log.Progress(), (std::vector<int>{0, 12, kErr}));
  EXPECT_FALSE(a.RequestCancel());
  // The next download runs through.
  log.Clear();
  EXPECT_TRUE(Run(MakeImage(1000, "Early cancel")));
}

TEST_F(Download, TableReadEarlierIsNotRepeated) {
  ASSERT_TRUE(Run(MakeImage(1000, "First")));
  // Forgets the first run's traffic, so the checks below see the second download only.
  dev.ClearCalls();
  unit.counts.clear();
  ASSERT_TRUE(Run(MakeImage(1000, "Second"), 1));
  // The read-back only: no table read before the Programming init.
  EXPECT_EQ(Payloads(dev, 0x04).size(), 1U);
  // The first frame sent is already the init request, for slot 1 and one sector: the slot table
  // from the first download is reused.
  EXPECT_EQ(ToHex(dev.Transmitted().at(0)), ToHex(PacketTest::UnitFrame(0x01, HexBytes("01 01"))));
}

TEST_F(Download, VersionWithZeroBytesTravelsAsItIs) {
  // The zero byte is added as a string of its own, because a literal passed as a C string would
  // end there and lose the "x".
  auto image = MakeImage(1000, std::string("V1") + std::string(1, '\0') + "x");
  ASSERT_TRUE(Run(image));
  const Bytes written = Payloads(dev, 0x05).at(0);
  // A slot's version text starts at byte 12 and fills the rest of its 64 bytes, so byte 14 is the
  // zero after "V1". Treating the text as a C string on the way would cut it off here.
  EXPECT_EQ(written[12 + 2], 0x00);
  EXPECT_EQ(std::string(written.begin() + 12, written.begin() + 64), PacketTest::VersionAt(image));
}

// Mended: the slot number is checked before anything happens.
TEST_F(Download, SlotOutsideTheTableIsRefusedAtOnce) {
  const auto image = MakeImage(1000, "Slot");
  // One below the range, the first number above it, and one far outside. Slot 3 is within the
  // host's table and is refused later, once the unit's slot count is known.
  for (const std::int32_t nSlot : {-1, 4, 1000}) {
    EXPECT_FALSE(Run(image, nSlot)) << nSlot;
  }
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_TRUE(log.Status().empty());
  EXPECT_EQ(a.SizeOfProgFile(), 0);
  EXPECT_EQ(a.SelectedApp(), 0);
}

// Mended: a slot that the unit does not have is not programmed.
TEST_F(Download, SlotBeyondTheUnitsSlotsIsRefusedBeforeProgramming) {
  const auto before = a.AppDetails();
  EXPECT_FALSE(Run(MakeImage(1000, "Slot three"), 3));
  EXPECT_EQ(log.Status().back(), "Error - Application slot 3 not on system, which has 2 slots");
  EXPECT_TRUE(Payloads(dev, 0x01).empty());
  EXPECT_TRUE(Payloads(dev, 0x05).empty());
  EXPECT_EQ(a.AppDetails()[3].nActive, before[3].nActive);
  EXPECT_EQ(a.AppDetails()[0].nActive, 1);  // the unit's running slot stays marked
  EXPECT_EQ(dev.SubscriberCount(), 0U);
  // Only the table read's BREAK: this refusal comes without a closing wake-up sequence.
  EXPECT_EQ(CountOf(dev, Kind::SendBreak), 1U);
}

// Mended: an image that needs a 32nd sector is refused before the unit is asked.
TEST_F(Download, ImageOfThirtyTwoSectorsIsRefused) {
  // 2031616 is 31 x 65536, and the count of length / 65536 + 1 makes that 32 sectors. One byte
  // less needs 31.
  EXPECT_FALSE(Run(MakeImage(2031616, "Huge")));
  EXPECT_EQ(log.Status().back(),
            "Error - Image of 2031616 bytes too large, at most 2031615 bytes fit");
  EXPECT_TRUE(dev.Transmitted().empty());
  EXPECT_EQ(dev.SubscriberCount(), 0U);
  // One byte less passes the check (and here fails at the table read).
  log.Clear();
  Answering(0x04, [](int) { return Answer::Silent; });
  EXPECT_FALSE(Run(MakeImage(2031615, "Huge")));
  // The table read is tried twice before the download gives up. Both requests come from the second
  // run, as the first sent nothing.
  EXPECT_EQ(Payloads(dev, 0x04).size(), 2U);
  EXPECT_EQ(log.Status().back(), "Comms timeout");
}

// Mended: at 9600 baud a full packet needs 8544 ms on the line, more than the
// reply time-out; its wait starts when it has left.
TEST_F(Download, SlowDownloadSpeedWaitsForThePacketToLeaveTheLine) {
  ASSERT_TRUE(bl.SetDownloadBaudRate(9600));
  unit.fnAnswer = [this](std::uint8_t t, int n) {
    // 6000 ms is longer than the 5000 ms reply time-out but well within 5000 + 8544, so the
    // packets pass only if the line time is added to the wait. The delay stays set until changed,
    // which is why the commit branch puts it back to 10.
    if (t == 0x02) unit.nAckDelayMS = 6000;
    if (t == 0x03) {
      unit.nAckDelayMS = 10;
      return n == 0 ? Answer::Silent : Answer::Default;
    }
    return Answer::Default;
  };
  ASSERT_TRUE(Run(MakeImage(1000, "Slow line")));
  EXPECT_EQ(Occurrences(log.Status(), "Retrying packet..."), 1U);  // the silent commit only
  const auto txs = dev.CallsOf(Kind::Transmit);
  std::vector<std::int64_t> commitTimes;
  // A commit frame has 8 bytes: 6 of frame, the sector number and the checksum.
  for (const auto& c : txs)
    if (c.bytes.size() == 8 && c.bytes[2] == 0x03) commitTimes.push_back(c.nAtMS);
  ASSERT_EQ(commitTimes.size(), 2U);
  // Other requests keep their time-out (and the late-answer window) exactly.
  EXPECT_EQ(commitTimes[1] - commitTimes[0], 5000 + 1000);
  EXPECT_TRUE(Payloads(dev, 0x06).empty());  // already at 9600
}

TEST_F(Download, SilentPacketAtNineThousandSixHundredBaud) {
  ASSERT_TRUE(bl.SetDownloadBaudRate(9600));
  Answering(0x02, [](int n) { return n == 0 ? Answer::Silent : Answer::Default; });
  ASSERT_TRUE(Run(MakeImage(1000, "Slow line")));
  const auto flushes = dev.CallsOf(Kind::Flush);
  const auto txs = dev.CallsOf(Kind::Transmit);
  std::int64_t nFirstData = -1;
  for (const auto& c : txs) {
    if (c.bytes.size() > 10 && c.bytes[2] == 0x02) {
      nFirstData = c.nAtMS;
      break;
    }
  }
  ASSERT_GE(nFirstData, 0);
  // 5000 ms plus ceil(8202 x 10000 / 9600) = 8544 ms, then the late-answer window.
  const bool bFlushAtEnd = std::any_of(
      flushes.begin(), flushes.end(), [&](const auto& c) { return c.nAtMS == nFirstData + 14544; });
  EXPECT_TRUE(bFlushAtEnd);
  // The second sending goes to address 0 again, so the silent packet was repeated and not skipped.
  EXPECT_EQ(DataAddresses(dev).at(1), 0U);
}

namespace {

// One row of the failure table: how the unit or the file fails, and what the
// host then sees.
struct FailureCase {
  const char* szName;
  // Sets the scene; returns the path to download.
  std::function<std::string(Download&)> fnSetUp;
  std::int32_t nSlot;
  Strings tail;  // the last status reports
  bool bErrorProgress;
  std::size_t nBreaks;  // line BREAKs sent, the closing one included
  bool bPauseAfter;     // 100 ms after unsubscribing
};
// GoogleTest finds this by argument type and prints a row by its name; without it, a failing row
// would be shown as raw bytes.
[[maybe_unused]] void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.szName; }

class DownloadFailureRows : public Download, public ::testing::WithParamInterface<FailureCase> {};

}  // namespace

// Runs one row: set the scene, download, then compare how it ended. Whatever the failure, the host
// must unsubscribe exactly once, leave no subscriber behind and lift the wake-up suppression.
TEST_P(DownloadFailureRows, EndAsTabled) {
  Download& f = *this;
  const FailureCase& c = GetParam();
  const std::string szPath = c.fnSetUp(f);
  EXPECT_FALSE(f.bl.DownloadApplication(c.nSlot, szPath, &f.dev));
  const Strings status = f.log.Status();
  ASSERT_GE(status.size(), c.tail.size());
  // Compares the end of the status list only, so a row need not repeat the reports that lead up to
  // its failure.
  EXPECT_EQ(Strings(status.end() - static_cast<std::ptrdiff_t>(c.tail.size()), status.end()),
            c.tail);
  const auto progress = f.log.Progress();
  EXPECT_EQ(!progress.empty() && progress.back() == kErr, c.bErrorProgress);
  EXPECT_EQ(CountOf(f.dev, Kind::SendBreak), c.nBreaks);
  ASSERT_EQ(CountOf(f.dev, Kind::UnSubscribe), 1U);
  // The clock stands still outside the host's waits, so the difference is the exact pause after
  // unsubscribing.
  EXPECT_EQ(f.clock.NowMS() - f.TimeOf(Kind::UnSubscribe), c.bPauseAfter ? 100 : 0);
  EXPECT_EQ(f.dev.SubscriberCount(), 0U);
  EXPECT_FALSE(f.a.BreakTempDisable());
  // Rows with more than one BREAK must also end at 9600 baud, even if the speed was raised on the
  // way.
  if (c.nBreaks > 1) {
    EXPECT_EQ(f.dev.BaudRate(), 9600);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadFailureRows,
    ::testing::Values(
        FailureCase{"MissingFile",
                    [](Download&) { return std::string("/nonexistent/app.s19"); },
                    0,
                    {"Error opening file"},
                    false,
                    0,
                    true},
        // Mended: something that exists but cannot be read fails like a missing file.
        FailureCase{"FolderInsteadOfFile",
                    [](Download&) { return std::filesystem::temp_directory_path().string(); },
                    0,
                    {"Error opening file"},
                    false,
                    0,
                    true},
        FailureCase{"ChecksumError",
                    [](Download& d) {
                      d.file = std::make_unique<TempFile>(
                          BootloaderTest::SRecordLine('0', 0, {'h'}) + "\nS208000000112233444E\n");
                      return d.file->Path();
                    },
                    0,
                    {"Checksum error, ending file load", "Error opening file"},
                    false,
                    1,
                    true},
        FailureCase{"NoVersionText",
                    [](Download& d) {
                      // An image made without a version text loads well, but is turned down before
                      // the line is used: no BREAK and no pause.
                      d.file = PacketTest::ImageFile(MakeImage(1000));
                      return d.file->Path();
                    },
                    0,
                    {"File loaded,  1000 bytes ", "Invalid file version"},
                    false,
                    0,
                    false},
        FailureCase{"TableReadFails",
                    [](Download& d) {
                      d.Answering(0x04, [](int) { return Answer::Silent; });
                      return d.Good();
                    },
                    0,
                    {"Getting application details", "Comms timeout", "Getting application details",
                     "Comms timeout"},
                    false,
                    2,
                    false},
        FailureCase{"InitNotAcknowledged",
                    [](Download& d) {
                      // Four BREAKs, one more than the usual three for table read, init and
                      // closing; the extra one falls to the unanswered init.
                      d.Answering(0x01, [](int) { return Answer::Silent; });
                      return d.Good();
                    },
                    0,
                    {"Sent init packet...", "Comms timeout", "Error - Init Packet not acked"},
                    false,
                    4,
                    true},
        FailureCase{"SpeedRefused",
                    [](Download& d) {
                      // The very first speed request is refused, so no error progress is expected,
                      // in contrast to a refusal during a sector resend.
                      d.Answering(0x06, [](int) { return Answer::Nack; });
                      return d.Good();
                    },
                    0,
                    {"Setting baud rate to 57600", "Downlink comms checksum error",
                     "Failed to set baud rate"},
                    false,
                    3,
                    true},
        FailureCase{"TableWriteRefused",
                    [](Download& d) {
                      d.Answering(0x05, [](int) { return Answer::Nack; });
                      return d.Good();
                    },
                    0,
                    {"Application downloaded to flash", "Setting Application Details",
                     "Downlink comms checksum error", "failed to set application details"},
                    false,
                    3,
                    true},
        FailureCase{"ReadBackFails",
                    [](Download& d) {
                      d.Answering(0x04,
                                  [](int n) { return n == 0 ? Answer::Default : Answer::Silent; });
                      return d.Good();
                    },
                    0,
                    {"Setting Application Details", "Getting application details", "Comms timeout",
                     "Getting application details", "Comms timeout",
                     "failed to get application details, try manual 'get application details' "},
                    false,
                    3,
                    true},
        // The write's acknowledgement alone does not make the download: the
        // read-back must show the slot's new entry.
        FailureCase{"AckedWriteNotKept",
                    [](Download& d) {
                      // The write is acknowledged but the unit keeps its old entry: length 100
                      // with the matching inverse 4294967295 - 100 = 4294967195. The entry is
                      // consistent in itself and fails only against the 1000 bytes just sent.
                      d.Answering(0x05, [](int) { return Answer::Ack; });
                      return d.Good();
                    },
                    0,
                    {"Number of application slots on system = 2",
                     "Error - Unit's entry for slot 0 holds length 100, length inverse 4294967195, "
                     "CRC 0, active 1"},
                    false,
                    3,
                    true},
        FailureCase{"ReadBackNotRunning",
                    [](Download& d) {
                      d.Answering(0x04, [&d](int n) {
                        // Request 1 is the read-back. The table is changed just before the unit
                        // answers it, after the write has been stored, so the host sees the right
                        // length with the running flag at 0.
                        if (n == 1) {
                          const Bytes r = PacketTest::SlotRecordBytes(1000, 0, "Row app");
                          std::copy(r.begin(), r.end(), d.unit.table.begin());
                        }
                        return Answer::Default;
                      });
                      return d.Good();
                    },
                    0,
                    {"Error - Unit's entry for slot 0 holds length 1000, length inverse "
                     "4294966295, CRC 0, active 0"},
                    false,
                    3,
                    true},
        FailureCase{"ReadBackWithoutTheSlot",
                    [](Download& d) {
                      d.Answering(0x04, [&d](int n) {
                        // 64 bytes are a single slot entry, so the read-back shows one slot and
                        // has nothing for slot 1, although the first read showed two.
                        if (n == 1) d.unit.table.resize(64);
                        return Answer::Default;
                      });
                      return d.Good();
                    },
                    1,
                    {"Number of application slots on system = 1",
                     "Error - Unit's table read back has 1 slots, none for slot 1"},
                    false,
                    3,
                    true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      // The row's name becomes part of the test's name, so it must be unique and use letters and
      // digits only.
      return std::string(info.param.szName);
    });
