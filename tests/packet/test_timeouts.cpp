// The packet variant's time-outs as the host sets them: each class alone, the
// scale, and the refusal of values outside the limits. A silent unit on a
// scripted line without wake-ups, so every elapsed virtual millisecond is a wait.
#include "PacketTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Bootloader;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::VirtualClock;

namespace {

struct Rig {
  Rig() : dev(clock), bl(false, &dev, false, 300, false, &clock), a(bl) {}
  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess a;
};

using Step = std::function<void(Rig&)>;

const Step kVersionQuery = [](Rig& r) { r.bl.GetBootLoaderVersion(&r.dev); };
const Step kProgInit = [](Rig& r) {
  r.a.Subscribe();
  r.a.SendProgInitPacket(1, 1);
  r.a.UnSubscribe();
};
const Step kSlotTable = [](Rig& r) {
  std::vector<std::string> szNames;
  std::vector<std::int32_t> nLengths, nCrcs;
  std::int32_t nActive = 0;
  r.bl.GetApplicationDetails(szNames, nLengths, nCrcs, nActive, &r.dev);
};
// An erase whose table write goes unanswered, then its read-back.
const Step kErase = [](Rig& r) {
  r.a.GotAppDetails() = true;
  r.a.SystemDefinedApplications() = 4;
  r.bl.EraseApplication(0, &r.dev);
};

std::int64_t Elapsed(const Step& step, const std::function<void(CQVDBootLoader&)>& setUp) {
  Rig r;
  setUp(r.bl);
  const std::int64_t nStart = r.clock.NowMS();
  step(r);
  return r.clock.NowMS() - nStart;
}

struct TimeOutCase {
  const char* szName;
  Step step;
  std::function<void(CQVDBootLoader&)> setUp;
  std::int64_t nDeltaMS;  // elapsed minus elapsed with the protocol's values
};
[[maybe_unused]] void PrintTo(const TimeOutCase& c, std::ostream* os) { *os << c.szName; }

class PacketTimeOuts : public ::testing::TestWithParam<TimeOutCase> {};

TEST_P(PacketTimeOuts, WaitsAsSet) {
  const TimeOutCase& c = GetParam();
  const std::int64_t nDefault = Elapsed(c.step, [](CQVDBootLoader&) {});
  EXPECT_EQ(Elapsed(c.step, c.setUp) - nDefault, c.nDeltaMS);
}

// Two sendings of the init, two version queries (one per bootloading style),
// two table queries; an erase's write, then the two queries of its read-back.
// Each wait is its time-out plus the late-answer window of 1000 ms.
INSTANTIATE_TEST_SUITE_P(
    Classes, PacketTimeOuts,
    ::testing::Values(
        TimeOutCase{"ProgInit3000", kProgInit,
                    [](CQVDBootLoader& b) { b.SetTimeOut(TimeOutClass::ProgrammingInit, 3000); },
                    2 * (3000 - 20000)},
        TimeOutCase{"ProgInitScaled", kProgInit, [](CQVDBootLoader& b) { b.SetTimeOutScale(1.5); },
                    2 * (10000 + 500)},
        TimeOutCase{"ProgInitSetIsNotScaled", kProgInit,
                    [](CQVDBootLoader& b) {
                      b.SetTimeOutScale(2);
                      b.SetTimeOut(TimeOutClass::ProgrammingInit, 20000);
                    },
                    2 * 1000},
        TimeOutCase{"Version500", kVersionQuery,
                    [](CQVDBootLoader& b) { b.SetTimeOut(TimeOutClass::VersionQuery, 500); },
                    2 * (500 - 2000)},
        TimeOutCase{"VersionNotAnswer", kVersionQuery,
                    [](CQVDBootLoader& b) { b.SetTimeOut(TimeOutClass::Answer, 9000); }, 0},
        TimeOutCase{"Answer7000", kSlotTable,
                    [](CQVDBootLoader& b) { b.SetTimeOut(TimeOutClass::Answer, 7000); },
                    2 * (7000 - 5000)},
        TimeOutCase{"AnswerScaled", kSlotTable, [](CQVDBootLoader& b) { b.SetTimeOutScale(3); },
                    2 * (2 * 5000 + 2 * 1000)},
        TimeOutCase{"Erase9000", kErase,
                    [](CQVDBootLoader& b) { b.SetTimeOut(TimeOutClass::Erase, 9000); },
                    9000 - 5000},
        TimeOutCase{"EraseFollowsAnswer", kErase,
                    [](CQVDBootLoader& b) { b.SetTimeOut(TimeOutClass::Answer, 6000); },
                    3 * (6000 - 5000)}));

TEST(PacketTimeOutLimits, OutOfRangeIsRefusedAndChangesNothing) {
  VirtualClock clock;
  CQVDBootLoader bl(false, false, &clock);
  EXPECT_TRUE(bl.SetTimeOut(TimeOutClass::Answer, 1));
  EXPECT_TRUE(bl.SetTimeOut(TimeOutClass::Answer, 600000));
  EXPECT_EQ(bl.LastOutcome(), Outcome::Ok);
  for (const std::int32_t nMS : {0, -5, 600001}) {
    EXPECT_FALSE(bl.SetTimeOut(TimeOutClass::Answer, nMS)) << nMS;
    EXPECT_EQ(bl.LastOutcome(), Outcome::NotOffered);
  }
  EXPECT_EQ(bl.GetTimeOuts().Get(TimeOutClass::Answer), 600000);
  for (const double d : {0.0, 0.09, 100.5, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(bl.SetTimeOutScale(d)) << d;
    EXPECT_EQ(bl.LastOutcome(), Outcome::NotOffered);
  }
  EXPECT_EQ(bl.GetTimeOuts().Scale(), 1.0);
  EXPECT_TRUE(bl.SetTimeOutScale(0.1));
  EXPECT_TRUE(bl.SetTimeOutScale(100));
}

}  // namespace
