#include "UnitRunner.h"

#include "Messages.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/interface/ScaledClock.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <tuple>

namespace Bootload {

namespace {

namespace KC = Kestrix::Communication;
using Bootloader::IBootloader;
using Bootloader::Outcome;
using Bootloader::SlotTable;

std::string WithoutZeros(std::string sz) {
  while (!sz.empty() && sz.back() == '\0') sz.pop_back();
  return sz;
}

// Why an operation failed: the variant's reason, or UnitRejected when it gave none.
Outcome Reason(const IBootloader& loader) {
  const Outcome eOutcome = loader.LastOutcome();
  return eOutcome != Outcome::Ok ? eOutcome : Outcome::UnitRejected;
}

// The transfer phase of an operation: its events on every path.
class TransferScope {
 public:
  TransferScope(UnitObserver& observer, std::int64_t nTotalBytes) : m_observer(observer) {
    m_observer.TransferBegins(nTotalBytes);
  }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;
  ~TransferScope() { m_observer.TransferEnds(); }

 private:
  UnitObserver& m_observer;
};

// The trace on a job's device, and what it writes into.
struct Trace {
  std::unique_ptr<std::ofstream> file;
  std::unique_ptr<KC::ITraceSink> fileSink;
  std::unique_ptr<KC::ICommunicationDevice> device;
};

// Wraps `device` in a trace into the target's sink or file; UsageError for a
// file that cannot be written.
Trace StartTrace(const TraceTarget& target, KC::ICommunicationDevice& device, Variant eVariant) {
  Trace trace;
  KC::ITraceSink* pSink = target.pSink;
  if (pSink == nullptr) {
    trace.file = std::make_unique<std::ofstream>(target.szFile, std::ios::trunc);
    if (!*trace.file) {
      throw UsageError("cannot write the trace file '" + target.szFile +
                       "': " + std::strerror(errno));
    }
    trace.fileSink = std::make_unique<KC::StreamTraceSink>(*trace.file);
    pSink = trace.fileSink.get();
  }
  trace.device = std::make_unique<KC::TracingDevice>(
      device, *pSink,
      eVariant == Variant::Text ? KC::TraceProtocol::Text : KC::TraceProtocol::Packet);
  return trace;
}

// Sets the job's time-outs; UsageError for one the variant refuses.
void ApplyTimeOuts(IBootloader& loader, const LinkTimeOuts& timeOuts, const std::string& szPrefix) {
  Bootloader::IBootloaderCapabilities* pCapabilities = loader.Capabilities();
  if (pCapabilities == nullptr) return;
  if (timeOuts.dScale && !pCapabilities->SetTimeOutScale(*timeOuts.dScale)) {
    throw UsageError(szPrefix + "timeout-scale must be 0.1 to 100", loader.LastOutcome());
  }
  for (const auto& [nValue, eClass, szName] :
       {std::tuple{timeOuts.nAnswerMS, Bootloader::TimeOutClass::Answer, "timeout-answer-ms"},
        std::tuple{timeOuts.nInitMS, Bootloader::TimeOutClass::ProgrammingInit, "timeout-init-ms"},
        std::tuple{timeOuts.nEraseMS, Bootloader::TimeOutClass::Erase, "timeout-erase-ms"},
        std::tuple{timeOuts.nVersionMS, Bootloader::TimeOutClass::VersionQuery,
                   "timeout-version-ms"}}) {
    if (nValue && !pCapabilities->SetTimeOut(eClass, *nValue)) {
      throw UsageError(szPrefix + szName + " must be 1 to 600000 ms", loader.LastOutcome());
    }
  }
}

// The step an error that stopped an attempt stands for.
FailedStep StepOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OpenError&) {
    return FailedStep::Open;
  } catch (const UsageError&) {
    return FailedStep::Usage;
  } catch (...) {
    return FailedStep::Fault;
  }
}

