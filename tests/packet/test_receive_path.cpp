#include "PacketTestSupport.h"

#include <bootloader/comms/UDPPort.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::HexBytes;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::VirtualClock;
using PacketTest::EventLog;
using PacketTest::Timeline;
using Strings = std::vector<std::string>;

namespace {

// A subscribed bootloader on a scripted serial line, the clock at 0 after the
// subscription's pause.
class ReceivePath : public ::testing::Test {
 protected:
  ReceivePath() : dev(clock), bl(true, &dev, false, 300, false, &clock), a(bl) {
    log.Attach(bl);
    a.Subscribe();
    dev.ClearCalls();
    nStartMS = clock.NowMS();
  }
  void Deliver(std::int64_t nAfterMS, const std::string& szHex) {
    dev.DeliverAfter(nAfterMS, HexBytes(szHex));
  }

  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess a;
  EventLog log;
  std::int64_t nStartMS = 0;
};

}  // namespace

TEST_F(ReceivePath, SubscribeFlushesAndPauses) {
  VirtualClock clock2;
  ScriptedDevice dev2(clock2);
  CQVDBootLoader bl2(true, &dev2, false, 300, false, &clock2);
  CQVDBootLoaderTestAccess a2(bl2);
  a2.Subscribe();
  EXPECT_EQ(Timeline(dev2), (Strings{"0 Subscribe", "0 Flush"}));
  EXPECT_EQ(clock2.NowMS(), 200);
  EXPECT_EQ(dev2.SubscriberCount(), 1U);
  a2.UnSubscribe();
  EXPECT_EQ(dev2.SubscriberCount(), 0U);
}

TEST_F(ReceivePath, AckAccepted) {
  Deliver(30, "AA BF 01 00 01 00 4B");
  EXPECT_TRUE(a.ReceiveAck());
  // An acceptance counts once the line has stayed quiet after it.
  EXPECT_EQ(clock.NowMS(), nStartMS + 30 + Bootloader::Packet::kAckSettleSerialMS);
  EXPECT_EQ(a.PacketData(), HexBytes("00"));
  EXPECT_EQ(a.PacketSize(), 1);
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_TRUE(log.Status().empty());
}

TEST_F(ReceivePath, AcceptanceCountsOnlyIfNoRefusalFollowsIt) {
  // The protocol numbers no answer: an earlier request's acceptance, repeated,
  // can arrive just before the refusal of the request under way.
  const std::int64_t nSettle = Packet::kAckSettleSerialMS;
  struct Row {
    const char* szSecond;  // the frame that follows the acceptance
    std::int64_t nAfterMS;  // after the acceptance
    bool bAccepted;
  };
  const Row rows[] = {
      {"AA BF 01 00 01 01 15", nSettle - 1, false},  // a refusal inside the quiet
      {"AA BF 01 00 01 00 4B", nSettle - 1, true},   // the acceptance repeated
      {"AA BF 01 00 01 01 15", nSettle + 1, true},   // after it: left to the next request
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.szSecond) + " after " + std::to_string(row.nAfterMS) + " ms");
    log.Clear();
    const std::int64_t nFrom = clock.NowMS();
    Deliver(5, "AA BF 01 00 01 00 4B");
    Deliver(5 + row.nAfterMS, row.szSecond);
    EXPECT_EQ(a.ReceiveAck(), row.bAccepted);
    EXPECT_EQ(clock.NowMS(), nFrom + 5 + nSettle);
    EXPECT_EQ(log.Status(), row.bAccepted ? Strings{}
                                          : Strings{"Error - A second answer refuses what the "
                                                    "first accepted, request not known to be "
                                                    "accepted"});
    clock.SleepMS(100);
    // Whatever came later is not the next request's answer.
    dev.QueueSilence();
    EXPECT_EQ(a.SendCommitPacket(0, 0), 0);
  }
}

