// The bootload tool's collector of a run's events.
#pragma once

#include "Console.h"

#include <bootloader/interface/BootloaderEventArgs.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Bootload {

// Collects every status text and progress value of the run, and passes them
// on to the console, which also counts the packet protocol's retries (its
// status texts "Retrying packet..." and "Retrying sector download"). Status
// texts may come on a reception thread.
class EventSink {
 public:
  explicit EventSink(Console& console) : m_console(console) {}

  void OnStatus(void* /*sender*/, const Kestrix::Communication::EventArgs& args) {
    const auto* pStatus = dynamic_cast<const Bootloader::BootloaderStatusEventArgs*>(&args);
    if (pStatus == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_szStatus.push_back(pStatus->status);
    }
    m_console.Status(pStatus->status);
    if (pStatus->status == "Retrying packet..." || pStatus->status == "Retrying sector download") {
      m_console.CountRetry();
    }
  }

  void OnProgress(void* /*sender*/, const Kestrix::Communication::EventArgs& args) {
    const auto* pProgress = dynamic_cast<const Bootloader::BootloaderProgressEventArgs*>(&args);
    if (pProgress == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_nProgress.push_back(pProgress->error ? -1 : pProgress->progress);
    }
    m_console.Progress(pProgress->progress, pProgress->error);
  }

  [[nodiscard]] std::vector<std::string> Status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_szStatus;
  }
  [[nodiscard]] std::vector<std::int32_t> Progress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nProgress;
  }

 private:
  Console& m_console;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_szStatus;
  std::vector<std::int32_t> m_nProgress;
};

}  // namespace Bootload
