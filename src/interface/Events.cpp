#include <bootloader/interface/Clock.h>
#include <bootloader/interface/Events.h>

#include "platform/Platform.h"

#include <algorithm>
#include <thread>

namespace Bootloader {

using SteadyClock = std::chrono::steady_clock;

struct WaitableEvent::PausedWait {
  PausedWait(SteadyClock::duration pauseLength, Platform::WakeTimer& waitersTimer)
      : pause(pauseLength), timer(waitersTimer) {}

  const SteadyClock::duration pause;
  Platform::WakeTimer& timer;  // the waiting thread's
  bool bSeen = false;          // a set came while the wait was registered
  SteadyClock::time_point seenAt{};
};

bool WaitableEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    if (m_pausedWait != nullptr) {
      // The first set starts the pause; the waiter's timer wakes it at its end.
      PausedWait& wait = *m_pausedWait;
      if (!wait.bSeen) {
        wait.bSeen = true;
        wait.seenAt = SteadyClock::now();
        wait.timer.FireAt(wait.seenAt + wait.pause);
      }
      return true;
    }
  }
  if (m_autoReset) {
    m_cv.notify_one();
  } else {
    m_cv.notify_all();
  }
  return true;
}

void WaitableEvent::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = false;
}

bool WaitableEvent::TryWait() {
  std::lock_guard<std::mutex> lock(m_mutex);
  const bool bWasSet = m_set;
  if (m_autoReset) m_set = false;
  return bWasSet;
}

bool WaitableEvent::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool bSet = m_cv.wait_for(lock, timeout, [this] { return m_set; });
  if (bSet && m_autoReset) m_set = false;
  return bSet;
}

void SystemClock::SleepMS(std::int64_t nMS) {
  if (nMS > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nMS));
}

bool SystemClock::WaitMS(WaitableEvent& event, std::int64_t nTimeOutMS) {
  // A negative time counts as 0, which turns the wait into a single look at the flag.
  return event.WaitFor(std::chrono::milliseconds(nTimeOutMS > 0 ? nTimeOutMS : 0));
}

bool Clock::WaitThenPauseMS(WaitableEvent& event, std::int64_t nTimeOutMS, std::int64_t nPauseMS,
                            std::int64_t& nSeenAtMS) {
  const bool bSet = WaitMS(event, nTimeOutMS);
  nSeenAtMS = NowMS();
  if (bSet) SleepMS(nPauseMS);
  return bSet;
}

bool SystemClock::WaitThenPauseMS(WaitableEvent& event, std::int64_t nTimeOutMS,
                                  std::int64_t nPauseMS, std::int64_t& nSeenAtMS) {
  // One timer for each thread that waits so; a thread without one waits as
  // every clock does.
  thread_local Platform::WakeTimer timer;
  if (!timer.IsOpen() && timer.Open().Failed()) {
    return Clock::WaitThenPauseMS(event, nTimeOutMS, nPauseMS, nSeenAtMS);
  }
  const SteadyClock::time_point start = SteadyClock::now();
  const SteadyClock::time_point deadline =
      start + std::chrono::milliseconds(std::max<std::int64_t>(nTimeOutMS, 0));
  WaitableEvent::PausedWait wait(std::chrono::milliseconds(std::max<std::int64_t>(nPauseMS, 0)),
                                 timer);
  bool bSet = false;
  SteadyClock::time_point seen = start;
  std::unique_lock<std::mutex> lock(event.m_mutex);
  if (event.m_set) {
    bSet = true;
  } else {
    event.m_pausedWait = &wait;
    lock.unlock();
    const bool bFired = timer.WaitUntil(deadline);
    lock.lock();
    // A set that came within the time-out is waited for to the pause's end.
    if (!bFired && wait.bSeen && wait.seenAt <= deadline) {
      lock.unlock();
      timer.WaitUntil(SteadyClock::time_point::max());
      lock.lock();
    }
    event.m_pausedWait = nullptr;
    bSet = wait.bSeen && (bFired || wait.seenAt <= deadline);
    // A set just after the time-out stays for the next wait, as with WaitMS.
    if (!bSet) timer.Clear();
    seen = bSet ? wait.seenAt : SteadyClock::now();
  }
  if (bSet && event.m_autoReset) event.m_set = false;
  lock.unlock();
  nSeenAtMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(seen.time_since_epoch()).count();
  // A set found at the start: the pause is slept here. Asked again until the
  // clock agrees, since a sleep or a timer on some systems (Windows) ends on
  // its own coarser tick, up to a millisecond before the pause's end.
  const SteadyClock::time_point pauseEnd = seen + wait.pause;
  while (bSet && SteadyClock::now() < pauseEnd) std::this_thread::sleep_until(pauseEnd);
  return bSet;
}

std::int64_t SystemClock::NowMS() {
  // Steady time does not jump when the wall clock is set; it serves for differences, not dates.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace Bootloader
