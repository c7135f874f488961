// The process's reception reactor: one poller (Backend.h) that serves the
// links of every ReceptionThread reading a socket, created by the first such
// reception and ended, its threads joined, when the last one lets go of it.
// Only the platform layer includes this.
#pragma once

#include "platform/Backend.h"

#include <memory>

namespace Bootloader::Platform {

class ReceptionThread::Reactor {
 public:
  explicit Reactor(Backend::PollerPointer pPoller) : m_poller(std::move(pPoller)) {}
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // The reactor that the process's socket receptions share; a new one when
  // none runs now.
  [[nodiscard]] static Result<std::shared_ptr<Reactor>> Shared();

  [[nodiscard]] Error Add(const std::shared_ptr<Watch>& pWatch) {
    return Backend::AddWatch(*m_poller, pWatch);
  }
  void Remove(const std::shared_ptr<Watch>& pWatch) { Backend::RemoveWatch(*m_poller, pWatch); }
  [[nodiscard]] Result<std::shared_ptr<Alarm::Entry>> Arm(std::chrono::steady_clock::time_point due,
                                                          std::function<void()> call) {
    return Backend::ArmAlarm(*m_poller, due, std::move(call));
  }
  void Disarm(Alarm::Entry& entry) { Backend::DisarmAlarm(*m_poller, entry); }

 private:
  [[nodiscard]] static Result<std::shared_ptr<Reactor>> Find();

  Backend::PollerPointer m_poller;
};

}  // namespace Bootloader::Platform
