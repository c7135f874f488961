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

 private:
  Backend::PollerPointer m_poller;
};

}  // namespace Bootloader::Platform
