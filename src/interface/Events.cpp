#include <bootloader/interface/Clock.h>
#include <bootloader/interface/Events.h>

#include "platform/Platform.h"

#include <algorithm>
#include <thread>

namespace Bootloader {

using SteadyClock = std::chrono::steady_clock;

struct WaitableEvent::PausedWait {
  explicit PausedWait(SteadyClock::duration pauseLength) : pause(pauseLength) {}

  const SteadyClock::duration pause;
  Platform::Alarm alarm;
  bool bSeen = false;      // a set came while the wait was registered
  SteadyClock::time_point seenAt{};
  bool bReleased = false;  // the pause has ended, or the waiter sleeps it itself
};

bool WaitableEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    if (m_pPausedWait != nullptr) {
      PausedWait& wait = *m_pPausedWait;
      // The first set starts the pause; the waiter is woken at its end.
      if (wait.bSeen) return true;
      wait.bSeen = true;
      wait.seenAt = SteadyClock::now();
      const Platform::Error armed = wait.alarm.Arm(wait.seenAt + wait.pause, [this] {
        {
          std::lock_guard<std::mutex> alarmLock(m_mutex);
          if (m_pPausedWait != nullptr) m_pPausedWait->bReleased = true;
        }
        m_cv.notify_all();
      });
      if (!armed.Failed()) return true;
      wait.bReleased = true;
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
  const SteadyClock::time_point start = SteadyClock::now();
  const SteadyClock::time_point deadline =
      start + std::chrono::milliseconds(std::max<std::int64_t>(nTimeOutMS, 0));
  WaitableEvent::PausedWait wait(std::chrono::milliseconds(std::max<std::int64_t>(nPauseMS, 0)));
  bool bSet = false;
  SteadyClock::time_point seen = start;
  {
    std::unique_lock<std::mutex> lock(event.m_mutex);
    if (event.m_set) {
      bSet = true;
    } else {
      event.m_pPausedWait = &wait;
      event.m_cv.wait_until(lock, deadline, [&wait] { return wait.bReleased; });
      // A set that came within the time-out is waited for to the pause's end.
      if (wait.bSeen) event.m_cv.wait(lock, [&wait] { return wait.bReleased; });
      event.m_pPausedWait = nullptr;
      bSet = wait.bSeen;
      seen = bSet ? wait.seenAt : SteadyClock::now();
    }
    if (bSet && event.m_autoReset) event.m_set = false;
  }
  // Outside the lock: the alarm's call takes it.
  wait.alarm.Disarm();
  nSeenAtMS = std::chrono::duration_cast<std::chrono::milliseconds>(seen.time_since_epoch()).count();
  // A set found at the start, or an alarm that could not be armed: the pause is slept here.
  if (bSet) std::this_thread::sleep_until(seen + wait.pause);
  return bSet;
}

std::int64_t SystemClock::NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace Bootloader
