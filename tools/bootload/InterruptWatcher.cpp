#include "InterruptWatcher.h"

#include "Bootload.h"

#include <csignal>
#include <cstdlib>
#include <utility>

namespace Bootload {

InterruptWatcher::InterruptWatcher(int nFd, Console& console, std::function<void(int)> onQuit)
    : m_pipe(nFd), m_console(console), m_onQuit(std::move(onQuit)) {
  // Started in the body because m_thread is declared before the mutex and the flags that Loop
  // uses.
  if (m_pipe.Usable()) m_thread = std::thread([this] { Loop(); });
}

InterruptWatcher::~InterruptWatcher() {
  if (m_thread.joinable()) {
    m_pipe.Stop();
    m_thread.join();
  }
}

void InterruptWatcher::BeginCancellable(std::function<void()> cancel) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cancel = std::move(cancel);
}

void InterruptWatcher::EndCancellable() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cancel = nullptr;
}

void InterruptWatcher::Loop() {
  while (const std::optional<char> c = m_pipe.Next()) {
    const int nSignal = *c == SIGTERM ? SIGTERM : SIGINT;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_cancel || m_cancelled.load()) Quit(nSignal);
    m_cancelExit.store(ExitCodeForSignal(nSignal));
    m_cancelled.store(true);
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
