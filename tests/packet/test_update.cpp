#include "DownloadTestSupport.h"
#include "support/TraceText.h"

#include <bootloader/comms/TracingDevice.h>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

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
using PacketTest::UnitFrame;
using Kind = ScriptedDevice::CallKind;
using Strings = std::vector<std::string>;

namespace {

// Progress reports this value when the data transfer is broken off, by a refused packet or a
// cancel. A refused init, speed change or commit ends without it.
constexpr int kErr = -1000;
// 33 characters of mixed case, so the lower-case copy and the first 32 characters tried further
// down are both wrong keys.
const std::string kKey = "AbcdefGHIJ0123456789klmnopQRSTuvw";
constexpr std::uint8_t kMask = 0xA5;

// The unlock byte for the version reply 00 04 00 03 00 02 00 01 (1.2.3.4):
// CRC-8 steps over words 2, 1, 3, 0, each high byte first, then the mask.
std::uint8_t ExpectedUnlock(std::uint8_t ucMask, std::uint8_t ucStart = 0) {
  // The words are counted as decoded, 1, 2, 3, 4, so the order 2, 1, 3, 0 takes the values 3, 2,
  // 4, 1. `ucStart` is the CRC's value before the first byte.
  std::uint8_t c = ucStart;
  for (const std::uint8_t b : HexBytes("00 03 00 02 00 04 00 01")) c = Core::kCrc8Table[c ^ b];
  return Core::kCrc8Table[c ^ ucMask];
}

class Update : public ::testing::Test {
 public:
  Update() : dev(clock), bl(true, &dev, false, 300, false, &clock), a(bl), unit(dev) {
    log.Attach(bl);
    dev.SetResponder([this](const Bytes& sent) { return unit(sent); });
    // Both must be set before a run: without a stored key the update refuses to start, and the
    // mask enters the unlock byte.
    EXPECT_TRUE(bl.Settings().SetUpdateAccessText(kKey));
    bl.Settings().UnlockMask(kMask);
  }
  bool Run(const std::vector<std::uint8_t>& image, const std::string& szKey = kKey) {
    // The fixture holds the file, so it outlasts the call; the next run replaces it.
    file = PacketTest::ImageFile(image);
    return bl.UpdateBootloader(szKey, file->Path(), &dev);
  }
  // Sets the unit's answer for one request type and leaves the others at their default. There is
  // one `fnAnswer`, so a second call drops the first rule.
  void Answering(std::uint8_t ucType, std::function<Answer(int)> fn) {
    unit.fnAnswer = [ucType, fn](std::uint8_t t, int n) {
      return t == ucType ? fn(n) : Answer::Default;
    };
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

TEST_F(Update, OldStyleSendsTheSectorThenOneUpdateCommit) {
  const auto image = MakeImage(100, "Boot 1.0");
  ASSERT_TRUE(Run(image));
  const std::uint8_t u = ExpectedUnlock(kMask);
  const auto padded = PacketTest::Padded(image, 1);
  const std::uint8_t ucCrc = PacketTest::SectorCrc(padded, 0);
  Strings expected{"0 Subscribe",
                   "0 Flush",
                   "200 Baud 9600",
                   "200 Break 300",
                   "750 Flush",
                   "800 Tx AA BF 07 00 00 7A",
                   "870 Tx " + ToHex(UnitFrame(0x10, {u}))};
  // Every acknowledged request: the unit's 10 ms and the quiet that lets an
  // acceptance count.
  const std::int64_t n = 10 + Bootloader::Packet::kAckSettleSerialMS;
  const auto at = [](std::int64_t nMS, const std::string& sz) {
    return std::to_string(nMS) + " " + sz;
  };
  for (const std::string& s : {at(870 + n, "Tx AA BF 06 00 01 05 F2"), at(950 + n, "Baud 57600"),
                               at(1030 + n, "Tx AA BF 06 00 01 05 F2")})
    expected.push_back(s);
  for (int i = 0; i < 8; ++i)
    expected.push_back(at(1030 + 2 * n + n * i, "Tx Data " + std::to_string(8192 * i)));
  // The update commit goes out once the stale-answer window has passed since
  // the last packet's acceptance (10 ms after it), after a flush.
  const std::int64_t nSeal = 1030 + 9 * n + 10 + Bootloader::Packet::kStaleAnswerWindowMS;
  for (const std::string& s :
       {at(nSeal, "Flush"), at(nSeal, "Tx " + ToHex(UnitFrame(0x11, {ucCrc, u}))),
        at(nSeal + n, "Baud 9600"), at(nSeal + n, "Break 300"), at(nSeal + n + 550, "Flush"),
        at(nSeal + n + 600, "UnSubscribe")})
    expected.push_back(s);
  EXPECT_EQ(PacketTest::ShortTimeline(dev), expected);

  // The 100 data bytes and the fill up to 65535 go out, and the update CRC
  // covers them all.
  const auto packets = PacketTest::DataPackets(dev);
  ASSERT_EQ(packets.size(), 8U);
  EXPECT_EQ(packets[0].data[99], image[99]);
  EXPECT_EQ(packets[0].data[100], 0xFF);
  EXPECT_EQ(packets[7].data, Bytes(8192, 0xFF));
  const std::string szInit = ToHex(dev.Transmitted().at(1));
  EXPECT_EQ(szInit.substr(0, 14), "AA BF 10 00 01");

  const Strings status = log.Status();
  EXPECT_EQ(status,
            (Strings{"File loaded,  100 bytes ", "File Version: " + PacketTest::VersionAt(image),
                     "Getting bootloader version", "Sent bootloader update init packet...",
                     "Setting baud rate to 57600", "Sector 0 downloaded",
                     "Sent bootloader update commit packet...", "Bootloader sucessfully updated"}));
  for (const auto& s : status) EXPECT_EQ(s.find(kKey), std::string::npos);
  EXPECT_EQ(log.Progress(), (std::vector<int>{0, 12, 25, 37, 50, 62, 75, 87, 100, 100}));
  EXPECT_TRUE(Payloads(dev, 0x01).empty());  // no Programming init
  EXPECT_TRUE(Payloads(dev, 0x04).empty());  // and no slot table
  EXPECT_TRUE(Payloads(dev, 0x03).empty());
  EXPECT_EQ(dev.SubscriberCount(), 0U);
  EXPECT_EQ(dev.BaudRate(), 9600);
}

TEST_F(Update, UnlockByteFollowsTheVersionWordsInTheirOrder) {
  // The payload order would give another byte: the test tells them apart.
  std::uint8_t c = 0;
  for (const std::uint8_t b : HexBytes("00 04 00 03 00 02 00 01")) c = Core::kCrc8Table[c ^ b];
  ASSERT_NE(Core::kCrc8Table[c ^ kMask], ExpectedUnlock(kMask));

  a.Subscribe();
  std::uint8_t u = 0;
  // The call makes its own version query, as the byte depends on the reply. The argument is read
  // as the start value and then overwritten with the result, so each call here gets a variable of
  // its own.
  EXPECT_EQ(a.SendBootloaderUpdateInitPacket(&u), 1);
  EXPECT_EQ(u, ExpectedUnlock(kMask));
  EXPECT_EQ(dev.Transmitted().back(), UnitFrame(0x10, {u}));
  // The caller's value starts the derivation; the mask enters last.
  std::uint8_t v = 0x5A;
  EXPECT_EQ(a.SendBootloaderUpdateInitPacket(&v), 1);
  EXPECT_EQ(v, ExpectedUnlock(kMask, 0x5A));
  // With mask 0 the final table step still takes place, so the result is not simply the CRC over
  // the words.
  bl.Settings().UnlockMask(0x00);
  std::uint8_t w = 0;
  EXPECT_EQ(a.SendBootloaderUpdateInitPacket(&w), 1);
  EXPECT_EQ(w, ExpectedUnlock(0x00));
  a.UnSubscribe();
}

TEST_F(Update, InitAndCommitCarryTheSameUnlockByteEveryRun) {
  const auto image = MakeImage(100, "Boot 1.0");
  ASSERT_TRUE(Run(image));
  // The second run must start its derivation from 0 again. If it started from the first run's
  // byte, it would give ExpectedUnlock(kMask, u) with that byte as u.
  ASSERT_TRUE(Run(image));
  const auto inits = Payloads(dev, 0x10);
  const auto commits = Payloads(dev, 0x11);
  ASSERT_EQ(inits.size(), 2U);
  ASSERT_EQ(commits.size(), 2U);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(inits[i], Bytes{ExpectedUnlock(kMask)});
    EXPECT_EQ(commits[i].at(1), ExpectedUnlock(kMask));
  }
  EXPECT_EQ(ToHex(dev.Transmitted().back()).substr(0, 14), "AA BF 11 00 02");
}

TEST_F(Update, NewStyleCommitsEachSectorWithTheUnlockByte) {
  a.NewStyle() = true;
  // 70000 bytes are a full sector of 65536 and 4464 bytes of a second one, which is filled up.
  // That makes 2 * 8 = 16 packets and two commits, each with the sector's CRC, the unlock byte and
  // the sector number.
  const auto image = MakeImage(70000, "Boot 2.0");
  ASSERT_TRUE(Run(image));
  const std::uint8_t u = ExpectedUnlock(kMask);
  const auto padded = PacketTest::Padded(image, 2);
  EXPECT_EQ(Payloads(dev, 0x12), (std::vector<Bytes>{{PacketTest::SectorCrc(padded, 0), u, 0x00},
                                                     {PacketTest::SectorCrc(padded, 1), u, 0x01}}));
  EXPECT_TRUE(Payloads(dev, 0x11).empty());
  EXPECT_EQ(log.Status().back(), "Bootloader successfully updated");
  EXPECT_EQ(DataAddresses(dev).size(), 16U);
  // The new style's pause after the BREAK, and 50 ms before the report.
  EXPECT_EQ(dev.CallsOf(Kind::Flush).at(1).nAtMS, 1050);
  // The last commit's acknowledgement after 10 ms, the quiet that lets it
  // count, then 50 ms to the closing.
  EXPECT_EQ(dev.CallsOf(Kind::SendBreak).back().nAtMS - dev.CallsOf(Kind::Transmit).back().nAtMS,
            10 + Bootloader::Packet::kAckSettleSerialMS + 50);
}

TEST_F(Update, VornakelImageOfTwoSectorsKeepsTheCrcToTheFirst) {
  const auto image = MakeImage(70000, "Vornakel boot");
  ASSERT_TRUE(Run(image));
  // The marker in the version text lets an image above 65535 bytes through without leaving the old
  // style. Both sectors are sent, but the single commit carries one CRC, which covers sector 0
  // alone.
  EXPECT_EQ(DataAddresses(dev).size(), 16U);
  const auto padded = PacketTest::Padded(image, 2);
  EXPECT_EQ(Payloads(dev, 0x11).at(0),
            (Bytes{PacketTest::SectorCrc(padded, 0), ExpectedUnlock(kMask)}));
  EXPECT_FALSE(a.NewStyle());
}

TEST_F(Update, LargeQvdImageSwitchesToTheNewStyle) {
  const auto image = MakeImage(70000, "QVD large boot");
  // Too large for the old style, but the marker in the version text makes the object change to the
  // new style by itself. The change comes before the first wake-up and stays after the run.
  ASSERT_TRUE(Run(image));
  const Strings status = log.Status();
  EXPECT_EQ(status.at(2), "Large bootloader being downloaded");
  EXPECT_EQ(Payloads(dev, 0x12).size(), 2U);
  EXPECT_EQ(Payloads(dev, 0x12).at(1).at(1), ExpectedUnlock(kMask));
  EXPECT_TRUE(Payloads(dev, 0x11).empty());
  EXPECT_EQ(status.back(), "Bootloader successfully updated");
  EXPECT_TRUE(a.NewStyle());
  // The first wake-up already waits as the new style does.
  EXPECT_EQ(dev.CallsOf(Kind::Flush).at(1).nAtMS, 1050);
}

namespace {

struct LimitCase {
  const char* szName;
  bool bNewStyle;
  std::string szVersion;
  std::size_t nSize;
  bool bAccepted;
  bool bLarge;  // taken as a large bootloader
};
[[maybe_unused]] void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.szName; }

class UpdateLimits : public Update, public ::testing::WithParamInterface<LimitCase> {};

}  // namespace

TEST_P(UpdateLimits, SizeCheck) {
  const LimitCase& c = GetParam();
  a.NewStyle() = c.bNewStyle;
  // The unit does not answer: an accepted image goes as far as the version query.
  Answering(0x07, [](int) { return Answer::Silent; });
  // The run fails in each case because the unit stays silent. Whether the size was accepted shows
  // in the last status text and in whether a version query went out.
  EXPECT_FALSE(Run(MakeImage(c.nSize, c.szVersion)));
  const Strings status = log.Status();
  EXPECT_EQ(Occurrences(status, "Large bootloader being downloaded"), c.bLarge ? 1U : 0U);
  if (c.bAccepted) {
    EXPECT_EQ(status.back(), "Error - Bootloader update, init packet not acked");
    EXPECT_EQ(ToHex(dev.Transmitted().at(0)), "AA BF 07 00 00 7A");
  } else {
    EXPECT_EQ(status.back(), "New bootloader too large to fit in FLASH");
    EXPECT_TRUE(dev.Transmitted().empty());
  }
  EXPECT_TRUE(Payloads(dev, 0x10).empty());
  // An image taken as large leaves the object in the new style even though the update failed; a
  // refused one leaves the style as it was.
  EXPECT_EQ(a.NewStyle(), c.bNewStyle || c.bLarge);
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

// The limits are 65535 bytes in the old style, 4 * 65536 = 262144 in the new one, and 98304 in
// both styles with the one marker. The other marker lifts an image above these limits up to
// 2031615 bytes, one less than 31 * 65536, and it prevails when both are present. Markers must
// match in case.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateLimits,
    ::testing::Values(LimitCase{"OldAtLimit", false, "Boot", 65535, true, false},
                      LimitCase{"OldAbove", false, "Boot", 65536, false, false},
                      LimitCase{"NewAtLimit", true, "Boot", 262144, true, false},
                      LimitCase{"NewAbove", true, "Boot", 262145, false, false},
                      LimitCase{"VornakelOldAtLimit", false, "A Vornakel", 98304, true, false},
                      LimitCase{"VornakelOldAbove", false, "A Vornakel", 98305, false, false},
                      LimitCase{"VornakelNewAbove", true, "Vornakel", 98305, false, false},
                      LimitCase{"MarkerCaseCounts", false, "vornakel", 65536, false, false},
                      LimitCase{"QvdOldAbove", false, "QVD", 65536, true, true},
                      LimitCase{"QvdNewAbove", true, "x QVD", 262145, true, true},
                      LimitCase{"QvdAboveVornakel", false, "Vornakel QVD", 98305, true, true},
                      LimitCase{"QvdLowerCase", false, "qvd", 65536, false, false},
                      // Mended: no image needs a 32nd sector, "QVD" or not.
                      LimitCase{"QvdThirtyTwoSectors", false, "QVD", 2031616, false, false},
                      LimitCase{"QvdThirtyOneSectors", false, "QVD", 2031615, true, true}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.szName); });

