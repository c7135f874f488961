// One run of `bootload COMMAND`: it checks the options against each other,
// opens the image file and reads the key, hands the unit's operation to the
// runner as a fleet of one (UnitRunner.h) and shows what came back. The
// displays live in their own files by group: the unit's slots
// (SlotCommands.cpp), the transfers (TransferCommands.cpp), the image commands
// (ImageCommands.cpp, CheckCommand.cpp), which talk to no unit.
#pragma once

#include "Bootload.h"
#include "Console.h"
#include "EventSink.h"
#include "InterruptWatcher.h"
#include "Json.h"
#include "Options.h"
#include "UnitRunner.h"

#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/interface/CoreDumpGuard.h>
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageCheck.h>
#include <bootloader/interface/SlotListing.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Bootload {

class Session {
 public:
  Session(const Options& options, const BootloadIo& io, Console& console)
      : m_options(options), m_io(io), m_console(console), m_events(console) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Checks and opens what the command needs, runs it and shows its result;
  // returns the exit status. Throws UsageError, OpenError, ImageRefused, a
  // device error or ImageFileError when the run stops before the unit's run.
  int Run();
  // The JSON object of a run that ended before or outside a command; eReason
  // null: no operation gave one (a usage error).
  void PrintFailureJson(const std::string& szError, std::optional<Bootloader::Outcome> eReason);
  // A run that an error stopped (a refused value, a device that does not
  // open, a device or image error on the way): the error line, the usage line
  // for a usage error and the JSON error object; the exit status.
  int Stopped(const StopReason& stop);

 private:
  // Writes the run's one JSON object (nothing without --json); a later one is
  // dropped, as when a signal's quit and the command's result meet.
  void WriteJson(const JsonObject& json);
  // The JSON object of a run that signal nSignal ends at once (the watcher's
  // thread, just before the exit).
  void PrintQuitJson(int nSignal);
  void Prepare();
  [[nodiscard]] Variant ChooseVariant() const;
  void CheckOptions() const;
  // The link options (--trace, the time-outs, --baud auto).
  void CheckLinkOptions() const;
  [[nodiscard]] std::string ReadKey() const;
  // The device of --serial, --udp or --tcp; none for the simulated unit.
  [[nodiscard]] std::optional<Kestrix::Communication::DeviceAddress> DeviceAddressOf() const;
  // The unit's run as the command line asks for it.
  [[nodiscard]] UnitJob Job() const;
  [[nodiscard]] std::shared_ptr<const JobImage> JobImageOf() const;
  [[nodiscard]] PacketWake Wake() const;

  // Shows the run and gives the exit status.
  int Show(const UnitRun& run);
  // A failed command: the error line (its reason, what failed on which device,
  // for a refused slot the slots there are), then Finish.
  int Fail(const UnitRun& run, Bootloader::Outcome eOutcome, const std::string& szWhat,
           const JsonObject& members, bool bTransfer = false);
  // Prints the JSON object (nothing without --json) and gives the exit status.
  int Finish(Bootloader::Outcome eOutcome, const JsonObject& members, bool bTransfer = false);
  // The device as the command line named it, or "the simulated unit".
  [[nodiscard]] std::string DeviceShown() const;
  // "slot 1 of /dev/ttyUSB0".
  [[nodiscard]] std::string SlotShown() const {
    return "slot " + std::to_string(m_slot) + " of " + DeviceShown();
  }
  // "the slot table of /dev/ttyUSB0 could not be read".
  [[nodiscard]] std::string SlotTableUnread() const {
    return "the slot table of " + DeviceShown() + " could not be read";
  }
  std::ostream& Out() { return m_io.out; }
  [[nodiscard]] bool Human() const { return !m_options.bJson; }
  void ShowSlots(const Bootloader::SlotTable& table, JsonObject& json);

  // The displays of the unit's operations.
  int ShowInfo(const UnitRun& run);
  int ShowSlotTable(const UnitRun& run);
  int ShowErase(const UnitRun& run);
  int ShowActivate(const UnitRun& run);
  int ShowDownload(const UnitRun& run);
  int ShowUpdate(const UnitRun& run);
  int ShowVerify(const UnitRun& run);
  // "baud": the speed that --baud auto took, for a transfer's JSON.
  void AddBaudReport(const UnitRun& run, JsonObject& json) const;
  [[nodiscard]] std::int64_t TransferBytes() const;

  // The image commands.
  int FileVersion();
  int CheckFile();
  // The format and base of the command line; UsageError for a bad value.
  [[nodiscard]] Bootloader::ImageCheckOptions ImageOptions() const;
  // The protocol whose loader the chosen variant sends with.
  [[nodiscard]] Bootloader::CheckProtocol Protocol() const;
  // Throws ImageRefused, with the check's reason, for a file unfit to send.
  void PreflightCheck();
  // The file goes to the variant's path operation: an S-record file (whose
  // path operations keep their own reports), or one that does not load at all.
  [[nodiscard]] bool SendsByPath() const;

  const Options& m_options;
  const BootloadIo& m_io;
  Console& m_console;
  EventSink m_events;
  const OperationSpec* m_spec = nullptr;
  Variant m_variant = Variant::Simulation;
  std::int32_t m_slot = 0;
  // While the update access text is held: no core dump, and the text wiped
  // (in the destructor at the latest).
  std::optional<Bootloader::CoreDumpGuard> m_noCoreDumps;
  std::string m_key;
  // The trace on standard error goes through the console.
  std::unique_ptr<Kestrix::Communication::ITraceSink> m_consoleTrace;
  // The image file of the command, read once in its format; kept only for
  // the formats that do not go by path.
  Bootloader::FirmwareImage m_image;
  Bootloader::ImageFormat m_format = Bootloader::ImageFormat::Auto;
  // The sizes the pre-flight check found for the progress display (none with
  // --force): the packet image's length and the text unit's byte count.
  std::optional<std::int64_t> m_checkedPacketBytes;
  std::optional<std::int64_t> m_checkedBaseBytes;
  InterruptWatcher* m_watcher = nullptr;
  std::mutex m_jsonMutex;
  bool m_jsonWritten = false;
};

}  // namespace Bootload
