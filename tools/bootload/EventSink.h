// What `bootload COMMAND` shows of a unit's run as it goes, and keeps for its
// JSON result.
#pragma once

#include "Console.h"
#include "InterruptWatcher.h"
#include "UnitResult.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Bootload {

// Collects every status text and progress value of the run and passes them on
// to the console, which also counts the packet protocol's retries (its status
// texts "Retrying packet..." and "Retrying sector download"); a transfer shows
// its progress and may be cancelled by Ctrl-C while it runs. Status texts may
// come on a reception thread.
class EventSink final : public UnitObserver {
 public:
  explicit EventSink(Console& console) : m_console(console) {}

  // Ctrl-C during a transfer: the watcher calls `cancel`.
  void WatchTransfers(InterruptWatcher& watcher, std::function<void()> cancel) {
    m_watcher = &watcher;
    m_cancel = std::move(cancel);
  }

  void Status(const std::string& szText) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_texts.push_back(szText);
    }
    m_console.Status(szText);
    if (szText == "Retrying packet..." || szText == "Retrying sector download") {
      m_console.CountRetry();
    }
  }
  void Progress(std::int32_t nPercent, bool bError) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_percents.push_back(bError ? -1 : nPercent);
    }
    m_console.Progress(nPercent, bError);
  }
  void TransferBegins(std::int64_t nTotalBytes) override {
    m_console.BeginProgress(nTotalBytes);
    if (m_watcher != nullptr) m_watcher->BeginCancellable(m_cancel);
  }
  void TransferEnds() override {
    if (m_watcher != nullptr) m_watcher->EndCancellable();
    m_console.EndProgress();
  }

  // Every status text so far, and every progress value (-1: an error event).
  //@{
  [[nodiscard]] std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_texts;
  }
  [[nodiscard]] std::vector<std::int32_t> Percents() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_percents;
  }
  //@}

 private:
  Console& m_console;
  InterruptWatcher* m_watcher = nullptr;
  std::function<void()> m_cancel;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_texts;
  std::vector<std::int32_t> m_percents;
};

}  // namespace Bootload
