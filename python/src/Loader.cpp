#include "Loader.h"

#include <bootloader/comms/ReceiveData.h>
#include <bootloader/interface/BootloaderEventArgs.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace BootloaderPython {

namespace {

// How often the waiting thread looks for a Ctrl-C.
constexpr auto kSignalPollInterval = std::chrono::milliseconds(20);

}  // namespace

Loader::Loader(Variant eVariant, py::object device,
               const std::function<std::unique_ptr<Bootloader::IBootloader>(
                   Kestrix::Communication::ICommunicationDevice*, Bootloader::Clock*)>& makeLoader,
               std::optional<double> dClockSpeed)
    : m_variant(eVariant), m_deviceObject(std::move(device)) {
  if (!m_deviceObject.is_none()) m_device = m_deviceObject.cast<Device*>();
  if (dClockSpeed) m_clock = std::make_unique<Bootloader::ScaledClock>(*dClockSpeed);
  Kestrix::Communication::ICommunicationDevice* pRaw = nullptr;
  if (m_device) {
    pRaw = m_device->Raw();
    if (!pRaw) throw py::value_error("the device " + m_device->Address().Text() + " is closed");
  }
  {
    // The packet variant in Brenvik mode talks to the device while it is built.
    py::gil_scoped_release release;
    m_loader = makeLoader(pRaw, m_clock.get());
  }
  m_loader->SubscribeForProgress(Kestrix::Communication::ReceiveData::FromFunction(
      [this](void*, const Kestrix::Communication::EventArgs& e) {
        const auto& p = static_cast<const Bootloader::BootloaderProgressEventArgs&>(e);
        Deliver(true, p.error ? -1 : p.progress, nullptr);
      }));
  m_loader->SubscribeForStatus(Kestrix::Communication::ReceiveData::FromFunction(
      [this](void*, const Kestrix::Communication::EventArgs& e) {
        Deliver(false, 0, &static_cast<const Bootloader::BootloaderStatusEventArgs&>(e).status);
      }));
}

Loader::~Loader() {
  // The packet variant's release may send a BREAK and join nothing of ours,
  // but the device's reception thread may still wait for the GIL.
  if (PyGILState_Check() != 0) {
    py::gil_scoped_release release;
    m_loader.reset();
  } else {
    m_loader.reset();
  }
}

std::string Loader::LastOutcomeText() const {
  return std::string(Bootloader::OutcomeText(m_loader->LastOutcome()));
}

Bootloader::Outcome Loader::Reason(bool bResult) const {
  if (bResult) return Bootloader::Outcome::Ok;
  const Bootloader::Outcome eOutcome = m_loader->LastOutcome();
  // A variant that failed without saying why.
  return eOutcome != Bootloader::Outcome::Ok ? eOutcome : Bootloader::Outcome::UnitRejected;
}

bool Loader::Cancel() {
  const std::lock_guard lock(m_cancelMutex);
  if (!m_cancelOpen || m_pastLastPacket) return false;
  if (m_variant != Variant::Packet || m_dataPhase) {
    PassCancelLocked();
  } else {
    m_cancelHeld = true;
  }
  return true;
}

void Loader::PassCancelLocked() {
  m_cancelHeld = false;
  m_loader->CancelDownloadOperations();
}

void Loader::OpenCancelGate(bool bCancellable) {
  const std::lock_guard lock(m_cancelMutex);
  m_cancelOpen = bCancellable;
  m_cancelHeld = false;
  m_dataPhase = false;
  m_pastLastPacket = false;
}

void Loader::ShutCancelGate() {
  const std::lock_guard lock(m_cancelMutex);
  m_cancelOpen = false;
  m_cancelHeld = false;
}

