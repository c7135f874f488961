/*
 * Virtual time moves only inside a sleep or a wait: PopDue hands out queued actions one at a time,
 * moving the clock to each, and SleepMS, WaitMS and RunDue call them. The mutex guards the clock,
 * the sequence counter and the queue, and is released before an action runs, so an action may
 * itself read the time or schedule more work without a deadlock.
 */
#include "support/VirtualClock.h"

#include <algorithm>

namespace BootloaderTest {

bool VirtualClock::PopDue(std::int64_t nEndMS, bool bInclusive, Action& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto best = m_actions.end();
  for (auto it = m_actions.begin(); it != m_actions.end(); ++it) {
    if (best == m_actions.end() || it->nAtMS < best->nAtMS ||
        (it->nAtMS == best->nAtMS && it->nSeq < best->nSeq)) {
      best = it;
    }
  }
  if (best == m_actions.end()) return false;
  // With an exclusive end of 100, an action at 100 stays queued, so a wait that times out there is
  // decided without it; the inclusive end that RunDue passes takes it.
  if (bInclusive ? best->nAtMS > nEndMS : best->nAtMS >= nEndMS) return false;
  out = std::move(*best);
  m_actions.erase(best);
  if (out.nAtMS > m_nNowMS) m_nNowMS = out.nAtMS;
  return true;
}

void VirtualClock::SleepMS(std::int64_t nMS) {
  const std::int64_t nEndMS = NowMS() + std::max<std::int64_t>(nMS, 0);
  Action action;
  while (PopDue(nEndMS, false, action)) action.fn();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nNowMS = nEndMS;
}

bool VirtualClock::WaitMS(Bootloader::WaitableEvent& event, std::int64_t nTimeOutMS) {
  const std::int64_t nEndMS = NowMS() + std::max<std::int64_t>(nTimeOutMS, 0);
  // Actions due at the very start still run before the first look at the event.
  RunDue();
  Action action;
  while (!event.TryWait()) {
    if (!PopDue(nEndMS, false, action)) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_nNowMS = nEndMS;
      return false;
    }
    action.fn();
  }
  return true;
}

std::int64_t VirtualClock::NowMS() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_nNowMS;
}

void VirtualClock::ScheduleAt(std::int64_t nAtMS, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A time already past becomes now: asking for 50 when the clock is at 80 stores 80.
  m_actions.push_back(Action{std::max(nAtMS, m_nNowMS), m_nNextSeq++, std::move(action)});
}

void VirtualClock::ScheduleAfter(std::int64_t nDelayMS, std::function<void()> action) {
  ScheduleAt(NowMS() + std::max<std::int64_t>(nDelayMS, 0), std::move(action));
}

void VirtualClock::RunDue() {
  Action action;
  while (PopDue(NowMS(), true, action)) action.fn();
}

std::size_t VirtualClock::PendingActions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_actions.size();
}

}  // namespace BootloaderTest