TEST_F(ReceivePath, AckRejected) {
  Deliver(30, "AA BF 01 00 01 01 15");
  EXPECT_FALSE(a.ReceiveAck());
  EXPECT_EQ(log.Status(), (Strings{"Downlink comms checksum error"}));
  EXPECT_EQ(Timeline(dev), (Strings{std::to_string(nStartMS + 30) + " Flush"}));
}

// An acknowledgement is a short payload with byte 0 == 0: a version or table
// reply that starts with 00 is not one, nor is an empty payload.
TEST_F(ReceivePath, AckIsAShortPayload) {
  struct Row {
    std::size_t nBytes;
    std::uint8_t ucFirst;
    bool bAcked;
    Strings status;
  };
  const Row rows[] = {
      {0, 0x00, false, {"Error - Answer of 0 bytes is not an acknowledgement"}},
      {1, 0x00, true, {}},
      {7, 0x00, true, {}},
      {7, 0x01, false, {"Downlink comms checksum error"}},
      {8, 0x00, false, {"Error - Answer of 8 bytes is not an acknowledgement"}},
      {64, 0x00, false, {"Error - Answer of 64 bytes is not an acknowledgement"}},
      {256, 0x00, false, {"Error - Answer of 256 bytes is not an acknowledgement"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.nBytes);
    Bytes payload(row.nBytes, 0x00);
    if (!payload.empty()) payload[0] = row.ucFirst;
    log.Clear();
    dev.ClearCalls();
    dev.DeliverAfter(10, PacketTest::UnitFrame(0x04, payload));
    EXPECT_EQ(a.ReceiveAck(), row.bAcked);
    EXPECT_EQ(log.Status(), row.status);
    EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::Flush).size(), row.bAcked ? 0U : 1U);
  }
}

TEST_F(ReceivePath, CrcErrorThenTimeout) {
  Deliver(30, "AA BF 01 00 01 00 4C");
  EXPECT_FALSE(a.ReceiveAck());
  EXPECT_EQ(log.Status(), (Strings{"Packet CRC error", "Comms timeout"}));
  // The reply time-out, then the late-answer window.
  EXPECT_EQ(Timeline(dev), (Strings{std::to_string(nStartMS + 6000) + " Flush"}));
  EXPECT_EQ(clock.NowMS(), nStartMS + 6000);
}

TEST_F(ReceivePath, TimeOutAbandonsPartFrame) {
  Deliver(10, "AA BF 01 00 05 01 02");
  a.PacketTimeOutMS() = 1234;
  EXPECT_EQ(a.PacketState(), 0);
  EXPECT_FALSE(a.GetPacket());
  EXPECT_EQ(clock.NowMS(), nStartMS + 1234 + 1000);
  EXPECT_EQ(a.PacketState(), 0);
  EXPECT_EQ(log.Status(), (Strings{"Comms timeout"}));
  // The next frame parses from a clean start.
  Deliver(5, "AA BF 01 00 01 00 4B");
  EXPECT_TRUE(a.GetPacket());
}

