// The one operation runner: what `bootload COMMAND` and each unit of
// `bootload fleet` run. An attempt opens the unit's device, builds the
// bootloader variant on it, applies the unit's settings, reads the version
// first where asked, runs the operation and releases both again; a failed
// attempt runs again while retries are left. The displays differ only in what
// they show of the UnitRun.
#pragma once

#include "Devices.h"
#include "Options.h"
#include "UnitResult.h"

#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/comms/TracingDevice.h>
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/IBootloader.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace Bootload {

// An image file as a run sends or compares it; the units that send one file
// share one (FirmwareImage handles share the bytes).
struct JobImage {
  std::string szPath;  // as given
  std::string szName;  // as the record names it
  // The variant's path operation reads the file itself (S-record files, whose
  // path operations keep their own reports); else `image` is sent.
  bool bByPath = false;
  Bootloader::FirmwareImage image;
  ImageFactsOf facts;               // for verify: the variant's reading of it
  std::int64_t nTransferBytes = 0;  // the size a progress display shows; 0: unknown
};

// The time-outs a run sets (TimeOuts.h); none: the protocol's own.
struct LinkTimeOuts {
  std::optional<double> dScale;
  std::optional<std::int32_t> nAnswerMS;
  std::optional<std::int32_t> nInitMS;
  std::optional<std::int32_t> nEraseMS;
  std::optional<std::int32_t> nVersionMS;
};

// Where the wire trace of a run's device goes: the caller's sink, else the
// file szFile (created when the device is open).
struct TraceTarget {
  Kestrix::Communication::ITraceSink* pSink = nullptr;
  std::string szFile;
};

// What to run on one unit.
struct UnitJob {
  // The unit, as the record names it.
  std::string szId;
  std::string szDevice;
  std::string szIdentity;
  Operation eOperation = Operation::Info;
  Variant eVariant = Variant::Packet;
  // The unit's device; none: the simulated unit.
  std::optional<Kestrix::Communication::DeviceAddress> device;
  PacketWake wake;
  // The simulated unit's pauses N times as fast (0: none at all); none: real time.
  std::optional<double> dSimSpeed;
  std::int32_t nSlot = 0;
  std::shared_ptr<const JobImage> pImage;  // download, verify, update-bootloader
  // update-bootloader: the access text, borrowed for the run (the caller wipes it).
  const std::string* pKey = nullptr;
  // The download speed, set before the operation; or the automatic one.
  std::optional<std::int32_t> nBaud;
  bool bBaudAuto = false;
  LinkTimeOuts timeOuts;
  std::optional<TraceTarget> trace;
  // activate: also a slot whose entry holds no image.
  bool bForce = false;
  // Read the bootloader version before the operation, for the record.
  bool bVersionFirst = false;
  // Read the slot table after a download, for a display.
  bool bTableAfter = false;
  // Attempts after the first that a failure may take.
  std::int32_t nRetries = 0;
  // The unit cannot run (an image unfit for its protocol, a key that does not
  // read): it fails so at once, without touching its device or a retry.
  std::optional<std::pair<Bootloader::Outcome, std::string>> unfit;
  // How the settings were named where they were given, in front of their
  // names in the words of a refusal: "--" on the command line ("--baud ..."),
  // "" in a manifest ("baud ...").
  std::string szSettingPrefix;
  // For in-process tests only: the update access text the variant is given.
  std::string szTestAccessText;
};

// The status and progress events of one bootloader object, passed on to an
// observer while subscribed; the last status text is kept as the account of a
// failure.
class EventRelay {
 public:
  EventRelay(Bootloader::IBootloader& loader, UnitObserver& observer);
  EventRelay(const EventRelay&) = delete;
  EventRelay& operator=(const EventRelay&) = delete;
  ~EventRelay();

  // The last status text, without the zero padding of its field.
  [[nodiscard]] std::string LastStatus() const;

 private:
  void OnStatus(void* sender, const Kestrix::Communication::EventArgs& args);
  void OnProgress(void* sender, const Kestrix::Communication::EventArgs& args);

  Bootloader::IBootloader& m_loader;
  UnitObserver& m_observer;
  const Kestrix::Communication::ReceiveData m_onStatus;
  const Kestrix::Communication::ReceiveData m_onProgress;
  mutable std::mutex m_mutex;
  std::string m_lastStatus;  // under m_mutex
};

// Runs one job; Run once, Cancel from any thread.
class UnitRunner {
 public:
  UnitRunner(UnitJob job, UnitObserver& observer);
  UnitRunner(const UnitRunner&) = delete;
  UnitRunner& operator=(const UnitRunner&) = delete;

  // Every attempt of the job; the events go to the observer meanwhile.
  UnitRun Run();
  // A running step is asked to stop, and no later step or attempt starts: the
  // run ends as cancelled unless it succeeded.
  void Cancel();
  [[nodiscard]] bool CancelAsked() const { return m_cancelled.load(); }

 private:
  struct Link;

  void Attempt(UnitRun& run);
  // Opens the job's device and builds the variant on it with the job's
  // settings; throws OpenError, UsageError and what the library throws.
  void OpenLink(Link& link) const;
  // The operation, after the settings and the version; its outcome.
  Bootloader::Outcome Operate(Bootloader::IBootloader& loader,
                              Kestrix::Communication::ICommunicationDevice* pDevice, UnitRun& run);
  // Why the last operation of `loader` failed; a slot refused also notes the
  // slots there are.
  Bootloader::Outcome Refused(const Bootloader::IBootloader& loader, UnitRun& run) const;
  void SetActive(Bootloader::IBootloader* pLoader);

  const UnitJob m_job;
  UnitObserver& m_observer;
  std::atomic<bool> m_cancelled{false};
  std::mutex m_activeMutex;
  Bootloader::IBootloader* m_active = nullptr;  // under m_activeMutex
};

}  // namespace Bootload
