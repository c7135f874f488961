#include "support/MinimalVariant.h"
#include "support/VirtualClock.h"

#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/interface/Bootloader_Base.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>
#include <vector>

using namespace Bootloader;
using Kestrix::Communication::EventArgs;
using Kestrix::Communication::ReceiveData;

namespace {

using TestVariant = BootloaderTest::MinimalVariant;

// Records which handler saw which event.
struct Recorder {
  std::string szName;
  std::vector<std::string>* pLog;
  // The dynamic type of args decides the entry: status "x" at recorder "a" logs "a:x", progress 42
  // logs "a:42", with "!" added when error is set. Another event type logs nothing but still
  // updates lastSender.
  void OnEvent(void* sender, const EventArgs& args) {
    if (const auto* s = dynamic_cast<const BootloaderStatusEventArgs*>(&args)) {
      pLog->push_back(szName + ":" + s->status);
    } else if (const auto* p = dynamic_cast<const BootloaderProgressEventArgs*>(&args)) {
      pLog->push_back(szName + ":" + std::to_string(p->progress) + (p->error ? "!" : ""));
    }
    lastSender = sender;
  }
  void Other(void*, const EventArgs&) { pLog->push_back(szName + ":other"); }
  void* lastSender = nullptr;
};

}  // namespace

TEST(ReceiveData, EqualForSameFunctionOnSameObject) {
  std::vector<std::string> log;
  Recorder a{"a", &log}, b{"b", &log};
  EXPECT_EQ(ReceiveData(&a, &Recorder::OnEvent), ReceiveData(&a, &Recorder::OnEvent));
  EXPECT_FALSE(ReceiveData(&a, &Recorder::OnEvent) == ReceiveData(&b, &Recorder::OnEvent));
  EXPECT_FALSE(ReceiveData(&a, &Recorder::OnEvent) == ReceiveData(&a, &Recorder::Other));
  const ReceiveData fn = ReceiveData::FromFunction([](void*, const EventArgs&) {});
  const ReceiveData copy = fn;
  EXPECT_EQ(fn, copy);
  // Two separately wrapped functions are unequal even when their bodies match, while a copy
  // compares equal, so a caller has to keep the ReceiveData it wants to unsubscribe later.
  EXPECT_FALSE(fn == ReceiveData::FromFunction([](void*, const EventArgs&) {}));
  EXPECT_FALSE(fn == ReceiveData(&a, &Recorder::OnEvent));
}

TEST(SubscriberList, OrderDuplicatesAndMostRecentRemoval) {
  std::vector<std::string> log;
  Recorder a{"a", &log}, b{"b", &log};
  TestVariant v;
  ASSERT_TRUE(v.SubscribeForStatus(ReceiveData(&a, &Recorder::OnEvent)));
  ASSERT_TRUE(v.SubscribeForStatus(ReceiveData(&b, &Recorder::OnEvent)));
  ASSERT_TRUE(v.SubscribeForStatus(ReceiveData(&a, &Recorder::OnEvent)));
  v.ReportStatus("x");
  EXPECT_EQ(log, (std::vector<std::string>{"a:x", "b:x", "a:x"}));
  // The sender arrives as void*, and comparing void pointers adjusts nothing, so the inner cast
  // first forms the address of the IBootloader base that handlers are given.
  EXPECT_EQ(a.lastSender, static_cast<void*>(static_cast<IBootloader*>(&v)));

  log.clear();
  ASSERT_TRUE(v.UnSubscribeForStatus(ReceiveData(&a, &Recorder::OnEvent)));  // the last "a" goes
  v.ReportStatus("y");
  EXPECT_EQ(log, (std::vector<std::string>{"a:y", "b:y"}));

  log.clear();
  Recorder stranger{"s", &log};
  // Removing a handler that isn't subscribed still returns true and changes nothing: the stranger
  // was never in the list, and the second removal of "a" below finds none left.
  ASSERT_TRUE(v.UnSubscribeForStatus(ReceiveData(&stranger, &Recorder::OnEvent)));
  ASSERT_TRUE(v.UnSubscribeForStatus(ReceiveData(&a, &Recorder::OnEvent)));
  ASSERT_TRUE(v.UnSubscribeForStatus(ReceiveData(&a, &Recorder::OnEvent)));
  v.ReportStatus("z");
  EXPECT_EQ(log, (std::vector<std::string>{"b:z"}));
}

TEST(SubscriberList, EmptyListsRaiseNothing) {
  TestVariant v;
  v.ReportStatus("nobody");
  v.ReportProgress(1, 2);
  SUCCEED();
}

// The quotient is cut, not rounded: 2 of 3 is 66.67 and gives 66. Multiplying by 100 needs more
// than 32 bits, since 2,000,000,000 * 100 is 2e11. Nothing caps the value at 100, so 5 of 4 gives
// 125.
TEST(ReportProgress, PercentagesTruncateAndNeverOverflow) {
  struct Case {
    std::int32_t current, total, expected;
  };
  const Case cases[] = {
      {1, 3, 33},
      {2, 3, 66},
      {3, 3, 100},
      {0, 7, 0},
      {5, 4, 125},
      {2'000'000'000, 2'000'000'000, 100},
      {2'031'615, 2'031'616, 99},
      {INT_MAX, INT_MAX, 100},
      {INT_MAX, 1, INT_MAX},  // beyond int32: saturates instead of wrapping
      {INT_MIN, 1, INT_MIN},
      {5, 0, 0},  // no total: nothing to divide by
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    Recorder r{"p", &log};
    TestVariant v;
    v.SubscribeForProgress(ReceiveData(&r, &Recorder::OnEvent));
    v.ReportProgress(c.current, c.total);
    EXPECT_EQ(log, (std::vector<std::string>{"p:" + std::to_string(c.expected)}))
        << c.current << "/" << c.total;
  }
}

