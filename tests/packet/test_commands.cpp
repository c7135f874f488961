#include "PacketTestSupport.h"

#include <bootloader/comms/UDPPort.h>

#include <gtest/gtest.h>

#include <functional>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::HexBytes;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::ToHex;
using BootloaderTest::VirtualClock;
using PacketTest::AckFrame;
using PacketTest::EventLog;
using PacketTest::Timeline;
using Strings = std::vector<std::string>;

namespace {

// A subscribed bootloader (line BREAK wake-up, old style) on a scripted serial
// line at 9600 baud; the clock stands at 200 ms after the subscription.
class Commands : public ::testing::Test {
 protected:
  Commands() : dev(clock), bl(true, &dev, false, 300, false, &clock), a(bl) {
    log.Attach(bl);
    a.Subscribe();
    // Drops the subscription's own calls from the record but leaves the clock where it is, so a
    // test's timeline starts with its first request at 200 ms.
    dev.ClearCalls();
  }
  // Members are built in this order, and each of the next three takes an earlier one in its
  // constructor, so the order must stay.
  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess a;
  EventLog log;
};

struct FrameCase {
  const char* szName;
  std::function<std::int32_t(CQVDBootLoaderTestAccess&)> fnSend;
  std::string szFrame;  // the last frame transmitted
};
// GoogleTest finds this by argument lookup and prints the row's name for a failing case instead of
// its raw bytes.
[[maybe_unused]] void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.szName; }

// Commands supplies the test base and the second class the parameter, so each row runs on a new
// bootloader and clock.
class CommandFrames : public Commands, public ::testing::WithParamInterface<FrameCase> {};

}  // namespace

TEST_P(CommandFrames, SendsTheFrameAndTakesTheAck) {
  // Answers every transmission, because Set baud rate goes out twice and needs its answer after
  // the second.
  dev.SetResponder([](const Bytes&) { return BootloaderTest::Reply{{10, AckFrame()}}; });
  EXPECT_EQ(GetParam().fnSend(a), 1);
  ASSERT_FALSE(dev.Transmitted().empty());
  EXPECT_EQ(ToHex(dev.Transmitted().back()), GetParam().szFrame);
}

// In DataAt8192 the size 00 08 counts four address bytes and four data bytes. InitLow8Bits must
// equal the row before it, since 0x100 and 0x120 are cut to 00 and 20.
INSTANTIATE_TEST_SUITE_P(
    Frames, CommandFrames,
    ::testing::Values(
        FrameCase{"InitSlot1Sectors3", [](auto& a) { return a.SendProgInitPacket(1, 3); },
                  "AA BF 01 00 02 01 03 A4"},
        FrameCase{"InitSlot0Sectors32", [](auto& a) { return a.SendProgInitPacket(0, 32); },
                  "AA BF 01 00 02 00 20 A1"},
        FrameCase{"InitLow8Bits", [](auto& a) { return a.SendProgInitPacket(0x100, 0x120); },
                  "AA BF 01 00 02 00 20 A1"},
        FrameCase{"DataAt8192",
                  [](auto& a) { return a.SendDownLoadPacket(8192, HexBytes("01 02 03 04")); },
                  "AA BF 02 00 08 00 00 20 00 01 02 03 04 AC"},
        FrameCase{"DataEmpty", [](auto& a) { return a.SendDownLoadPacket(0, {}); },
                  "AA BF 02 00 04 00 00 00 00 65"},
        FrameCase{"Commit", [](auto& a) { return a.SendCommitPacket(5, 0x5A); },
                  "AA BF 03 00 02 05 5A 5B"},
        FrameCase{"ExtendedCommit",
                  [](auto& a) { return a.SendExtendedBootloadCommitPacket(5, 0x5A, 0xC3); },
                  ToHex(PacketTest::UnitFrame(0x12, HexBytes("5A C3 05")))},
        FrameCase{"Baud57600", [](auto& a) { return a.SetBaudRate(57600); },
                  "AA BF 06 00 01 05 F2"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.szName); });