// The record's detail of a failure that is the tool's own finding, for which
// the library's last status text is no account.
bool OwnFinding(FailedStep eStep) {
  switch (eStep) {
    case FailedStep::Unfit:
    case FailedStep::Usage:
    case FailedStep::Guard:
    case FailedStep::NoSlot:
    case FailedStep::Mismatch:
    case FailedStep::Unloadable:
    case FailedStep::Cancelled:
      return true;
    case FailedStep::None:
    case FailedStep::Open:
    case FailedStep::Version:
    case FailedStep::Table:
    case FailedStep::Operation:
    case FailedStep::Fault:
      break;
  }
  return false;
}

// What failed, in the unit's terms (the record names the unit and its device).
std::string DetailOf(const UnitJob& job, const UnitRun& run) {
  const UnitResult& result = run.result;
  const UnitReadings& readings = run.readings;
  const std::string szSlot = "slot " + std::to_string(job.nSlot);
  const std::string szAllowed =
      readings.szSlotsAllowed.empty() ? std::string() : " (" + readings.szSlotsAllowed + ")";
  switch (result.eStep) {
    case FailedStep::None:
    case FailedStep::Unfit:
    case FailedStep::Cancelled:
      return result.szDetail;
    case FailedStep::Open:
    case FailedStep::Usage:
    case FailedStep::Fault:
      return readings.stop ? readings.stop->szText : std::string();
    case FailedStep::Version:
      return "the bootloader did not answer the version query";
    case FailedStep::Table:
      return "the slot table could not be read";
    case FailedStep::Guard:
      return szSlot + " holds no image (force = true to run it anyway)";
    case FailedStep::NoSlot:
      return "the unit reports nothing for " + szSlot + szAllowed;
    case FailedStep::Mismatch:
      return szSlot + " differs from the image: " + DifferingText(readings.checks);
    case FailedStep::Unloadable:
      return "the image does not load as an image of this bootloader";
    case FailedStep::Operation:
      break;
  }
  switch (job.eOperation) {
    case Operation::Download:
      return "download into " + szSlot + " failed" + szAllowed;
    case Operation::UpdateBootloader:
      return UpdateFailureText(result.eOutcome);
    case Operation::Erase:
      return szSlot + " was not erased" + szAllowed;
    case Operation::Activate:
      return szSlot + " was not made the running one" + szAllowed;
    case Operation::Info:
      return "the bootloader did not answer the version query";
    case Operation::Slots:
    case Operation::Verify:
    case Operation::FileVersion:
    case Operation::Check:
      break;
  }
  return std::string(OperationText(job.eOperation)) + " failed";
}

}  // namespace

EventRelay::EventRelay(IBootloader& loader, UnitObserver& observer)
    : m_loader(loader),
      m_observer(observer),
      m_onStatus(this, &EventRelay::OnStatus),
      m_onProgress(this, &EventRelay::OnProgress) {
  m_loader.SubscribeForStatus(m_onStatus);
  m_loader.SubscribeForProgress(m_onProgress);
}

EventRelay::~EventRelay() {
  m_loader.UnSubscribeForStatus(m_onStatus);
  m_loader.UnSubscribeForProgress(m_onProgress);
}

void EventRelay::OnStatus(void* /*sender*/, const KC::EventArgs& args) {
  const auto* pStatus = Bootloader::StatusEventOf(args);
  if (pStatus == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastStatus = pStatus->status;
  }
  m_observer.Status(pStatus->status);
}

void EventRelay::OnProgress(void* /*sender*/, const KC::EventArgs& args) {
  const auto* pProgress = Bootloader::ProgressEventOf(args);
  if (pProgress != nullptr) m_observer.Progress(pProgress->progress, pProgress->error);
}

std::string EventRelay::LastStatus() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return WithoutZeros(m_lastStatus);
}

UnitRunner::UnitRunner(UnitJob job, UnitObserver& observer)
    : m_job(std::move(job)), m_observer(observer) {}

void UnitRunner::Cancel() {
  m_cancelled.store(true);
  std::lock_guard<std::mutex> lock(m_activeMutex);
  if (m_active != nullptr) m_active->CancelDownloadOperations();
}