// After the 5000 ms time-out the wait goes on for the late-answer window: a
// frame that completes in it answers this wait, also one that started before
// the time-out; a later one is left for whoever looks next.
TEST_F(ReceivePath, LateAnswerWindow) {
  struct Row {
    const char* szName;
    std::vector<std::pair<std::int64_t, std::string>> chunks;
    bool bTaken;
    std::int64_t nEndMS;
  };
  const Row rows[] = {
      {"JustAfterTimeOut", {{5001, "AA BF 01 00 01 00 4B"}}, true, 5001},
      {"LastMoment", {{5999, "AA BF 01 00 01 00 4B"}}, true, 5999},
      {"SplitOverTheTimeOut", {{4990, "AA BF 01"}, {5300, "00 01 00 4B"}}, true, 5300},
      {"AtWindowEnd", {{6000, "AA BF 01 00 01 00 4B"}}, false, 6000},
      {"BeyondWindow", {{6500, "AA BF 01 00 01 00 4B"}}, false, 6000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    a.UnSubscribe();
    a.Subscribe();  // a clean parser for each row
    log.Clear();
    const std::int64_t nFrom = clock.NowMS();
    for (const auto& [nAt, szHex] : row.chunks) Deliver(nAt, szHex);
    EXPECT_EQ(a.GetPacket(), row.bTaken);
    EXPECT_EQ(clock.NowMS() - nFrom, row.nEndMS);
    EXPECT_EQ(log.Status(), row.bTaken ? Strings{} : Strings{"Comms timeout"});
    clock.SleepMS(1000);  // whatever was scheduled has arrived
  }
}

TEST_F(ReceivePath, FrameReadyBeforeARequestIsNotItsAnswer) {
  Deliver(6500, "AA BF 01 00 01 00 4B");
  EXPECT_FALSE(a.GetPacket());
  clock.SleepMS(1000);
  ASSERT_TRUE(a.PacketReady());
  // Nothing asked since: the next wait still takes it at once.
  const std::int64_t nBefore = clock.NowMS();
  EXPECT_TRUE(a.GetPacket());
  EXPECT_EQ(clock.NowMS(), nBefore);
  // A request sent drops a frame that is ready, and a part frame behind it:
  // the rest of that frame, arriving during the wait, is only noise.
  Deliver(10, "AA BF 01 00 01 00 4B");
  Deliver(20, "AA BF 01 00");
  clock.SleepMS(30);
  ASSERT_TRUE(a.PacketReady());
  ASSERT_NE(a.PacketState(), 0);
  a.PacketTimeOutMS() = 100;
  Deliver(10, "01 00 4B");
  EXPECT_EQ(a.SendCommitPacket(0, 0x12), 0);
  EXPECT_EQ(log.Status().back(), "Comms timeout");
}

struct ChunkCase {
  const char* szName;
  Strings chunks;
  bool bFrame;
  std::string szPayload;
  Strings status;
};

// Names the case in test listings instead of dumping its bytes.
[[maybe_unused]] void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.szName; }

class ReceivePathChunks : public ReceivePath, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ReceivePathChunks, GetPacket) {
  const ChunkCase& c = GetParam();
  std::int64_t nAt = 10;
  for (const std::string& szChunk : c.chunks) Deliver(nAt++, szChunk);
  a.PacketTimeOutMS() = 100;
  EXPECT_EQ(a.GetPacket(), c.bFrame);
  if (c.bFrame) {
    EXPECT_EQ(BootloaderTest::ToHex(a.PacketData()), c.szPayload);
  }
  EXPECT_EQ(log.Status(), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivePathChunks,
    ::testing::Values(
        ChunkCase{"Split", {"AA", "BF 01", "00 01 00", "4B"}, true, "00", {}},
        ChunkCase{"LeadingNoise", {"00 FF 55 AA BF 01 00 01 00 4B"}, true, "00", {}},
        ChunkCase{"DoubleSync", {"AA AA BF 01 00 01 00 4B"}, false, "", {"Comms timeout"}},
        ChunkCase{
            "TwoFramesFirstTaken", {"AA BF 01 00 01 00 4B AA BF 01 00 01 01 15"}, true, "00", {}},
        ChunkCase{"BadCrcThenGood",
                  {"AA BF 01 00 01 00 4C AA BF 01 00 01 01 15"},
                  true,
                  "01",
                  {"Packet CRC error"}},
        ChunkCase{"SizeZero", {"AA BF 07 00 00 7A"}, true, "", {}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.szName); });

TEST_F(ReceivePath, RestOfChunkAfterFrameIsDropped) {
  Deliver(10, "AA BF 01 00 01 00 4B AA BF 01 00 01 01 15");
  EXPECT_TRUE(a.GetPacket());
  a.PacketTimeOutMS() = 100;
  EXPECT_FALSE(a.GetPacket());
}

TEST_F(ReceivePath, NothingParsedOutsideASubscription) {
  a.UnSubscribe();
  Deliver(10, "AA BF 01 00 01 00 4B");
  a.PacketTimeOutMS() = 100;
  EXPECT_FALSE(a.GetPacket());
}

TEST(ReceivePathGuard, ExceptionFromHandlerLeavesNothingSubscribed) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  CQVDBootLoader bl(true, false, &clock);
  const auto thrower = Kestrix::Communication::ReceiveData::FromFunction(
      [](void*, const Kestrix::Communication::EventArgs&) { throw std::runtime_error("handler"); });
  bl.SubscribeForStatus(thrower);
  EXPECT_THROW(bl.GetBootLoaderVersion(&dev), std::runtime_error);
  EXPECT_EQ(dev.SubscriberCount(), 0U);
  std::vector<std::string> names;
  std::vector<std::int32_t> nLength;
  std::vector<std::int32_t> nCrc;
  std::int32_t nActive = 0;
  EXPECT_THROW(bl.GetApplicationDetails(names, nLength, nCrc, nActive, &dev), std::runtime_error);
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

namespace {

// A bootloader over a real UDPPort on loopback, with a peer playing the unit.
class UdpReceivePath : public ::testing::Test {
 protected:
  UdpReceivePath() : udp("127.0.0.1", peer.Port()) {}
  void SendFromUnit(const std::string& szHex) { peer.SendTo(udp.LocalPort(), HexBytes(szHex)); }