TEST(EventRecords, ProgressConstructors) {
  const BootloaderProgressEventArgs failure;
  EXPECT_TRUE(failure.error);
  EXPECT_EQ(failure.progress, 0);
  const BootloaderProgressEventArgs value(42);
  EXPECT_FALSE(value.error);
  EXPECT_EQ(value.progress, 42);
}

TEST(CancelDownloadOperations, SetsAbortEventAndReturnsTrue) {
  TestVariant v;
  EXPECT_FALSE(v.Abort().TryWait());
  EXPECT_TRUE(v.CancelDownloadOperations());
  EXPECT_TRUE(v.Abort().TryWait());
  EXPECT_TRUE(v.Abort().TryWait()) << "a manual-reset event stays set";
}

TEST(CancelDownloadOperations, FromAnotherThreadEndsARealWait) {
  TestVariant v;
  SystemClock clock;
  std::thread canceller([&v] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    v.CancelDownloadOperations();
  });
  // A cancel that comes before the wait starts isn't lost, as the event stays set. EXPECT rather
  // than ASSERT matters: an early return would destroy a joinable thread and end the process.
  EXPECT_TRUE(clock.WaitMS(v.Abort(), 10'000));
  canceller.join();
}

// The real clock's hand-over with a pause: a set within the time-out is
// waited for to the pause's end (counted from the set, which it reports), a
// set found at the start pauses from then, and none ends at the time-out.
TEST(SystemClock, WaitThenPauseEndsThePauseAfterTheSet) {
  SystemClock clock;
  AutoResetEvent event;
  std::atomic<std::int64_t> nSetAtMS{0};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nSetAtMS = clock.NowMS();
    event.Set();
    event.Set();  // a second set during the pause neither ends it nor counts twice
  });
  std::int64_t nSeenAtMS = 0;
  EXPECT_TRUE(clock.WaitThenPauseMS(event, 10'000, 30, nSeenAtMS));
  const std::int64_t nReturnedMS = clock.NowMS();
  setter.join();
  EXPECT_GE(nSeenAtMS, nSetAtMS.load());
  EXPECT_GE(nReturnedMS, nSeenAtMS + 30);
  EXPECT_FALSE(event.TryWait()) << "the set was taken by the wait";

  event.Set();
  const std::int64_t nBeforeMS = clock.NowMS();
  EXPECT_TRUE(clock.WaitThenPauseMS(event, 0, 10, nSeenAtMS));
  EXPECT_GE(clock.NowMS(), nSeenAtMS + 10);
  EXPECT_GE(nSeenAtMS, nBeforeMS);

  EXPECT_FALSE(clock.WaitThenPauseMS(event, 15, 1000, nSeenAtMS));
  EXPECT_GE(nSeenAtMS, nBeforeMS + 15);
}

TEST(Events, AutoResetLetsOneWaitThrough) {
  AutoResetEvent e;
  EXPECT_FALSE(e.TryWait());
  e.Set();
  EXPECT_TRUE(e.TryWait());
  EXPECT_FALSE(e.TryWait());
  ManualResetEvent m(true);
  EXPECT_TRUE(m.WaitFor(std::chrono::milliseconds(0)));
  m.Reset();
  EXPECT_FALSE(m.WaitFor(std::chrono::milliseconds(1)));
}

TEST(VirtualClock, SleepsAddAndRunActionsInTimeOrder) {
  BootloaderTest::VirtualClock clock;
  std::vector<std::string> order;
  // Actions run by due time, and those due together in the order scheduled. Inside an action NowMS
  // gives its due time, so the entry reads "30@30" though the sleep lasts until 40.
  clock.ScheduleAt(30, [&] { order.push_back("30@" + std::to_string(clock.NowMS())); });
  clock.ScheduleAt(10, [&] { order.push_back("10@" + std::to_string(clock.NowMS())); });
  clock.ScheduleAt(10, [&] { order.push_back("10b@" + std::to_string(clock.NowMS())); });
  clock.ScheduleAt(100, [&] { order.push_back("100"); });
  clock.SleepMS(40);
  EXPECT_EQ(clock.NowMS(), 40);
  clock.SleepMS(60);  // the action at 100 is due at the end, not before it
  EXPECT_EQ(clock.NowMS(), 100);
  EXPECT_EQ(order, (std::vector<std::string>{"10@10", "10b@10", "30@30"}));
  clock.SleepMS(1);
  EXPECT_EQ(order.back(), "100");
}

TEST(VirtualClock, WaitEndsWhenSetOrAtTimeOut) {
  BootloaderTest::VirtualClock clock;
  AutoResetEvent e;
  clock.ScheduleAfter(25, [&] { e.Set(); });
  EXPECT_TRUE(clock.WaitMS(e, 1000));
  EXPECT_EQ(clock.NowMS(), 25);
  // The first wait used up the auto-reset event, so this one runs its full time: 25 + 1000 = 1025.
  EXPECT_FALSE(clock.WaitMS(e, 1000));
  EXPECT_EQ(clock.NowMS(), 1025);
  e.Set();  // already set: no time passes
  EXPECT_TRUE(clock.WaitMS(e, 500));
  EXPECT_EQ(clock.NowMS(), 1025);
}