void UnitRunner::SetActive(IBootloader* pLoader) {
  std::lock_guard<std::mutex> lock(m_activeMutex);
  m_active = pLoader;
  // A cancel that came while the unit was being opened.
  if (pLoader != nullptr && m_cancelled.load()) pLoader->CancelDownloadOperations();
}

UnitRun UnitRunner::Run() {
  UnitRun run;
  UnitResult& result = run.result;
  result.szId = m_job.szId;
  result.szDevice = m_job.szDevice;
  result.szIdentity = m_job.szIdentity;
  result.eOperation = m_job.eOperation;
  if (SpecOf(m_job.eOperation).bSlot) result.nSlot = m_job.nSlot;
  if (m_job.pImage) {
    result.szImageName = m_job.pImage->szName;
    // A file sent by its path has a loaded image only where its record asks for the digest.
    result.szImageSha256 = m_job.pImage->image.Sha256Hex();
  }
  result.start = std::chrono::system_clock::now();
  const auto started = std::chrono::steady_clock::now();
  for (std::int32_t nAttempt = 1;; ++nAttempt) {
    if (m_cancelled.load()) {
      result.eOutcome = Outcome::Cancelled;
      result.eStep = FailedStep::Cancelled;
      result.szDetail = nAttempt == 1 ? "cancelled before it started" : "cancelled";
      break;
    }
    m_observer.Started(nAttempt);
    run.readings = UnitReadings();
    result.szBootloaderVersion.clear();
    result.slotAfter.reset();
    result.nDataPhaseBaud = 0;
    result.eStep = FailedStep::None;
    bool bRetryable = true;
    if (m_job.unfit) {
      result.eOutcome = m_job.unfit->first;
      result.eStep = FailedStep::Unfit;
      result.szDetail = m_job.unfit->second;
      bRetryable = false;
    } else {
      Attempt(run);
    }
    if (m_cancelled.load() && !result.Ok()) {
      result.eOutcome = Outcome::Cancelled;
      result.eStep = FailedStep::Cancelled;
      result.szDetail = "cancelled";
    }
    if (result.Ok() || result.eOutcome == Outcome::Cancelled || !bRetryable ||
        nAttempt > m_job.nRetries) {
      break;
    }
    result.nRetries = nAttempt;
    m_observer.Retrying(result);
  }
  result.duration = std::chrono::steady_clock::now() - started;
  return run;
}

// What an attempt holds of the unit: its device (traced, when asked) and the
// variant on it, released in the reverse order: the bootloader first (its
// release may still use the device), then the trace, the device, the clock.
struct UnitRunner::Link {
  std::unique_ptr<Bootloader::ScaledClock> clock;
  std::unique_ptr<KC::ICommunicationDevice> opened;
  Trace trace;
  KC::ICommunicationDevice* pDevice = nullptr;
  std::unique_ptr<IBootloader> loader;
};

