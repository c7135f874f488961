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

}  // namespace Bootloader::Platform