TEST_F(Update, WrongOrUnsetKeyDoesNothing) {
  const auto image = MakeImage(100, "Boot 1.0");
  std::string szLower = kKey;
  for (char& ch : szLower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // An empty text, another word, the wrong case, one character too many and one too few: the
  // comparison has to cover both length and case.
  for (const std::string& szKey :
       {std::string(), std::string("wrong"), szLower, kKey + "x", kKey.substr(0, 32)}) {
    EXPECT_FALSE(Run(image, szKey)) << szKey;
  }
  // With no key stored, even the text that matched before is refused.
  bl.Settings().ClearUpdateAccessText();
  EXPECT_FALSE(Run(image, kKey));
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_TRUE(log.Status().empty());
  EXPECT_TRUE(log.Progress().empty());
  // The key is checked before anything else: the file is not loaded and the port is not subscribed
  // to.
  EXPECT_EQ(a.SizeOfProgFile(), 0);
}

TEST_F(Update, NoVersionReplySendsNoInit) {
  Answering(0x07, [](int) { return Answer::Silent; });
  EXPECT_FALSE(Run(MakeImage(100, "Boot 1.0")));
  // The query is not repeated in the other style, unlike the one made by GetBootLoaderVersion.
  EXPECT_EQ(dev.Transmitted().size(), 1U);
  const Strings status = log.Status();
  EXPECT_EQ(Strings(status.end() - 3, status.end()),
            (Strings{"Getting bootloader version", "Comms timeout",
                     "Error - Bootloader update, init packet not acked"}));
  EXPECT_EQ(CountOf(dev, Kind::SendBreak), 1U);  // no closing sequence
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

namespace {

struct UpdateFailure {
  const char* szName;
  bool bNewStyle;
  std::uint8_t ucType;  // the request the unit refuses
  Strings tail;
  bool bClosing;  // the closing wake-up sequence
  bool bErrorProgress;
};
[[maybe_unused]] void PrintTo(const UpdateFailure& c, std::ostream* os) { *os << c.szName; }

class UpdateFailures : public Update, public ::testing::WithParamInterface<UpdateFailure> {};

}  // namespace

TEST_P(UpdateFailures, EndAsTabled) {
  const UpdateFailure& c = GetParam();
  a.NewStyle() = c.bNewStyle;
  // The rule ignores the count it is given, so repeats of the request are refused as well.
  Answering(c.ucType, [](int) { return Answer::Nack; });
  EXPECT_FALSE(Run(MakeImage(100, "Boot 1.0")));
  const Strings status = log.Status();
  ASSERT_GE(status.size(), c.tail.size());
  EXPECT_EQ(Strings(status.end() - static_cast<std::ptrdiff_t>(c.tail.size()), status.end()),
            c.tail);
  // One BREAK opens the run; a second one belongs to the closing sequence.
  EXPECT_EQ(CountOf(dev, Kind::SendBreak), c.bClosing ? 2U : 1U);
  const auto progress = log.Progress();
  EXPECT_EQ(!progress.empty() && progress.back() == kErr, c.bErrorProgress);
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

// A refused init or speed change ends the run with no closing wake-up. Once data packets have gone
// out, the wake-up is sent whether a packet or a commit was refused.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailures,
    ::testing::Values(
        UpdateFailure{"InitRefused",
                      false,
                      0x10,
                      {"Sent bootloader update init packet...", "Downlink comms checksum error",
                       "Error - Bootloader update, init packet not acked"},
                      false,
                      false},
        UpdateFailure{"SpeedRefused",
                      false,
                      0x06,
                      {"Downlink comms checksum error", "Failed to set baud rate"},
                      false,
                      false},
        UpdateFailure{"PacketRefused",
                      false,
                      0x02,
                      {"Downlink comms checksum error", "Retrying packet..."},
                      true,
                      true},
        UpdateFailure{"UpdateCommitRefused",
                      false,
                      0x11,
                      {"Sent bootloader update commit packet...", "Downlink comms checksum error",
                       "Bootloader update failed "},
                      true,
                      false},
        // No sector is sent twice: the fifth refused commit ends the update.
        UpdateFailure{"ExtendedCommitRefused",
                      true,
                      0x12,
                      {"Downlink comms checksum error", "Retrying packet...", "Download Failed"},
                      true,
                      false}),
    [](const ::testing::TestParamInfo<UpdateFailure>& info) {
      return std::string(info.param.szName);
    });

TEST_F(Update, ExtendedCommitIsSentFiveTimes) {
  a.NewStyle() = true;
  Answering(0x12, [](int) { return Answer::Nack; });
  EXPECT_FALSE(Run(MakeImage(100, "Boot 1.0")));
  // The commit alone is repeated: the 8 data packets of the one sector go out once for all five
  // commits.
  EXPECT_EQ(Payloads(dev, 0x12).size(), 5U);
  EXPECT_EQ(DataAddresses(dev).size(), 8U);
  EXPECT_EQ(Occurrences(log.Status(), "Retrying sector download"), 0U);
}

TEST_F(Update, PendingCancelStopsTheSectorEngine) {
  // The cancel comes before the run, whose start does not clear it. It takes effect once the first
  // packet has gone out; no commit follows, but the closing wake-up still does.
  bl.CancelDownloadOperations();
  EXPECT_FALSE(Run(MakeImage(100, "Boot 1.0")));
  EXPECT_EQ(DataAddresses(dev).size(), 1U);
  EXPECT_EQ(log.Status().back(), "User Cancelled");
  EXPECT_EQ(log.Progress().back(), kErr);
  EXPECT_TRUE(Payloads(dev, 0x11).empty());
  EXPECT_EQ(CountOf(dev, Kind::SendBreak), 2U);
}

TEST_F(Update, FileProblemsEndBeforeTheUnitIsAsked) {
  // A file that does not exist ends the run without a status text, whereas an image made without a
  // version text is loaded first and then refused.
  EXPECT_FALSE(bl.UpdateBootloader(kKey, "/nonexistent/boot.s19", &dev));
  EXPECT_TRUE(log.Status().empty());
  EXPECT_FALSE(Run(MakeImage(100)));
  EXPECT_EQ(log.Status(), (Strings{"File loaded,  100 bytes ", "Invalid file version"}));
  EXPECT_TRUE(dev.Transmitted().empty());
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

TEST_F(Update, ATraceShowsEverySentByteButTheUnlockByteAndItsFramesCrc) {
  std::ostringstream out;
  Kestrix::Communication::StreamTraceSink sink(out);
  // The tracer stands between a second boot loader and the fixture's device, so `dev` records what
  // was really sent and `out` what the trace shows of it.
  Kestrix::Communication::TracingDevice trace(dev, sink,
                                              Kestrix::Communication::TraceProtocol::Packet);
  CQVDBootLoader traced(true, &trace, false, 300, false, &clock);
  ASSERT_TRUE(traced.Settings().SetUpdateAccessText(kKey));
  traced.Settings().UnlockMask(kMask);
  file = PacketTest::ImageFile(MakeImage(100, "Boot 1.0"));
  ASSERT_TRUE(traced.UpdateBootloader(kKey, file->Path(), &trace));

  std::vector<int> sent;
  for (const Bytes& b : dev.Transmitted()) sent.insert(sent.end(), b.begin(), b.end());
  const std::vector<int> shown = BootloaderTest::TraceBytes(out.str(), "TX");
  // Equal lengths allow a comparison by position: a hidden byte keeps its place in the trace and
  // comes back as -1.
  ASSERT_EQ(shown.size(), sent.size());
  std::vector<int> hidden;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (shown[i] == -1) {
      hidden.push_back(sent[i]);
    } else {
      EXPECT_EQ(shown[i], sent[i]) << "byte " << i;
    }
  }
  // The init's unlock byte and CRC, then the commit's unlock byte and CRC.
  ASSERT_EQ(hidden.size(), 4U);
  EXPECT_EQ(hidden[0], ExpectedUnlock(kMask));
  EXPECT_EQ(hidden[2], ExpectedUnlock(kMask));
  EXPECT_EQ(BootloaderTest::TraceLinesWith(out.str(), "TX frame type 0x10").size(), 1U);
  // The frame's type, its payload size and the result of the CRC check stay readable; only the two
  // values are masked.
  EXPECT_EQ(
      BootloaderTest::TraceLinesWith(out.str(), "TX frame type 0x10 size 1 payload ** crc ** good")
          .size(),
      1U);
}
