// WakeTimer on Windows: a waitable timer, set by the thread that hands over
// and waited on by the one that waits.
#include "platform/win32/Win32Link.h"

#include <algorithm>
#include <cstdint>

namespace Bootloader::Platform {

struct WakeTimer::Os {
  HANDLE timer = nullptr;
};

void WakeTimer::OsCloser::operator()(Os* pOs) const noexcept {
  if (pOs == nullptr) return;
  if (pOs->timer != nullptr) ::CloseHandle(pOs->timer);
  delete pOs;
}

WakeTimer::WakeTimer() = default;
WakeTimer::~WakeTimer() = default;

Error WakeTimer::Open() {
  // Auto-reset: a wait that sees it fire clears it.
  const HANDLE timer = ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (timer == nullptr) return LastError("cannot create a wake timer");
  m_os.reset(new Os{timer});
  return {};
}

void WakeTimer::FireAt(SteadyTime due) {
  if (!m_os) return;
  // A relative time in 100 ns steps, negative, rounded up so that it never fires early.
  const auto wait = std::chrono::ceil<std::chrono::microseconds>(
      std::max(due - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  LARGE_INTEGER dueTime;
  dueTime.QuadPart = -std::max<std::int64_t>(wait.count() * 10, 1);
  ::SetWaitableTimer(m_os->timer, &dueTime, 0, nullptr, nullptr, FALSE);
}

bool WakeTimer::WaitUntil(SteadyTime deadline) {
  if (!m_os) return false;
  DWORD nWaitMS = INFINITE;
  if (deadline != SteadyTime::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
    nWaitMS = static_cast<DWORD>(std::min<std::int64_t>(left.count(), INFINITE - 1));
  }
  return ::WaitForSingleObject(m_os->timer, nWaitMS) == WAIT_OBJECT_0;
}

void WakeTimer::Clear() {
  if (!m_os) return;
  ::CancelWaitableTimer(m_os->timer);
  ::WaitForSingleObject(m_os->timer, 0);
}

}  // namespace Bootloader::Platform