void UnitRunner::Attempt(UnitRun& run) {
  UnitResult& result = run.result;
  Link link;
  // Declared after the link, so that it unsubscribes before the bootloader goes.
  std::optional<EventRelay> events;
  Outcome eOutcome = Outcome::Ok;
  try {
    m_observer.Phase("open");
    OpenLink(link);
    events.emplace(*link.loader, m_observer);
    SetActive(link.loader.get());
    if (m_job.bVersionFirst) {
      m_observer.Phase("version");
      run.readings.szUnitVersion = link.loader->GetBootLoaderVersion(link.pDevice);
      result.szBootloaderVersion = WithoutZeros(run.readings.szUnitVersion);
      if (result.szBootloaderVersion.empty()) {
        eOutcome = Reason(*link.loader);
        result.eStep = FailedStep::Version;
      }
    }
    if (eOutcome == Outcome::Ok && !m_cancelled.load()) {
      m_observer.Phase(OperationText(m_job.eOperation));
      eOutcome = Operate(*link.loader, link.pDevice, run);
    }
  } catch (...) {
    const StopReason& stop = *(run.readings.stop = StopReasonOf(std::current_exception()));
    result.eStep = StepOf(std::current_exception());
    // The record always has a reason: a refused value is one the run does not
    // offer; an unexpected error ended the unit's link.
    eOutcome = stop.eReason.value_or(stop.bUsage ? Outcome::NotOffered : Outcome::DeviceError);
  }
  // What the variant keeps of the unit, read while it lives.
  if (const IBootloader* pLoader = link.loader.get()) {
    if (const Bootloader::IBootloaderCapabilities* pCapabilities = pLoader->Capabilities()) {
      if (SpecOf(m_job.eOperation).bSlot) {
        result.slotAfter = pCapabilities->SlotTableEntry(m_job.nSlot);
      }
      result.nDataPhaseBaud = pCapabilities->DataPhaseBaudRate();
    }
    if (eOutcome == Outcome::SlotRefused && run.readings.szSlotsAllowed.empty()) {
      run.readings.szSlotsAllowed = SlotsAllowedText(m_job.eVariant, *pLoader);
    }
  }
  SetActive(nullptr);
  const std::string szLastStatus = events ? events->LastStatus() : std::string();
  events.reset();
  result.eOutcome = eOutcome;
  if (eOutcome == Outcome::Ok) {
    result.eStep = FailedStep::None;
    result.szDetail.clear();
    return;
  }
  if (result.eStep == FailedStep::None) result.eStep = FailedStep::Operation;
  // The library's last status line says what went wrong in the unit's terms.
  const std::string szStatus = OwnFinding(result.eStep) ? std::string() : szLastStatus;
  const std::string szDetail = DetailOf(m_job, run);
  result.szDetail = szStatus.empty() ? szDetail : szDetail + ": " + szStatus;
}

void UnitRunner::OpenLink(Link& link) const {
  if (m_job.device) {
    try {
      link.opened = KC::OpenDevice(*m_job.device);
    } catch (const KC::DeviceError& e) {
      throw OpenError(OpenFailureText(*m_job.device, e), Outcome::DeviceError);
    }
    link.pDevice = link.opened.get();
  }
  if (m_job.trace && link.pDevice != nullptr) {
    link.trace = StartTrace(*m_job.trace, *link.pDevice, m_job.eVariant);
    link.pDevice = link.trace.device.get();
  }
  if (m_job.dSimSpeed) link.clock = std::make_unique<Bootloader::ScaledClock>(*m_job.dSimSpeed);
  link.loader = MakeBootloader(m_job.eVariant, link.pDevice, m_job.wake, link.clock.get());
  ApplyTimeOuts(*link.loader, m_job.timeOuts, m_job.szSettingPrefix);
  if (!m_job.szTestAccessText.empty()) {
    Bootloader::IBootloaderCapabilities* pCapabilities = link.loader->Capabilities();
    if (pCapabilities == nullptr || !pCapabilities->SetUpdateAccessText(m_job.szTestAccessText)) {
      throw std::invalid_argument("the test access text was not taken");
    }
  }
}

Outcome UnitRunner::Refused(const IBootloader& loader, UnitRun& run) const {
  const Outcome eOutcome = Reason(loader);
  if (eOutcome == Outcome::SlotRefused) {
    run.readings.szSlotsAllowed = SlotsAllowedText(m_job.eVariant, loader);
  }
  return eOutcome;
}

