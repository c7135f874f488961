#include "comms/Reception.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>

#include <algorithm>
#include <cerrno>

namespace Kestrix::Communication {

void ThrowDeviceError(const Bootloader::Platform::Error& error) {
  using Bootloader::Platform::ErrorKind;
  const std::string szReason =
      error.szReason.empty() ? DeviceErrorReason(error.nOsError) : error.szReason;
  DeviceErrorKind eKind = DeviceErrorKindOf(error.nOsError);
  if (error.eKind == ErrorKind::InUse) eKind = DeviceErrorKind::InUse;
  if (error.eKind == ErrorKind::UnknownHost) eKind = DeviceErrorKind::UnknownHost;
  throw DeviceError(error.szWhat + ": " + szReason, error.nOsError, eKind);
}

Reception::Reception(void* pSender) : m_sender(pSender) {}

Reception::~Reception() { m_thread.Stop(); }

void Reception::Start(Bootloader::Platform::Link& link) {
  if (m_thread.OnThread()) {
    throw DeviceError("a device cannot be reopened from its own reception callback", EDEADLK);
  }
  const Bootloader::Platform::Error error =
      m_thread.Start(link, [this](std::span<const std::uint8_t> chunk) { Deliver(chunk); });
  if (error.Failed()) ThrowDeviceError(error);
}

bool Reception::StopAndClose(Bootloader::Platform::Link& link) {
  m_thread.Stop();
  return link.Close();
}

void Reception::Deliver(std::span<const std::uint8_t> chunk) {
  std::lock_guard<std::mutex> deliveryLock(m_deliveryMutex);
  if (m_thread.StopRequested()) return;
  const ReceivedDataEventArgs args{DataPacket(chunk)};
  // A snapshot, so callbacks may change the list; each entry is checked again
  // before its call, so one unsubscribed by an earlier callback is skipped.
  const std::vector<std::shared_ptr<Subscriber>> snapshot = m_subscribers;
  for (const auto& pSubscriber : snapshot) {
    // Closed by a handler: the rest of the chunk is not delivered.
    if (m_thread.StopRequested()) return;
    if (!pSubscriber->bActive) continue;
    try {
      pSubscriber->callback(m_sender, args);
    } catch (...) {
      // A throwing handler must not end the process from this thread; the
      // other handlers still get the chunk.
    }
  }
}

bool Reception::Subscribe(const ReceiveData& callback) {
  auto pSubscriber = std::make_shared<Subscriber>(Subscriber{callback, true});
  if (m_thread.OnThread()) {
    m_subscribers.push_back(std::move(pSubscriber));  // Deliver holds the lock
    return true;
  }
  std::lock_guard<std::mutex> deliveryLock(m_deliveryMutex);
  m_subscribers.push_back(std::move(pSubscriber));
  return true;
}

bool Reception::UnSubscribe(const ReceiveData& callback) {
  auto removeLatest = [this, &callback] {
    const auto it = std::find_if(m_subscribers.rbegin(), m_subscribers.rend(),
                                 [&callback](const auto& p) { return p->callback == callback; });
    if (it == m_subscribers.rend()) return false;
    (*it)->bActive = false;
    m_subscribers.erase(std::next(it).base());
    return true;
  };
  if (m_thread.OnThread()) return removeLatest();  // Deliver holds the lock
  std::lock_guard<std::mutex> deliveryLock(m_deliveryMutex);
  return removeLatest();
}

}  // namespace Kestrix::Communication
