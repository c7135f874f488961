// WakeTimer on Linux: a timerfd on the monotonic clock (steady_clock's), set
// at an absolute time by the thread that hands over and waited on with ppoll
// by the one that waits.
#include "platform/Platform.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

namespace Bootloader::Platform {

struct WakeTimer::Os {
  int fd = -1;
};

namespace {

timespec TimeSpecOf(std::chrono::steady_clock::duration sinceEpoch) {
  const auto nNs = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count();
  return timespec{static_cast<time_t>(nNs / 1000000000), static_cast<long>(nNs % 1000000000)};
}

void Drain(int fd) {
  std::uint64_t nExpirations = 0;
  [[maybe_unused]] const ssize_t nRead = ::read(fd, &nExpirations, sizeof nExpirations);
}

}  // namespace

void WakeTimer::OsCloser::operator()(Os* pOs) const noexcept {
  if (pOs == nullptr) return;
  if (pOs->fd >= 0) ::close(pOs->fd);
  delete pOs;
}

WakeTimer::WakeTimer() = default;
WakeTimer::~WakeTimer() = default;

Error WakeTimer::Open() {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return Error{errno, "cannot create a wake timer"};
  m_os.reset(new Os{fd});
  return {};
}

void WakeTimer::FireAt(SteadyTime due) {
  if (!m_os) return;
  itimerspec setting{};
  setting.it_value = TimeSpecOf(due.time_since_epoch());
  // A zero time would disarm it: one moment past the clock's start instead.
  if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
  ::timerfd_settime(m_os->fd, TFD_TIMER_ABSTIME, &setting, nullptr);
}

bool WakeTimer::WaitUntil(SteadyTime deadline) {
  if (!m_os) return false;
  pollfd pfd{m_os->fd, POLLIN, 0};
  for (;;) {
    int nReady;
    if (deadline == SteadyTime::max()) {
      nReady = ::ppoll(&pfd, 1, nullptr, nullptr);
    } else {
      const auto left = deadline - std::chrono::steady_clock::now();
      const timespec wait = TimeSpecOf(std::max(left, std::chrono::steady_clock::duration::zero()));
      nReady = ::ppoll(&pfd, 1, &wait, nullptr);
    }
    if (nReady > 0) {
      Drain(m_os->fd);
      return true;
    }
    if (nReady == 0) return false;
    if (errno != EINTR) return false;
  }
}

void WakeTimer::Clear() {
  if (!m_os) return;
  const itimerspec stop{};
  ::timerfd_settime(m_os->fd, 0, &stop, nullptr);
  Drain(m_os->fd);
}

}  // namespace Bootloader::Platform