Outcome UnitRunner::Operate(IBootloader& loader, KC::ICommunicationDevice* pDevice, UnitRun& run) {
  UnitResult& result = run.result;
  UnitReadings& readings = run.readings;
  const auto fail = [&](FailedStep eStep, Outcome eOutcome) {
    result.eStep = eStep;
    return eOutcome;
  };
  // The text protocol lists slots only after a version query.
  const auto readTable = [&] {
    readings.table = Bootloader::ReadSlotTable(loader, pDevice, m_job.eVariant == Variant::Text);
    return readings.table->bOk;
  };
  if (m_job.bBaudAuto) {
    if (Bootloader::IBootloaderCapabilities* pCapabilities = loader.Capabilities()) {
      pCapabilities->SetAutoBaudRate(true);
    }
  } else if (m_job.nBaud && !loader.SetDownloadBaudRate(*m_job.nBaud)) {
    throw UsageError(
        m_job.szSettingPrefix + "baud " + SpeedRefusalText(m_job.eVariant, loader, *m_job.nBaud),
        loader.LastOutcome());
  }
  const JobImage* pImage = m_job.pImage.get();
  switch (m_job.eOperation) {
    case Operation::Info:
      readings.szHostVersion = loader.GetIBootloaderVersion();
      if (m_job.bVersionFirst) return Outcome::Ok;
      readings.szUnitVersion = loader.GetBootLoaderVersion(pDevice);
      result.szBootloaderVersion = WithoutZeros(readings.szUnitVersion);
      return readings.szUnitVersion.empty() ? fail(FailedStep::Operation, Reason(loader))
                                            : Outcome::Ok;
    case Operation::Slots:
      return readTable() ? Outcome::Ok : fail(FailedStep::Table, Reason(loader));
    case Operation::Erase:
      if (loader.EraseApplication(m_job.nSlot, pDevice)) return Outcome::Ok;
      return fail(FailedStep::Operation, Refused(loader, run));
    case Operation::Download: {
      bool bOk = false;
      {
        const TransferScope transfer(m_observer, pImage->nTransferBytes);
        bOk = pImage->bByPath ? loader.DownloadApplication(m_job.nSlot, pImage->szPath, pDevice)
                              : loader.DownloadApplication(m_job.nSlot, pImage->image, pDevice);
      }
      if (!bOk) return fail(FailedStep::Operation, Refused(loader, run));
      if (m_job.bTableAfter && !m_cancelled.load()) {
        // The table the download read back within its own exchange; read
        // anew only from a variant that keeps none.
        readings.table = Bootloader::HeldSlotTable(loader);
        if (!readings.table->bOk) std::ignore = readTable();
      }
      return Outcome::Ok;
    }
    case Operation::UpdateBootloader: {
      bool bOk = false;
      {
        const TransferScope transfer(m_observer, pImage->nTransferBytes);
        bOk = pImage->bByPath ? loader.UpdateBootloader(*m_job.pKey, pImage->szPath, pDevice)
                              : loader.UpdateBootloader(*m_job.pKey, pImage->image, pDevice);
      }
      return bOk ? Outcome::Ok : fail(FailedStep::Operation, Reason(loader));
    }
    case Operation::Activate:
    case Operation::Verify:
      break;
    case Operation::FileVersion:
    case Operation::Check:
      // Image commands: they talk to no unit.
      return fail(FailedStep::Operation, Outcome::NotOffered);
  }
  // The unit's table is edited on the host and compared there: it is read first.
  if (!readTable()) return fail(FailedStep::Table, Reason(loader));
  if (m_job.eOperation == Operation::Activate) {
    // A unit set to run an empty or erased slot has nothing to start.
    const Bootloader::IBootloaderCapabilities* pCapabilities = loader.Capabilities();
    const auto entry =
        pCapabilities != nullptr ? pCapabilities->SlotTableEntry(m_job.nSlot) : std::nullopt;
    if (!m_job.bForce && entry && !Bootloader::Core::HoldsImage(*entry)) {
      return fail(FailedStep::Guard, Outcome::SlotRefused);
    }
    if (loader.SetRunningApplication(m_job.nSlot, pDevice)) return Outcome::Ok;
    return fail(FailedStep::Operation, Refused(loader, run));
  }
  const auto& rows = readings.table->rows;
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const Bootloader::SlotRow& r) {
    return r.nSlot == m_job.nSlot;
  });
  if (it == rows.end()) {
    readings.szSlotsAllowed = SlotsAllowedText(m_job.eVariant, loader);
    return fail(FailedStep::NoSlot, Outcome::SlotRefused);
  }
  readings.checks = ExpectedChecks(m_job.eVariant, pImage->facts, *it);
  if (readings.checks.empty()) return fail(FailedStep::Unloadable, Outcome::ImageInvalid);
  const bool bSame = std::all_of(readings.checks.begin(), readings.checks.end(),
                                 [](const Check& c) { return c.bMatch; });
  return bSame ? Outcome::Ok : fail(FailedStep::Mismatch, Outcome::UnitMismatch);
}

}  // namespace Bootload