// The ExtendedCommit row takes its expected frame from the shared frame builder; here the bytes
// are written out, all but the CRC, so a change in the builder cannot hide a wrong layout.
TEST_F(Commands, ExtendedCommitFrameLayout) {
  dev.QueueReply(10, AckFrame());
  EXPECT_EQ(a.SendExtendedBootloadCommitPacket(5, 0x5A, 0xC3), 1);
  const Bytes frame = dev.Transmitted().at(0);
  EXPECT_EQ(ToHex(Bytes(frame.begin(), frame.end() - 1)), "AA BF 12 00 03 5A C3 05");
}

// The size field counts the address too: 8192 + 4 is 0x2004 and 512 + 4 is 0x0204. The whole frame
// adds 10 bytes to the data: two sync, one type, two size, four address and one CRC.
TEST_F(Commands, DataSizeBytes) {
  for (const auto& [nLength, szSize] :
       {std::pair<std::size_t, std::string>{8192, "20 04"}, {512, "02 04"}}) {
    dev.QueueReply(10, AckFrame());
    EXPECT_EQ(a.SendDownLoadPacket(0, Bytes(nLength, 0xEE)), 1);
    const Bytes frame = dev.Transmitted().back();
    EXPECT_EQ(frame.size(), nLength + 10);
    EXPECT_EQ(ToHex(Bytes(frame.begin() + 3, frame.begin() + 5)), szSize);
  }
}

TEST_F(Commands, RejectedOrSilentPacketsFailOnce) {
  dev.QueueReply(10, PacketTest::NackFrame());
  EXPECT_EQ(a.SendCommitPacket(1, 2), 0);
  // Takes up the answer slot of the next transmission, so the Data packet meets silence.
  dev.QueueSilence();
  EXPECT_EQ(a.SendDownLoadPacket(0, HexBytes("01")), 0);
  // Two requests and two frames: neither a refusal nor a time-out makes these packets repeat. Both
  // return 0, and only the status text tells them apart.
  EXPECT_EQ(dev.Transmitted().size(), 2U);
  EXPECT_EQ(log.Status(), (Strings{"Downlink comms checksum error", "Comms timeout"}));
}

// One attempt on the serial line runs: break at 200 for 300 ms, flush 250 ms later at 750, init at
// 800, and 21000 ms of waiting up to 21800. The second attempt repeats the wake-up in full and
// ends at 43400.
TEST_F(Commands, InitRetriesAfterTwentySecondsWithFreshWakeUp) {
  // An odd value, to show that the init neither waits by it nor puts it back afterwards.
  a.PacketTimeOutMS() = 1234;
  EXPECT_EQ(a.SendProgInitPacket(1, 3), 0);
  const std::string szInit = "Tx AA BF 01 00 02 01 03 A4";
  // Each wait is the 20 s time-out and the late-answer window.
  EXPECT_EQ(Timeline(dev), (Strings{"200 Baud 9600", "200 Break 300", "750 Flush", "800 " + szInit,
                                    "21800 Flush", "21800 Baud 9600", "21800 Break 300",
                                    "22350 Flush", "22400 " + szInit, "43400 Flush"}));
  EXPECT_EQ(log.Status(), (Strings{"Sent init packet...", "Comms timeout", "Sent init packet...",
                                   "Comms timeout"}));
  EXPECT_EQ(a.PacketTimeOutMS(), 5000);
}

TEST_F(Commands, InitSecondAttemptSucceeds) {
  dev.QueueSilence();
  // One millisecond inside the 20 s time-out, counted from the second init at 22400.
  dev.QueueReply(19999, AckFrame());
  EXPECT_EQ(a.SendProgInitPacket(2, 1), 1);
  EXPECT_EQ(dev.Transmitted().size(), 2U);
  // The call returns only after the settle time that follows the ack.
  EXPECT_EQ(clock.NowMS(), 22400 + 19999 + Bootloader::Packet::kAckSettleSerialMS);
  EXPECT_EQ(a.PacketTimeOutMS(), 5000);
}

