// What one unit's run gives back and what it tells as it goes: the record that
// `bootload COMMAND` shows, that `bootload fleet` puts in its table, its JSON
// lines and its results file, and that a store of attempts or a live view of a
// run takes; and the events of the run (UnitRunner.h runs it).
#pragma once

#include "Errors.h"
#include "Operations.h"
#include "VerifyChecks.h"

#include <bootloader/core/SlotRecord.h>
#include <bootloader/interface/Outcome.h>
#include <bootloader/interface/SlotListing.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Bootload {

// The step of a run at which it failed.
enum class FailedStep {
  None,        // it did not fail
  Unfit,       // the unit's image or key is unfit: it failed before its device, without a retry
  Open,        // the device could not be opened
  Usage,       // a value the unit was given was refused (a speed, a time-out, the trace file)
  Version,     // the bootloader version query before the operation
  Table,       // the slot table could not be read
  Guard,       // activate: the slot holds no image (and force was not given)
  Operation,   // the operation itself (info's query, erase, activate, download, update)
  NoSlot,      // verify: the unit reports nothing for the slot
  Mismatch,    // verify: the slot differs from the image
  Unloadable,  // verify: the image does not load as one of this bootloader
  Fault,       // an exception ended it: a device or image-file error, or an unexpected one
  Cancelled,   // a cancel ended it (or came before it started)
};

// The record of one unit's run (every attempt of it).
struct UnitResult {
  // The unit, as the run was given it.
  std::string szId;
  std::string szDevice;
  // For a serial line its USB identity where known (see Ports.h); else the address.
  std::string szIdentity;
  Operation eOperation = Operation::Download;
  std::string szImageName;    // empty for an operation without an image
  std::string szImageSha256;  // of the image's bytes; empty when the file went by its path
  std::optional<std::int32_t> nSlot;
  // What happened.
  std::string szBootloaderVersion;  // read before the operation; empty: no answer, or not read
  Bootloader::Outcome eOutcome = Bootloader::Outcome::Ok;
  FailedStep eStep = FailedStep::None;
  std::string szDetail;  // why, for a person (empty when ok), with the library's last status
  std::int32_t nRetries = 0;
  // The slot's table entry after the operation, as the variant keeps it
  // (IBootloaderCapabilities::SlotTableEntry); none where it keeps no table.
  std::optional<Bootloader::Core::AppStruct> slotAfter;
  // The line speed of the data phase of a transfer; 0: none, or a network.
  std::int32_t nDataPhaseBaud = 0;
  std::chrono::system_clock::time_point start;
  std::chrono::steady_clock::duration duration{};

  [[nodiscard]] bool Ok() const { return eOutcome == Bootloader::Outcome::Ok; }
};

// What the last attempt read from the unit and the words of its failure, for
// a display that shows more than the record.
struct UnitReadings {
  std::string szHostVersion;  // info: the variant's own version
  std::string szUnitVersion;  // info, or the version query first: as the unit sent it
  // The slot table as slots, activate or verify read it, or as read after a
  // download (UnitJob::bTableAfter).
  std::optional<Bootloader::SlotTable> table;
  std::vector<Check> checks;   // verify
  std::string szSlotsAllowed;  // a refused slot: "the unit has slots 0 to 1"
  // The error that stopped the attempt (FailedStep::Open, Usage and Fault,
  // also when a cancel came meanwhile).
  std::optional<StopReason> stop;
};

// One unit's run: the record and what the last attempt read.
struct UnitRun {
  UnitResult result;
  UnitReadings readings;
};

// The events of a unit's run, in their order: Started, then Phase for each
// step, TransferBegins and TransferEnds around a transfer, Status and Progress
// as the library raises them, and Retrying when an attempt failed and another
// follows; the run's end is its UnitRun. They come on the thread that runs the
// unit, but Status (and, on some devices, Progress) also on a device's
// reception thread: an observer serialises what it does with them.
class UnitObserver {
 public:
  UnitObserver() = default;
  UnitObserver(const UnitObserver&) = delete;
  UnitObserver& operator=(const UnitObserver&) = delete;
  virtual ~UnitObserver() = default;

  // Attempt nAttempt (1 first) begins.
  virtual void Started(std::int32_t /*nAttempt*/) {}
  // A step begins: "open", "version" (UnitJob::bVersionFirst), then the
  // operation's name.
  virtual void Phase(std::string_view /*szPhase*/) {}
  // An image's transfer begins (nTotalBytes its size for a display, 0 when
  // unknown) and ends; UnitRunner::Cancel stops it in between.
  //@{
  virtual void TransferBegins(std::int64_t /*nTotalBytes*/) {}
  virtual void TransferEnds() {}
  //@}
  // A status text of the library, as it came (every byte).
  virtual void Status(const std::string& /*szText*/) {}
  // A progress event of the library: a percentage, or bError for a transfer
  // error (nPercent then 0); the data phase reports a percentage per packet.
  virtual void Progress(std::int32_t /*nPercent*/, bool /*bError*/) {}
  // An attempt failed (`failed` says how) and the operation runs again.
  virtual void Retrying(const UnitResult& /*failed*/) {}
};

}  // namespace Bootload
