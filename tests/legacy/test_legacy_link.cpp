/*
 * Drives connecting, answer collection and the version query of the text-protocol bootloader
 * against a scripted unit. A virtual clock carries all waiting, so the tests can demand exact
 * milliseconds. A transmitted command goes to the scripted unit, whose reply comes back as timed
 * chunks to whoever is subscribed at that moment. The wait for an answer flushes, subscribes,
 * collects and unsubscribes, and most expected times follow from its 250 ms of quiet after the
 * last chunk. Connecting tries a short probe first and falls back on a BREAK and a wake-up
 * command.
 */
#include "LegacyFixture.h"
#include "core/LegacyCodec.h"
#include "support/SRecordBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace BootloaderTest;

namespace {

using Lines = std::vector<std::string>;

class LegacyLink : public LegacyTest {};

TEST_F(LegacyLink, InterfaceVersionNeedsNoDevice) {
  EXPECT_EQ(m_lb.GetIBootloaderVersion(), "ZO Ruvodurira DO d2.0o");
  EXPECT_TRUE(m_device.Calls().empty());
}

TEST_F(LegacyLink, ProbeAnsweredWithAckOrCrConnectsAtOnce) {
  for (const std::uint8_t ucAnswer : {0x06, 0x0D}) {
    // Both answers run on one fixture, so calls and statuses are cleared and times are taken
    // relative to the start of each round.
    m_device.ClearCalls();
    m_log.statuses.clear();
    const std::int64_t nStartMS = m_clock.NowMS();
    // The 'x' behind the answer shows that only the first byte decides.
    m_unit.probe = Reply{{5, {ucAnswer, 'x'}}};
    EXPECT_TRUE(Access::TryConnect(m_lb, &m_device)) << int{ucAnswer};
    EXPECT_TRUE(m_log.statuses.empty());
    EXPECT_TRUE(m_device.CallsOf(Kind::SendBreak).empty());
    const auto& calls = m_device.Calls();
    // The exact count matters: a further transmit or a second subscription would fail here.
    ASSERT_EQ(calls.size(), 5U);
    EXPECT_EQ(calls[0].kind, Kind::SetBaudRate);
    EXPECT_EQ(calls[0].nValue, 9600);
    // The host listens before it speaks.
    EXPECT_EQ(calls[1].kind, Kind::Flush);
    EXPECT_EQ(calls[2].kind, Kind::Subscribe);
    EXPECT_EQ(calls[3].kind, Kind::Transmit);
    EXPECT_EQ(calls[3].bytes, Bytes{0x05});
    // The answer ends after 250 ms of quiet behind the chunk at 5 ms.
    EXPECT_EQ(calls[4].kind, Kind::UnSubscribe);
    EXPECT_EQ(calls[4].nAtMS - nStartMS, 255);
  }
}

TEST_F(LegacyLink, WrongFirstByteLeadsToTheWakeUp) {
  // The ACK comes second, and a probe answer is judged by its first byte, so this one doesn't
  // connect.
  m_unit.probe = Reply{{5, TextBytes("X\x06")}};
  m_unit.wakeUp = Reply{{20, TextBytes("\r\nOK\r\n")}};
  EXPECT_TRUE(Access::TryConnect(m_lb, &m_device));
  EXPECT_EQ(m_log.statuses, Lines{"Re-Establishing Connection"});
  const auto breaks = m_device.CallsOf(Kind::SendBreak);
  ASSERT_EQ(breaks.size(), 1U);
  EXPECT_EQ(breaks[0].nAtMS, 255);
  EXPECT_EQ(breaks[0].nValue, 250);
  // BREAK of 250 ms, then a pause of 750 ms before "#dnld\r".
  EXPECT_EQ(TransmitTimes(), (std::vector<std::int64_t>{0, 1255}));
  EXPECT_EQ(m_device.Transmitted().back(), TextBytes("#dnld\r"));
  // The command leaves at 1255, its answer comes 20 ms later at 1275, and 250 ms of quiet follow.
  EXPECT_EQ(m_clock.NowMS(), 1525);
  EXPECT_EQ(m_device.SubscriberCount(), 0U);
}

TEST_F(LegacyLink, WakeUpAnswerMustHoldUppercaseOk) {
  struct Case {
    std::optional<Reply> wakeUp;
    bool bConnected;
    std::int64_t nEndMS;
  };
  // The silent probe ends at 100; BREAK and pause add 250 + 750, so the command leaves at 1100.
  // "OK" may stand anywhere in the answer and may be split over two chunks, because the search
  // runs over the joined bytes. Without an answer the wait gives up after 1000 ms.
  const Case cases[] = {
      {Reply{{30, TextBytes("dnld OK")}}, true, 1100 + 30 + 250},
      {Reply{{30, TextBytes("ok\r\n")}}, false, 1100 + 30 + 250},
      {Reply{{10, TextBytes("O")}, {20, TextBytes("K")}}, true, 1100 + 20 + 250},
      {std::nullopt, false, 1100 + 1000},
  };
  for (const Case& c : cases) {
    // Each case gets its own clock and device, so the end times can be absolute.
    VirtualClock clock;
    ScriptedDevice device(clock);
    Bootloader::LegacyBootloader lb(&clock);
    ScriptedUnit unit;
    unit.probe.reset();  // silent: the probe wait ends at 100 ms
    unit.wakeUp = c.wakeUp;
    device.SetResponder([&unit](const Bytes& sent) { return unit.Answer(sent); });
    EXPECT_EQ(Access::TryConnect(lb, &device), c.bConnected);
    EXPECT_EQ(clock.NowMS(), c.nEndMS);
    EXPECT_EQ(device.CallsOf(Kind::Transmit).back().nAtMS, 1100);
  }
}

// A chunk without bytes has no first byte to judge, so the connection goes on to the wake-up as if
// the unit had been silent.
TEST_F(LegacyLink, EmptyProbeAnswerCountsAsNone) {
  m_unit.probe = Reply{{5, {}}};
  m_unit.wakeUp = Reply{{5, TextBytes("OK")}};
  EXPECT_TRUE(Access::TryConnect(m_lb, &m_device));
  EXPECT_EQ(m_log.statuses, Lines{"Re-Establishing Connection"});
}

// The check comes before any status report, and the version query gives an empty text instead of
// failing.
TEST_F(LegacyLink, NullDeviceIsNoUnit) {
  EXPECT_FALSE(Access::TryConnect(m_lb, nullptr));
  EXPECT_EQ(m_lb.GetBootLoaderVersion(nullptr), "");
  EXPECT_TRUE(m_log.statuses.empty());
}

// Answer collection: chunks at chosen times after the wait begins at 0.
struct WaitCase {
  const char* szName;
  // Limits only the wait for the first chunk. Later chunks are held to the quiet gap, so an answer
  // may end well after this time.
  std::int64_t nTimeOutMS;
  std::vector<Chunk> chunks;
  bool bResult;
  std::string szAnswer;
  std::int64_t nEndMS;
};

class AnswerWait : public ::testing::TestWithParam<WaitCase> {};

void PrintTo(const WaitCase& c, std::ostream* pOut) { *pOut << c.szName; }

TEST_P(AnswerWait, CollectsUntilAQuietGap) {
  const WaitCase& c = GetParam();
  VirtualClock clock;
  ScriptedDevice device(clock);
  Bootloader::LegacyBootloader lb(&clock);
  // All chunks are scheduled before the wait begins. They arrive while the wait itself moves the
  // clock on.
  for (const Chunk& chunk : c.chunks) device.DeliverAfter(chunk.nDelayMS, chunk.bytes);
  EXPECT_EQ(Access::WaitOnReceive(lb, &device, c.nTimeOutMS), c.bResult);
  EXPECT_EQ(clock.NowMS(), c.nEndMS);
  EXPECT_EQ(Bootloader::Core::AsciiText(Access::Answer(lb)), c.szAnswer);
  EXPECT_EQ(device.SubscriberCount(), 0U);
  const auto& calls = device.Calls();
  // The flush has to come before the subscription. Nothing is transmitted, since sending is left
  // to the caller.
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].kind, Kind::Flush);
  EXPECT_EQ(calls[1].kind, Kind::Subscribe);
  EXPECT_EQ(calls[2].kind, Kind::UnSubscribe);
  EXPECT_EQ(calls[2].nAtMS, c.nEndMS);
}

