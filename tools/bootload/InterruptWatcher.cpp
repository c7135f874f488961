#include "InterruptWatcher.h"

#include "Bootload.h"

#include <csignal>
#include <cstdlib>

namespace Bootload {

InterruptWatcher::InterruptWatcher(int nFd, Console& console)
    : m_pipe(nFd), m_console(console), m_nCancelExit(kExitInterrupted) {
  if (m_pipe.Usable()) m_thread = std::thread([this] { Loop(); });
}

InterruptWatcher::~InterruptWatcher() {
  if (m_thread.joinable()) {
    m_pipe.Stop();
    m_thread.join();
  }
}

void InterruptWatcher::BeginTransfer(Bootloader::IBootloader* pBootloader) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pTransfer = pBootloader;
}

void InterruptWatcher::EndTransfer() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pTransfer = nullptr;
}

void InterruptWatcher::Loop() {
  while (const std::optional<char> c = m_pipe.Next()) {
    const bool bTerm = *c == SIGTERM;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pTransfer == nullptr) {
      m_console.Error(bTerm ? "terminated" : "interrupted");
      std::_Exit(bTerm ? kExitTerminated : kExitInterrupted);
    }
    if (!m_bCancelled.load()) {
      m_nCancelExit.store(bTerm ? kExitTerminated : kExitInterrupted);
      m_bCancelled.store(true);
      m_console.Note("cancelling; press Ctrl-C again to quit at once");
      m_pTransfer->CancelDownloadOperations();
    }
  }
}

}  // namespace Bootload
