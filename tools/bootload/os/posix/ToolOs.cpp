// The bootload tool's OS pieces on POSIX: termios and poll.
#include "os/ToolOs.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace Bootload::Os {

// Hides typed text by clearing a terminal's echo flag for an object's lifetime, and lets one
// thread block on an interrupt descriptor until another ends the wait. The wait polls that
// descriptor beside a private stop pipe, so Stop wakes it without a timeout. Two free functions
// query the terminal size and raise the descriptor limit.
struct EchoOff::Saved {
  termios tio{};
};

EchoOff::EchoOff(int nFd) : m_nFd(nFd), m_pSaved(std::make_unique<Saved>()) {
  if (m_nFd < 0 || ::isatty(m_nFd) != 1 || ::tcgetattr(m_nFd, &m_pSaved->tio) != 0) return;
  // Changes a copy, so the saved state stays as read for the destructor to restore.
  termios quiet = m_pSaved->tio;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  m_bActive = ::tcsetattr(m_nFd, TCSANOW, &quiet) == 0;
}

EchoOff::~EchoOff() {
  if (m_bActive) ::tcsetattr(m_nFd, TCSANOW, &m_pSaved->tio);
}

struct InterruptPipe::Stopper {
  int fds[2] = {-1, -1};
  ~Stopper() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Only the stop pipe is owned; nFd is never closed here.
InterruptPipe::InterruptPipe(int nFd) : m_nFd(nFd), m_pStop(std::make_unique<Stopper>()) {
  m_bUsable = m_nFd >= 0 && ::pipe(m_pStop->fds) == 0;
}

InterruptPipe::~InterruptPipe() = default;

std::optional<char> InterruptPipe::Next() {
  if (!m_bUsable) return std::nullopt;
  const int nStopFd = m_pStop->fds[0];
  for (;;) {
    pollfd fds[2] = {{m_nFd, POLLIN, 0}, {nStopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked first, so a stop wins over a waiting interrupt byte.
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return std::nullopt;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char c = 0;
    if (::read(m_nFd, &c, 1) == 1) return c;
  }
}

void InterruptPipe::Stop() {
  if (!m_bUsable) return;
  const char c = 0;
  // Next never drains this byte, so later calls also return nothing at once.
  [[maybe_unused]] const auto n = ::write(m_pStop->fds[1], &c, 1);
}

bool TerminalSize(int nFd, std::size_t& nRows, std::size_t& nColumns) {
  winsize size{};
  // Zero rows counts as unknown; on false both outputs stay untouched.
  if (nFd < 0 || ::ioctl(nFd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return false;
  nRows = size.ws_row;
  nColumns = size.ws_col;
  return true;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace Bootload::Os