// The gap counts from the latest chunk: 200 to 449 is 249 ms and joins, and the end is 449 + 250 =
// 699. Both limits exclude their own instant: a chunk at 260 after one at 10 is too late, and so
// is a first chunk at 100 with a time-out of 100, while one at 99 counts and ends at 349.
INSTANTIATE_TEST_SUITE_P(
    LegacyLink, AnswerWait,
    ::testing::Values(
        WaitCase{"ChunksWithin250msJoin",
                 1000,
                 {{10, TextBytes("ab")}, {200, TextBytes("cd")}, {449, TextBytes("ef")}},
                 true,
                 "abcdef",
                 699},
        WaitCase{"GapOf250msEndsTheAnswer",
                 1000,
                 {{10, TextBytes("ab")}, {260, TextBytes("late")}},
                 true,
                 "ab",
                 260},
        WaitCase{"FirstChunkAfterTheTimeOut",
                 100,
                 {{150, TextBytes("x")}, {200, TextBytes("y")}},
                 false,
                 "",
                 100},
        WaitCase{"FirstChunkExactlyAtTheTimeOut", 100, {{100, TextBytes("x")}}, false, "", 100},
        WaitCase{"FirstChunkJustInTime", 100, {{99, TextBytes("x")}}, true, "x", 349},
        WaitCase{"ChunkDueAtTheStartCounts", 100, {{0, TextBytes("now")}}, true, "now", 250},
        WaitCase{"NoChunkAtAll", 2000, {}, false, "", 2000}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST(LegacyAnswerWait, EndsAfterTenSecondsOfContinuousData) {
  VirtualClock clock;
  ScriptedDevice device(clock);
  Bootloader::LegacyBootloader lb(&clock);
  // Chunks every 100 ms never leave a quiet gap, so only the overall limit can end this wait. It
  // counts from the first chunk at 10, and the chunk due at 10010 is no longer taken.
  for (int i = 0; i < 200; ++i) device.DeliverAfter(10 + 100 * i, TextBytes("z"));
  EXPECT_TRUE(Access::WaitOnReceive(lb, &device, 1000));
  EXPECT_EQ(clock.NowMS(), 10 + 10'000);
  EXPECT_EQ(Access::Answer(lb).size(), 100U);  // chunks at 10 .. 9910
  EXPECT_EQ(device.SubscriberCount(), 0U);
}

TEST(LegacyAnswerWait, EndsAt64KiBOfData) {
  VirtualClock clock;
  ScriptedDevice device(clock);
  Bootloader::LegacyBootloader lb(&clock);
  device.DeliverAfter(10, Bytes(40'000, 'a'));
  device.DeliverAfter(20, Bytes(40'000, 'b'));
  device.DeliverAfter(30, Bytes(10, 'c'));
  EXPECT_TRUE(Access::WaitOnReceive(lb, &device, 1000));
  // The second chunk passes the size limit, so the wait ends at once, without the quiet gap and
  // before the chunk at 30.
  EXPECT_EQ(clock.NowMS(), 20);
  const Bytes answer = Access::Answer(lb);
  // The second chunk is cut, not dropped: 40,000 bytes of 'a' are followed by the first 25,536 of
  // 'b'.
  ASSERT_EQ(answer.size(), 65'536U);
  EXPECT_EQ(answer.back(), 'b');
}

TEST(LegacyAnswerWait, NextWaitStartsEmptyAndLateBytesAreLost) {
  VirtualClock clock;
  ScriptedDevice device(clock);
  Bootloader::LegacyBootloader lb(&clock);
  device.DeliverAfter(10, TextBytes("first"));
  device.DeliverAfter(300, TextBytes("between"));  // no wait runs at 300
  ASSERT_TRUE(Access::WaitOnReceive(lb, &device, 100));
  // The first wait ends at 260. This sleep runs to 360 and passes the chunk at 300 while nobody is
  // subscribed, so the second wait finds nothing.
  clock.SleepMS(100);
  EXPECT_FALSE(Access::WaitOnReceive(lb, &device, 100));
  EXPECT_TRUE(Access::Answer(lb).empty());
}

// A chunk that comes while the wait subscribes, before it first looks at its
// event, is part of the answer.
TEST(LegacyAnswerWait, ChunkDeliveredWhileSubscribingCounts) {
  VirtualClock clock;
  ScriptedDevice device(clock);
  Bootloader::LegacyBootloader lb(&clock);
  // The chunk arrives from inside the subscribe call. A wait that cleared its buffer or its event
  // after subscribing would lose it.
  device.DeliverOnNextSubscribe(TextBytes("early"));
  EXPECT_TRUE(Access::WaitOnReceive(lb, &device, 100));
  EXPECT_EQ(Bootloader::Core::AsciiText(Access::Answer(lb)), "early");
  EXPECT_EQ(clock.NowMS(), 250);
}

TEST(LegacyAnswerWait, ErrorDuringTheWaitLeavesNoSubscription) {
  VirtualClock clock;
  ScriptedDevice device(clock);
  Bootloader::LegacyBootloader lb(&clock);
  // The exception comes out of the clock while the wait is running. The subscription must be
  // undone on that path too, or the device would go on calling a receiver that no longer waits.
  clock.ScheduleAfter(50, [] { throw std::runtime_error("line gone"); });
  EXPECT_THROW(Access::WaitOnReceive(lb, &device, 100), std::runtime_error);
  EXPECT_EQ(device.SubscriberCount(), 0U);
}

// A unit that answers in the same instant as the command arrives: its answer
// comes from inside Transmit, and every exchange still gets it.
class LegacyInstantUnit : public LegacyTest {
 protected:
  // The base class has already connected the unit to the device, so changing the replies here is
  // enough. With a delay of 0 a command must be sent after subscribing, or its answer is missed.
  LegacyInstantUnit() {
    m_device.SetInstantReplies(true);
    m_unit.probe = Reply{{0, {0x06}}};
    m_unit.wakeUp = Reply{{0, TextBytes("\r\nOK\r\n")}};
    m_unit.version = Reply{{0, TextBytes("BL 1\rApp A\rApp B\r$End")}};
    m_unit.activeSlot = Reply{{0, TextBytes("010\r")}};
    m_unit.crcs = Reply{{0, TextBytes("12340ABC0000\r")}};
    m_unit.challenge = Reply{{0, TextBytes("Q")}};
  }
};

TEST_F(LegacyInstantUnit, ProbeAndWakeUpAreHeard) {
  EXPECT_TRUE(Access::TryConnect(m_lb, &m_device));
  EXPECT_TRUE(m_log.statuses.empty());
  // The answer at 0 is followed by the usual 250 ms of quiet.
  EXPECT_EQ(m_clock.NowMS(), 250);

  // The first call never got as far as the wake-up. With the probe silent, the second call
  // exercises that exchange too.
  m_unit.probe.reset();
  EXPECT_TRUE(Access::TryConnect(m_lb, &m_device));
  EXPECT_EQ(m_log.statuses, Lines{"Re-Establishing Connection"});
}

TEST_F(LegacyInstantUnit, QueriesEraseAndDownloadAreHeard) {
  EXPECT_EQ(m_lb.GetBootLoaderVersion(&m_device), "BL 1");

  Lines names(2);
  // -7 is no value the answers could give, so an output left unwritten stands out.
  std::vector<std::int32_t> lengths(2, -7);
  std::vector<std::int32_t> crcs(3, -7);
  std::int32_t nActive = -7;
  ASSERT_TRUE(m_lb.GetApplicationDetails(names, lengths, crcs, nActive, &m_device));
  EXPECT_EQ(nActive, 1);
  // The CRC answer is cut into groups of four digits, "1234", "0ABC" and "0000", and zeros are
  // kept as values.
  EXPECT_EQ(crcs, (std::vector<std::int32_t>{0x1234, 0x0ABC, 0}));
  EXPECT_EQ(names, (Lines{"App A", "App B"}));

  EXPECT_TRUE(m_lb.EraseApplication(2, &m_device));
  // The confirmation depends on the challenge: the unit sent 'Q', and the reply is the configured
  // value minus that character, cut to one byte.
  EXPECT_EQ(m_device.Transmitted().back(),
            Bytes{static_cast<std::uint8_t>(m_lb.Settings().EraseConfirm() - 'Q')});

  const Bytes image = MakeImage(300);
  const TempFile file(SRecordFile(image));
  // 300 bytes need three blocks of 128. The unit counts only transmissions of exactly 128 bytes,
  // so the last one, with 44 image bytes left, has to come at full size for the answer to be
  // given.
  m_unit.nBlocksExpected = 3;
  m_unit.afterLastBlock =
      Reply{{0, TextBytes("\r\n" +
                          Bootloader::Core::ChecksumText(Bootloader::Core::ImageChecksum(image)) +
                          "\r\n")}};
  ASSERT_TRUE(m_lb.SetDownloadBaudRate(115200));
  EXPECT_TRUE(m_lb.DownloadApplication(2, file.Path(), &m_device));
  EXPECT_EQ(m_log.statuses.back(), "Application Downloaded Correctly");
  // A probe answer missed in any of these exchanges would have led to the wake-up and left this
  // status.
  EXPECT_EQ(std::count(m_log.statuses.begin(), m_log.statuses.end(), "Re-Establishing Connection"),
            0);
  EXPECT_EQ(m_device.SubscriberCount(), 0U);
}

// Version query.

class LegacyVersion : public LegacyTest {};

TEST_F(LegacyVersion, FirstLineIsTheResultAndAllLinesAreKept) {
  // The chunk border falls between two CRs. The joined answer has an empty line there, which is
  // dropped, and what follows the end mark is cut off.
  m_unit.version =
      Reply{{30, TextBytes("BL v3.1\rApp A 1.0\r")}, {100, TextBytes("\rApp B\r$End\rX")}};
  EXPECT_EQ(m_lb.GetBootLoaderVersion(&m_device), "BL v3.1");
  EXPECT_EQ(Access::Versions(m_lb), (Lines{"BL v3.1", "App A 1.0", "App B"}));
  // Probe at 0 (answered at 5, quiet until 255), then the query.
  EXPECT_EQ(TransmitTimes(), (std::vector<std::int64_t>{0, 255}));
  EXPECT_EQ(m_device.Transmitted()[1], Bytes{0x3F});
  EXPECT_EQ(m_clock.NowMS(), 255 + 100 + 250);
}

// When no line remains, the kept lines become an empty optional, not an empty list. The cases
// share one object, so each query must also replace what the one before it left.
TEST_F(LegacyVersion, AnswerShapes) {
  struct Case {
    std::string szAnswer;
    std::string szResult;
    std::optional<Lines> versions;
  };
  const Case cases[] = {
      {"$End\rBL", "$End", Lines{"$End", "BL"}},
      {"BL\r\nApp\r\n$End", "BL", Lines{"BL", "\nApp", "\n"}},
      {"\r\r$End", "", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    m_unit.version = Reply{{30, TextBytes(c.szAnswer)}};
    EXPECT_EQ(m_lb.GetBootLoaderVersion(&m_device), c.szResult) << c.szAnswer;
    EXPECT_EQ(Access::Versions(m_lb), c.versions) << c.szAnswer;
  }
}

// The first query fills the lines, so the second one shows that they are cleared rather than kept.
// It takes 255 ms for the probe and the full 2000 ms for an answer that doesn't come.
TEST_F(LegacyVersion, NoAnswerClearsTheLines) {
  m_unit.version = Reply{{30, TextBytes("BL\rApp")}};
  ASSERT_EQ(m_lb.GetBootLoaderVersion(&m_device), "BL");
  m_unit.version.reset();
  const std::int64_t nStartMS = m_clock.NowMS();
  EXPECT_EQ(m_lb.GetBootLoaderVersion(&m_device), "");
  EXPECT_FALSE(Access::Versions(m_lb).has_value());
  EXPECT_EQ(m_clock.NowMS() - nStartMS, 255 + 2000);
}

TEST_F(LegacyVersion, NoConnectionSendsNoQuery) {
  m_unit.probe.reset();
  EXPECT_EQ(m_lb.GetBootLoaderVersion(&m_device), "");
  // Only the probe and the wake-up command went out; the "?" is held back until the unit has
  // answered.
  EXPECT_EQ(m_device.Transmitted(), (std::vector<Bytes>{{0x05}, TextBytes("#dnld\r")}));
  EXPECT_FALSE(Access::Versions(m_lb).has_value());
}

}  // namespace
