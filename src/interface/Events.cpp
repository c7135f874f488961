#include <bootloader/interface/Clock.h>
#include <bootloader/interface/Events.h>

#include <thread>

namespace Bootloader {

bool WaitableEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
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

std::int64_t SystemClock::NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace Bootloader
