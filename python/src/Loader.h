// Loader: one bootloader variant as Python drives it. Every operation that
// waits runs on a worker thread while the calling thread waits with the GIL
// released; the progress and status events of the operation, from whichever
// thread the library raises them, take the GIL to reach Python. On the main
// thread a Ctrl-C during the wait asks a running download to stop, waits for
// its result and then raises KeyboardInterrupt with that result attached.
//
// A cancel reaches the library only when the running download will act on it:
// the packet variant keeps a cancel that its download never checks pending for
// the next download, and it checks only while it sends data packets, from its
// first progress event (0 %) to the one of its last packet (100 %). So for it
// a cancel asked for before the data phase is held and passed on at its start,
// one asked for after the last packet is refused, and one still held when the
// operation ends is dropped. The other variants forget a cancel when their
// next download starts and get it at once.
#pragma once

#include "Device.h"

#include <bootloader/interface/IBootloader.h>
#include <bootloader/interface/Outcome.h>
#include <bootloader/interface/ScaledClock.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace BootloaderPython {

namespace py = pybind11;

enum class Variant { Packet, Text, Simulated };

// What one operation collects while it runs: its events and the callbacks
// given for it. Touched only under the GIL.
struct Operation {
  const char* szName = "";
  py::object progressCallback = py::none();
  py::object statusCallback = py::none();
  py::list status;
  py::list progress;
  py::list callbackErrors;
};

// The outcome of one operation as Python sees it.
struct Result {
  std::string szOperation;
  bool bOk = false;
  std::string szReason;
  py::list status;
  py::list progress;
  py::list callbackErrors;
};

class Loader {
 public:
  // pDevice: the Python Device object or None. makeLoader builds the variant
  // on the device (null for none), without the GIL.
  Loader(Variant eVariant, py::object device,
         const std::function<std::unique_ptr<Bootloader::IBootloader>(
             Kestrix::Communication::ICommunicationDevice*, Bootloader::Clock*)>& makeLoader,
         std::optional<double> dClockSpeed);
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  virtual ~Loader();

  [[nodiscard]] Variant Kind() const { return m_variant; }
  [[nodiscard]] Bootloader::IBootloader& Library() { return *m_loader; }
  [[nodiscard]] py::object DeviceObject() const { return m_deviceObject; }
  [[nodiscard]] bool Busy() const { return m_busy.load(); }
  [[nodiscard]] std::string LastOutcomeText() const;
  // The reason of a result: Ok, or why the variant says it failed.
  [[nodiscard]] Bootloader::Outcome Reason(bool bResult) const;

  // Asks a running download or bootloader update to stop; false when none runs
  // or when it is past its last data packet (see the file comment).
  bool Cancel();

  // Runs fn(device) on a worker thread; see the file comment. bNeedsDevice:
  // fn gets the device (ValueError when it is closed); bCancellable: a Ctrl-C
  // cancels it. Rethrows what fn throws.
  template <class R>
  R Run(Operation& op, bool bNeedsDevice, bool bCancellable,
        const std::function<R(Kestrix::Communication::ICommunicationDevice*)>& fn);

  // A Result of `op` from the boolean result.
  Result MakeResult(Operation& op, bool bResult) const;
  // Raises the KeyboardInterrupt that came while the last operation ran, with
  // `result` as its `result` attribute; nothing when none came.
  void RaiseIfInterrupted(const py::object& result);

  // Default callbacks, called for every operation after its own.
  py::object progressCallback = py::none();
  py::object statusCallback = py::none();
  // The seam of the tests in the wait loop: called on the waiting thread after
  // each wait with whether the operation has ended; when it returns true, the
  // loop takes it as a Ctrl-C that came during that wait. None: no hook.
  py::object waitHook = py::none();

 private:
  void Deliver(bool bProgress, std::int32_t nProgress, const std::string* pszStatus);
  // Runs fn on a worker thread while waiting with the GIL released.
  void RunOnWorker(bool bCancellable, const std::function<void()>& fn);
  // True when the wait hook asks for a Ctrl-C; a hook that raises asks for none.
  bool HookInterrupts(bool bFinished);
  // The cancel gate of the file comment, opened when a cancellable operation
  // starts and shut the moment it returns.
  void OpenCancelGate(bool bCancellable);
  void ShutCancelGate();
  void PassCancelLocked();

  Variant m_variant;
  py::object m_deviceObject;
  Device* m_device = nullptr;
  std::unique_ptr<Bootloader::ScaledClock> m_clock;
  std::unique_ptr<Bootloader::IBootloader> m_loader;
  std::atomic<bool> m_busy{false};
  // The cancel gate; under m_cancelMutex, taken under the GIL or without it,
  // never the other way round.
  std::mutex m_cancelMutex;
  bool m_cancelOpen = false;
  bool m_cancelHeld = false;
  bool m_dataPhase = false;
  bool m_pastLastPacket = false;
  // The running operation; under the GIL.
  Operation* m_operation = nullptr;
  // A KeyboardInterrupt that came during the wait, raised once the result is known.
  py::object m_interruptType, m_interruptValue, m_interruptTrace;
};

template <class R>
R Loader::Run(Operation& op, bool bNeedsDevice, bool bCancellable,
              const std::function<R(Kestrix::Communication::ICommunicationDevice*)>& fn) {
  if (m_busy.exchange(true)) {
    throw std::runtime_error("an operation of this bootloader object is running");
  }
  struct BusyGuard {
    Loader& loader;
    ~BusyGuard() {
      loader.m_operation = nullptr;
      loader.m_busy = false;
    }
  } busy{*this};
  Kestrix::Communication::ICommunicationDevice* pDevice = nullptr;
  struct UseGuard {
    Device* pDevice = nullptr;
    ~UseGuard() {
      if (!pDevice) return;
      py::gil_scoped_release release;
      pDevice->Unuse();
    }
  } use;
  if (bNeedsDevice && m_device) {
    pDevice = m_device->Use();
    use.pDevice = m_device;
  }
  m_operation = &op;
  std::optional<R> result;
  RunOnWorker(bCancellable, [&] { result.emplace(fn(pDevice)); });
  return std::move(*result);
}

}  // namespace BootloaderPython
