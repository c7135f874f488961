// The bootload tool's watch of Ctrl-C and SIGTERM, and the transfer phase it
// guards.
#pragma once

#include "Console.h"
#include "ExitCodes.h"
#include "os/ToolOs.h"

#include <bootloader/interface/IBootloader.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace Bootload {

// Watches the interrupt pipe (Ctrl-C, SIGTERM or a console close). During a
// transfer (or a fleet run) the first signal cancels it once; a second one, or one outside a
// transfer, ends the process at once with the signal's status, after
// onQuit(nSignal) has written what the run must still say (its JSON result).
class InterruptWatcher {
 public:
  InterruptWatcher(int nFd, Console& console, std::function<void(int)> onQuit = {});
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher();

  void BeginTransfer(Bootloader::IBootloader* pBootloader);
  // As BeginTransfer, with what a cancel does (called once, on the watcher's thread).
  void BeginCancellable(std::function<void()> cancel);
  void EndTransfer();
  [[nodiscard]] bool Cancelled() const { return m_bCancelled.load(); }
  // The exit status of the signal that cancelled the transfer.
  [[nodiscard]] int CancelExit() const { return m_nCancelExit.load(); }

 private:
  void Loop();
  [[noreturn]] void Quit(int nSignal);

  Os::InterruptPipe m_pipe;
  Console& m_console;
  std::function<void(int)> m_onQuit;
  std::thread m_thread;
  std::mutex m_mutex;
  std::function<void()> m_cancel;
  std::atomic<bool> m_bCancelled{false};
  std::atomic<int> m_nCancelExit{kExitInterrupted};
};

// The transfer phase of a command: the progress display and the Ctrl-C
// watch, ended on every path.
class TransferScope {
 public:
  TransferScope(Console& console, InterruptWatcher& watcher, Bootloader::IBootloader* pBootloader,
                std::int64_t nTotalBytes)
      : m_console(console), m_watcher(watcher) {
    m_console.BeginProgress(nTotalBytes);
    m_watcher.BeginTransfer(pBootloader);
  }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;
  ~TransferScope() {
    m_watcher.EndTransfer();
    m_console.EndProgress();
  }

 private:
  Console& m_console;
  InterruptWatcher& m_watcher;
};

}  // namespace Bootload
