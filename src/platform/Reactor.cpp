#include "platform/Reactor.h"

#include <mutex>

namespace Bootloader::Platform {

namespace {

// Which reactor runs now, if any: it is owned by the receptions that use it,
// never by this slot, so nothing outlives the last socket. Never destroyed,
// so that a device closed during the program's exit still finds it.
struct SharedSlot {
  std::mutex mutex;
  std::weak_ptr<ReceptionThread::Reactor> pReactor;
};

SharedSlot& Slot() {
  static SharedSlot& slot = *new SharedSlot;
  return slot;
}

}  // namespace

Result<std::shared_ptr<ReceptionThread::Reactor>> ReceptionThread::Reactor::Shared() {
  // Alarms are armed per answer, mostly on the reactor's own thread: the last
  // reactor a thread found spares it the process-wide lock.
  thread_local std::weak_ptr<Reactor> pLastFound;
  if (std::shared_ptr<Reactor> pFound = pLastFound.lock()) return {std::move(pFound), {}};
  Result<std::shared_ptr<Reactor>> found = Find();
  if (found.Ok()) pLastFound = found.value;
  return found;
}

Result<std::shared_ptr<ReceptionThread::Reactor>> ReceptionThread::Reactor::Find() {
  SharedSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  std::shared_ptr<Reactor> pReactor = slot.pReactor.lock();
  if (pReactor) return {std::move(pReactor), {}};
  Result<Backend::PollerPointer> poller = Backend::OpenPoller();
  if (!poller.Ok()) return {nullptr, poller.error};
  pReactor = std::make_shared<Reactor>(std::move(poller.value));
  slot.pReactor = pReactor;
  return {std::move(pReactor), {}};
}

Alarm::Alarm() = default;

Alarm::~Alarm() { Disarm(); }

Error Alarm::Arm(std::chrono::steady_clock::time_point due, std::function<void()> call) {
  Disarm();
  if (!m_reactor) {
    Result<std::shared_ptr<ReceptionThread::Reactor>> reactor = ReceptionThread::Reactor::Shared();
    if (!reactor.Ok()) return reactor.error;
    m_reactor = std::move(reactor.value);
  }
  Result<std::shared_ptr<Entry>> armed = m_reactor->Arm(due, std::move(call));
  if (!armed.Ok()) return armed.error;
  m_entry = std::move(armed.value);
  return {};
}

void Alarm::Disarm() {
  if (!m_entry) return;
  m_reactor->Disarm(*m_entry);
  m_entry.reset();
}

}  // namespace Bootloader::Platform