TEST_F(Commands, SetBaudRateSendsAroundTheSwitch) {
  // The first sending gets no answer, and the request still succeeds: only the second sending, at
  // the new speed, has to be acknowledged.
  dev.QueueSilence();
  dev.QueueReply(5, AckFrame());
  EXPECT_EQ(a.SetBaudRate(57600), 1);
  // The switch comes 80 ms after the first sending and 80 ms before the second, which leaves the
  // first frame time to go out at the old speed.
  EXPECT_EQ(Timeline(dev), (Strings{"200 Tx AA BF 06 00 01 05 F2", "280 Baud 57600",
                                    "360 Tx AA BF 06 00 01 05 F2"}));
  EXPECT_EQ(log.Status(), (Strings{"Setting baud rate to 57600"}));
  EXPECT_EQ(dev.BaudRate(), 57600);
}

TEST_F(Commands, SetBaudRateTakesOnlyTheAnswerToItsSecondSending) {
  // The unit answers the sending at the old speed, after the switch: that
  // answer is dropped when the request goes out again, which is unanswered.
  dev.QueueReply(100, AckFrame());
  dev.QueueSilence();
  // The queued ack falls due at 300, between the switch at 280 and the second sending at 360; the
  // short time-out applies to the wait after that.
  a.PacketTimeOutMS() = 100;
  EXPECT_EQ(a.SetBaudRate(57600), 0);
  EXPECT_EQ(log.Status().back(), "Comms timeout");
}

TEST_F(Commands, SetBaudRate115200) {
  ASSERT_TRUE(bl.SetDownloadBaudRate(115200));
  dev.SetResponder([](const Bytes&) { return BootloaderTest::Reply{{5, AckFrame()}}; });
  EXPECT_EQ(a.SetBaudRate(115200), 1);
  // The speed travels as a one-byte code, 6 for 115200 and 5 for 57600.
  EXPECT_EQ(dev.Transmitted(), (std::vector<Bytes>{HexBytes("AA BF 06 00 01 06 10"),
                                                   HexBytes("AA BF 06 00 01 06 10")}));
}

TEST_F(Commands, SetBaudRateFailureLeavesNewSpeed) {
  EXPECT_EQ(a.SetBaudRate(57600), 0);
  // A failed call does not restore the old speed; a caller that wants to go on must set it back,
  // as the automatic choice does.
  EXPECT_EQ(dev.BaudRate(), 57600);
}

TEST_F(Commands, SetBaudRateSkips) {
  dev.BaudRate(57600);
  dev.ClearCalls();
  // Being at the speed already is a success and an unknown speed a failure, and neither touches
  // the line or reports a status.
  EXPECT_EQ(a.SetBaudRate(57600), 1);
  EXPECT_EQ(a.SetBaudRate(14400), 0);
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_TRUE(log.Status().empty());
}

