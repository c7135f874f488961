// One run of the bootload tool: it checks the options against each other,
// opens the image file, the key and the device, builds the bootloader variant,
// runs the command and prints its result. The commands live in their own
// files by group: the unit's slots (SlotCommands.cpp), the transfers
// (TransferCommands.cpp), the image checks (ImageCommands.cpp).
#pragma once

#include "Bootload.h"
#include "Console.h"
#include "EventSink.h"
#include "InterruptWatcher.h"
#include "Json.h"
#include "Options.h"

#include <bootloader/comms/ICommunicationDevice.h>
#include <bootloader/comms/TracingDevice.h>
#include <bootloader/interface/CoreDumpGuard.h>
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/IBootloader.h>
#include <bootloader/interface/ImageCheck.h>
#include <bootloader/interface/ImageFacts.h>
#include <bootloader/interface/ScaledClock.h>
#include <bootloader/interface/SlotListing.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Bootload {

using Bootloader::SlotRow;
using Bootloader::SlotTable;

// One field that `verify` compares.
struct Check {
  std::string szField;
  std::string szFileJson;
  std::string szUnitJson;
  std::string szFileShown;
  std::string szUnitShown;
  bool bMatch = false;
};

// A CRC as 0xHHHH, or as a number outside 16 bits.
std::string CrcText(std::int64_t nCrc);

// An image as the variants' loaders read it: the packet variant's facts, or
// the base reader's (text and simulated units); the one not needed may be empty.
struct ImageFactsOf {
  std::optional<Bootloader::PacketImageFacts> packet;
  std::optional<Bootloader::BaseImageFacts> base;
};
// What the slot should hold after a download of the image, as this variant's
// unit records it; fields it does not record are left out; empty when the
// variant's facts are missing (the file does not load).
std::vector<Check> ExpectedChecks(Variant eVariant, const ImageFactsOf& facts, const SlotRow& row);

class Session {
 public:
  Session(const Options& options, const BootloadIo& io, Console& console)
      : m_options(options), m_io(io), m_console(console), m_sink(console) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Opens what the command needs and runs it; returns the exit status. Throws
  // UsageError, OpenError, a device error or ImageFileError when the run stops
  // before or outside an operation.
  int Run();
  // The JSON object of a run that ended before or outside a command; eReason
  // null: no operation gave one (a usage error).
  void PrintFailureJson(const std::string& szError, std::optional<Bootloader::Outcome> eReason);

 private:
  // Writes the run's one JSON object (nothing without --json); a later one is
  // dropped, as when a signal's quit and the command's result meet.
  void WriteJson(const JsonObject& json);
  // The JSON object of a run that signal nSignal ends at once (the watcher's
  // thread, just before the exit).
  void PrintQuitJson(int nSignal);
  void Prepare();
  void ApplyTestAccessText();
  [[nodiscard]] Variant ChooseVariant() const;
  void CheckOptions() const;
  [[nodiscard]] std::unique_ptr<Kestrix::Communication::ICommunicationDevice> OpenDevice() const;
  std::unique_ptr<Bootloader::IBootloader> MakeBootloader();
  [[nodiscard]] std::string ReadKey() const;
  void ApplyBaud();
  // The link options (--trace, the time-outs, --baud auto).
  void CheckLinkOptions() const;
  void StartTrace();
  void ApplyTimeOuts();
  // "baud": the speed that --baud auto took, for a transfer's JSON.
  void AddBaudReport(JsonObject& json) const;

  // The reason of an operation's result: Ok, or why the variant says it failed.
  [[nodiscard]] Bootloader::Outcome Reason(bool bResult) const;
  // A failed command: the error line (its reason, what failed on which device,
  // for a refused slot the slots there are), then Finish.
  int Fail(Bootloader::Outcome eOutcome, const std::string& szWhat, const JsonObject& members,
           bool bTransfer = false);
  // The device as the command line named it, or "the simulated unit".
  [[nodiscard]] std::string DeviceShown() const;
  // "slot 1 of /dev/ttyUSB0".
  [[nodiscard]] std::string SlotShown() const {
    return "slot " + std::to_string(m_nSlot) + " of " + DeviceShown();
  }
  // "the slot table of /dev/ttyUSB0 could not be read".
  [[nodiscard]] std::string SlotTableUnread() const {
    return "the slot table of " + DeviceShown() + " could not be read";
  }
  // Prints the JSON object (nothing without --json) and gives the exit status.
  int Finish(Bootloader::Outcome eOutcome, const JsonObject& members, bool bTransfer = false);
  std::ostream& Out() { return m_io.out; }
  [[nodiscard]] bool Human() const { return !m_options.bJson; }
  SlotTable ReadSlots();
  void ShowSlots(const SlotTable& table, JsonObject& json);

  // The commands.
  int Info();
  int Slots();
  int Erase();
  int Activate();
  int Download();
  [[nodiscard]] std::int64_t TransferBytes() const;
  int UpdateBootloader();
  int Verify();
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
  EventSink m_sink;
  Variant m_variant = Variant::Simulation;
  std::int32_t m_nSlot = 0;
  // While the update access text is held: no core dump, and the text wiped
  // (in the destructor at the latest).
  std::optional<Bootloader::CoreDumpGuard> m_noCoreDumps;
  std::string m_szKey;
  std::unique_ptr<Bootloader::ScaledClock> m_pClock;
  // With --trace: the trace's sink and the device the trace wraps; m_pDevice
  // is then the TracingDevice.
  std::unique_ptr<std::ofstream> m_pTraceFile;
  std::unique_ptr<Kestrix::Communication::ITraceSink> m_pTraceSink;
  std::unique_ptr<Kestrix::Communication::ICommunicationDevice> m_pTracedDevice;
  std::unique_ptr<Kestrix::Communication::ICommunicationDevice> m_pDevice;
  std::unique_ptr<Bootloader::IBootloader> m_pBootloader;
  // The image file of the command, read once in its format; kept only for
  // the formats that do not go by path.
  Bootloader::FirmwareImage m_image;
  Bootloader::ImageFormat m_eFormat = Bootloader::ImageFormat::Auto;
  // The sizes the pre-flight check found for the progress display (none with
  // --force): the packet image's length and the text unit's byte count.
  std::optional<std::int64_t> m_nCheckedPacketBytes;
  std::optional<std::int64_t> m_nCheckedBaseBytes;
  InterruptWatcher* m_pWatcher = nullptr;
  std::mutex m_jsonMutex;
  bool m_bJsonWritten = false;
};

}  // namespace Bootload
