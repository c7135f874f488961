// The bootload tool's watch of Ctrl-C and SIGTERM, and the transfer phase it
// guards.
#pragma once

#include "Console.h"
#include "ExitCodes.h"
#include "os/ToolOs.h"

#include <atomic>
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

  // A transfer (or a fleet run) begins: a signal calls `cancel` (once, on the
  // watcher's thread) until it ends.
  //@{
  void BeginCancellable(std::function<void()> cancel);
  void EndCancellable();
  //@}
  [[nodiscard]] bool Cancelled() const { return m_cancelled.load(); }
  // The exit status of the signal that cancelled the transfer.
  [[nodiscard]] int CancelExit() const { return m_cancelExit.load(); }

 private:
  void Loop();
  [[noreturn]] void Quit(int nSignal);

  Os::InterruptPipe m_pipe;
  Console& m_console;
  std::function<void(int)> m_onQuit;
  std::thread m_thread;
  std::mutex m_mutex;
  std::function<void()> m_cancel;
  std::atomic<bool> m_cancelled{false};
  std::atomic<int> m_cancelExit{kExitInterrupted};
};

}  // namespace Bootload
