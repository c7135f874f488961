// Reception: the subscribers of a real device, fed by its platform reception
// thread.
//
// Each chunk goes to every subscriber in subscription order. The subscriber
// list outlives the thread, so subscriptions survive Close and Reconnect.
//
// Delivery runs under m_deliveryMutex, which Subscribe and UnSubscribe take
// when called from another thread: once UnSubscribe returns, the callback is
// neither running nor called again. Called from a callback (on the reception
// thread) they take nothing, so handlers may subscribe and unsubscribe there.
// A caller must not hold a lock that one of its callbacks takes while it
// unsubscribes.
#pragma once

#include <bootloader/comms/ReceiveData.h>

#include "platform/Platform.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace Kestrix::Communication {

class Reception {
 public:
  // `pSender` is the sender passed to the callbacks: the device.
  explicit Reception(void* pSender);
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;
  ~Reception();

  // Starts the thread on `link`, which the device keeps owning; throws DeviceError.
  void Start(Bootloader::Platform::Link& link);
  // Stops the thread, then closes the link: a device's Close. False when
  // nothing was open or the OS reported a failure.
  bool StopAndClose(Bootloader::Platform::Link& link);
  // Drops pending input and any chunk read but not yet handed over.
  void Flush(Bootloader::Platform::Link& link) { m_thread.Flush(link); }
  // True once reception ended because the device went away.
  [[nodiscard]] bool HasEnded() const { return m_thread.HasEnded(); }

  bool Subscribe(const ReceiveData& callback);
  bool UnSubscribe(const ReceiveData& callback);

 private:
  struct Subscriber {
    ReceiveData callback;
    bool bActive = true;  // guarded by m_deliveryMutex
  };

  void Deliver(std::span<const std::uint8_t> chunk);

  void* m_sender;
  std::mutex m_deliveryMutex;
  std::vector<std::shared_ptr<Subscriber>> m_subscribers;  // guarded by m_deliveryMutex
  // Last member: destroyed first, so the thread has ended before the list goes.
  Bootloader::Platform::ReceptionThread m_thread;
};

// Raises a platform failure as a DeviceError: what failed, naming the path or
// address, and why in plain words.
[[noreturn]] void ThrowDeviceError(const Bootloader::Platform::Error& error);

}  // namespace Kestrix::Communication