TEST(CommandsOnNetwork, SetBaudRateSendsNothingAndInitHasNoWakeUp) {
  VirtualClock clock;
  PacketTest::UdpPeer peer;
  Kestrix::Communication::UDPPort udp("127.0.0.1", peer.Port());
  CQVDBootLoader bl(true, &udp, false, 300, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  a.Subscribe();
  EXPECT_EQ(a.SetBaudRate(115200), 1);
  EXPECT_TRUE(peer.Receive(std::chrono::milliseconds(50)).empty());
  // The init goes out at once (no wake-up), and the time-out returns to 2000.
  const std::int64_t nStart = clock.NowMS();
  EXPECT_EQ(a.SendProgInitPacket(1, 3), 0);
  // Two attempts of 20000 ms plus the 1000 ms late-answer window, with nothing added for a
  // wake-up.
  EXPECT_EQ(clock.NowMS(), nStart + 2 * (20000 + 1000));
  EXPECT_EQ(peer.Receive(std::chrono::milliseconds(500)), HexBytes("AA BF 01 00 02 01 03 A4"));
  EXPECT_EQ(a.PacketTimeOutMS(), 2000);
  a.UnSubscribe();
}

namespace {

// A unit whose line runs up to nMaxRate: a Set baud rate above it is refused.
BootloaderTest::ScriptedDevice::Responder UnitUpTo(std::int32_t nMaxRate) {
  return [nMaxRate](const Bytes& sent) {
    if (sent.size() == 7 && sent[2] == 0x06) {
      const bool bTaken = Bootloader::Core::kLineSpeeds[sent[5]] <= nMaxRate;
      return BootloaderTest::Reply{{5, bTaken ? AckFrame() : PacketTest::NackFrame()}};
    }
    return BootloaderTest::Reply{};
  };
}

std::vector<int> RateCodesSent(const ScriptedDevice& dev) {
  std::vector<int> out;
  for (const Bytes& b : dev.Transmitted()) {
    if (b.size() == 7 && b[2] == 0x06) out.push_back(b[5]);
  }
  return out;
}

}  // namespace

TEST_F(Commands, AutoBaudRateFallsBackStepByStepToWhatTheUnitTakes) {
  bl.SetAutoBaudRate(true);
  dev.SetResponder(UnitUpTo(38400));
  EXPECT_EQ(a.StartDataPhaseSpeed(), 1);
  EXPECT_EQ(bl.DataPhaseBaudRate(), 38400);
  EXPECT_EQ(dev.BaudRate(), 38400);
  // Each speed twice: once at the old speed, once at the new.
  EXPECT_EQ(RateCodesSent(dev), (std::vector<int>{6, 6, 5, 5, 4, 4}));
  // A refusal is reported as the protocol reports every refusal.
  EXPECT_EQ(log.Status(),
            (Strings{"Setting baud rate to 115200", "Downlink comms checksum error",
                     "Baud rate 115200 not acknowledged", "Setting baud rate to 57600",
                     "Downlink comms checksum error", "Baud rate 57600 not acknowledged",
                     "Setting baud rate to 38400", "Downloading at 38400 baud"}));
  // Every retry starts from the speed the unit answered at.
  std::vector<std::int32_t> speeds;
  for (const auto& c : dev.CallsOf(ScriptedDevice::CallKind::SetBaudRate))
    speeds.push_back(c.nValue);
  // Three speeds are tried, and after each of the two refusals the line goes back to 9600, where
  // the unit still listens.
  EXPECT_EQ(speeds, (std::vector<std::int32_t>{115200, 9600, 57600, 9600, 38400}));
}

TEST_F(Commands, AutoBaudRateEndsAtTheWakeUpSpeedWithoutAFrame) {
  bl.SetAutoBaudRate(true);
  dev.SetResponder(UnitUpTo(9600));
  EXPECT_EQ(a.StartDataPhaseSpeed(), 1);
  EXPECT_EQ(bl.DataPhaseBaudRate(), 9600);
  // The codes end at 3, for 19200: the line already stands at 9600 by then, so SetBaudRate
  // succeeds without sending code 2.
  EXPECT_EQ(RateCodesSent(dev), (std::vector<int>{6, 6, 5, 5, 4, 4, 3, 3}));
}

TEST_F(Commands, WithoutAutoTheDownloadSpeedIsTriedOnce) {
  dev.SetResponder(UnitUpTo(38400));
  EXPECT_EQ(a.StartDataPhaseSpeed(), 0);
  // Code 5 is 57600, the download speed in force when none is set. The refusal ends the attempt,
  // and the data phase speed stays 0.
  EXPECT_EQ(RateCodesSent(dev), (std::vector<int>{5, 5}));
  EXPECT_EQ(bl.DataPhaseBaudRate(), 0);
}
