#include "InterruptWatcher.h"

#include "Bootload.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace Bootload {

InterruptWatcher::InterruptWatcher(int nFd, Console& console, std::function<void(int)> onQuit)
    : m_nFd(nFd), m_console(console), m_onQuit(std::move(onQuit)) {
  if (m_nFd < 0 || ::pipe(m_stopPipe) != 0) return;
  m_thread = std::thread([this] { Loop(); });
}

InterruptWatcher::~InterruptWatcher() {
  if (m_thread.joinable()) {
    const char c = 0;
    [[maybe_unused]] const auto n = ::write(m_stopPipe[1], &c, 1);
    m_thread.join();
  }
  for (int fd : m_stopPipe) {
    if (fd >= 0) ::close(fd);
  }
}

void InterruptWatcher::BeginTransfer(Bootloader::IBootloader* pBootloader) {
  BeginCancellable([pBootloader] { pBootloader->CancelDownloadOperations(); });
}

void InterruptWatcher::BeginCancellable(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cancel = std::move(cancel);
}

void InterruptWatcher::EndTransfer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cancel = nullptr;
}

void InterruptWatcher::Loop() {
  for (;;) {
    pollfd fds[2] = {{m_nFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char c = 0;
    if (::read(m_nFd, &c, 1) <= 0) continue;
    const int nSignal = c == SIGTERM ? SIGTERM : SIGINT;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_cancel || m_bCancelled.load()) Quit(nSignal);
    m_nCancelExit.store(ExitCodeForSignal(nSignal));
    m_bCancelled.store(true);
    m_console.Note("cancelling; press Ctrl-C again to quit at once");
    m_cancel();
  }
}

void InterruptWatcher::Quit(int nSignal) {
  m_console.Error(nSignal == SIGTERM ? "terminated" : "interrupted");
  if (m_onQuit) m_onQuit(nSignal);
  std::_Exit(ExitCodeForSignal(nSignal));
}

}  // namespace Bootload