void Loader::Deliver(bool bProgress, std::int32_t nProgress, const std::string* pszStatus) {
  // An event may come while the interpreter shuts down, from a thread that
  // Python never knew; it then has nobody to reach.
  if (Py_IsInitialized() == 0) return;
  py::gil_scoped_acquire gil;
  Operation* pOp = m_operation;
  if (!pOp) return;
  if (bProgress && nProgress >= 0) {
    // Before any handler runs: the download checks for a cancel right after
    // this event, and a handler may ask for one.
    const std::lock_guard lock(m_cancelMutex);
    if (m_cancelOpen && nProgress >= 100) {
      m_pastLastPacket = true;
    } else if (m_cancelOpen) {
      m_dataPhase = true;
      if (m_cancelHeld) PassCancelLocked();
    }
  }
  // Texts are byte strings: each byte the character of its code.
  py::object value =
      bProgress ? py::object(py::int_(nProgress))
                : py::reinterpret_steal<py::object>(PyUnicode_DecodeLatin1(
                      pszStatus->data(), static_cast<Py_ssize_t>(pszStatus->size()), nullptr));
  if (!value) {
    PyErr_Clear();
    return;
  }
  (bProgress ? pOp->progress : pOp->status).append(value);
  for (const py::object* pCallback : {bProgress ? &pOp->progressCallback : &pOp->statusCallback,
                                      bProgress ? &progressCallback : &statusCallback}) {
    if (pCallback->is_none()) continue;
    try {
      (*pCallback)(value);
    } catch (py::error_already_set& e) {
      // A callback's fault must not stop a transfer half way or end the
      // process: the operation goes on, the error is kept on the result and
      // shown through sys.unraisablehook.
      pOp->callbackErrors.append(e.value());
      e.discard_as_unraisable(bProgress ? "a bootloader progress callback"
                                        : "a bootloader status callback");
    } catch (const std::exception&) {
      // A failed conversion inside pybind11; nothing of the transfer depends on it.
    }
  }
}

bool Loader::HookInterrupts(bool bFinished) {
  if (waitHook.is_none()) return false;
  try {
    return py::bool_(waitHook(bFinished));
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("the bootloader wait hook");
    return false;
  }
}

void Loader::RunOnWorker(bool bCancellable, const std::function<void()>& fn) {
  std::mutex mutex;
  std::condition_variable done;
  bool bDone = false;
  std::exception_ptr error;
  OpenCancelGate(bCancellable);
  std::thread worker([&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    ShutCancelGate();
    const std::lock_guard lock(mutex);
    bDone = true;
    done.notify_all();
  });
  bool bInterrupted = false;
  for (bool bFinished = false; !bFinished;) {
    {
      py::gil_scoped_release release;
      std::unique_lock lock(mutex);
      bFinished = done.wait_for(lock, kSignalPollInterval, [&] { return bDone; });
    }
    // As if SIGINT had come: Python's own handler then runs below.
    if (HookInterrupts(bFinished)) PyErr_SetInterrupt();
    // Python runs its signal handlers only on the main thread; elsewhere this
    // returns 0 at once. Checked once more after the end too: a Ctrl-C that
    // came in the last poll interval still raises after the result.
    if (PyErr_CheckSignals() == 0) continue;
    if (bInterrupted) {
      // A second Ctrl-C: the cancel is under way; the closing sequence of the
      // protocol still runs to its end.
      PyErr_Clear();
      continue;
    }
    bInterrupted = true;
    PyObject* pType = nullptr;
    PyObject* pValue = nullptr;
    PyObject* pTrace = nullptr;
    PyErr_Fetch(&pType, &pValue, &pTrace);
    PyErr_NormalizeException(&pType, &pValue, &pTrace);
    m_interruptType = py::reinterpret_steal<py::object>(pType);
    m_interruptValue = py::reinterpret_steal<py::object>(pValue);
    m_interruptTrace = py::reinterpret_steal<py::object>(pTrace);
    // The gate refuses a cancel once the operation has returned or is past
    // its last packet, so nothing stays pending for the next download.
    Cancel();
  }
  {
    py::gil_scoped_release release;
    worker.join();
  }
  if (error) {
    // The interrupt wins over a failure that came while it was handled.
    if (bInterrupted) RaiseIfInterrupted(py::none());
    std::rethrow_exception(error);
  }
}

Result Loader::MakeResult(Operation& op, bool bResult) const {
  Result result;
  result.szOperation = op.szName;
  result.bOk = bResult;
  result.szReason = std::string(Bootloader::OutcomeText(Reason(bResult)));
  result.status = op.status;
  result.progress = op.progress;
  result.callbackErrors = op.callbackErrors;
  return result;
}

void Loader::RaiseIfInterrupted(const py::object& result) {
  if (!m_interruptType) return;
  py::object type = std::move(m_interruptType);
  py::object value = std::move(m_interruptValue);
  py::object trace = std::move(m_interruptTrace);
  if (value && !result.is_none()) {
    if (PyObject_SetAttrString(value.ptr(), "result", result.ptr()) != 0) PyErr_Clear();
  }
  PyErr_Restore(type.release().ptr(), value.release().ptr(), trace.release().ptr());
  throw py::error_already_set();
}

}  // namespace BootloaderPython