  PacketTest::UdpPeer peer;
  Kestrix::Communication::UDPPort udp;
  EventLog log;
};

bool WaitUntil(const std::function<bool()>& fnDone) {
  for (int i = 0; i < 400; ++i) {
    if (fnDone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST_F(UdpReceivePath, TimeOutIsTwoSecondsAndFrameCostsTwentyMS) {
  VirtualClock clock;
  CQVDBootLoader bl(true, &udp, false, 300, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  log.Attach(bl);
  a.Subscribe();
  const std::int64_t nStart = clock.NowMS();
  EXPECT_FALSE(a.GetPacket());
  EXPECT_EQ(clock.NowMS(), nStart + 2000 + 1000);
  EXPECT_EQ(log.Status(), (Strings{"Comms timeout"}));
  SendFromUnit("AA BF 01 00 01 00 4B");
  ASSERT_TRUE(WaitUntil([&] { return a.PacketReady(); }));
  const std::int64_t nBefore = clock.NowMS();
  EXPECT_TRUE(a.ReceiveAck());
  EXPECT_EQ(clock.NowMS(), nBefore + 20);
  a.UnSubscribe();
}

TEST_F(UdpReceivePath, CrcErrorReportedFromReceptionThread) {
  CQVDBootLoader bl(true, &udp, false, 300, false);
  CQVDBootLoaderTestAccess a(bl);
  std::atomic<std::thread::id> reporter{};
  const auto probe = Kestrix::Communication::ReceiveData::FromFunction(
      [&reporter](void*, const Kestrix::Communication::EventArgs&) {
        reporter = std::this_thread::get_id();
      });
  log.Attach(bl);
  bl.SubscribeForStatus(probe);
  a.Subscribe();
  SendFromUnit("AA BF 01 00 01 00 4C");
  EXPECT_TRUE(log.WaitForStatus("Packet CRC error", std::chrono::seconds(2)));
  a.UnSubscribe();
  EXPECT_NE(reporter.load(), std::this_thread::get_id());
  EXPECT_NE(reporter.load(), std::thread::id());
}

TEST_F(UdpReceivePath, CancelFromAnotherThreadWhileWaiting) {
  // Real time: the wait ends when the unit's frame arrives.
  CQVDBootLoader bl(true, &udp, false, 300, false);
  CQVDBootLoaderTestAccess a(bl);
  a.Subscribe();
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bl.CancelDownloadOperations();
    SendFromUnit("AA BF 01 00 01 00 4B");
  });
  EXPECT_TRUE(a.ReceiveAck());
  other.join();
  EXPECT_TRUE(a.RequestCancel());
  a.UnSubscribe();
}
