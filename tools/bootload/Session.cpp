/*
 * Carries one command from its parsed options to the exit status. Run settles m_spec and starts
 * the interrupt watcher, Prepare checks the options and loads what the command needs, and Job
 * packs this into a UnitJob for the UnitRunner. Show then passes the readings to the function of
 * the operation, and the results end in Finish or Stopped. The commands check and file-version
 * return before a runner exists. Later steps rely on members set by earlier ones, so the order in
 * Run and Prepare matters, and all JSON goes through WriteJson, which lets one object out.
 */
#include "Session.h"

#include "ExitCodes.h"
#include "KeyFile.h"
#include "Messages.h"
#include "os/ToolOs.h"

#include <bootloader/core/SecureWipe.h>
#include <bootloader/interface/ImageFacts.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace Bootload {

namespace {

namespace KC = Kestrix::Communication;
using Bootloader::Outcome;
using Bootloader::SlotRow;
using Bootloader::SlotTable;

void RequireReadableFile(const std::string& szPath) {
  // Looked at before it is opened: opening a FIFO blocks until a writer comes.
  std::error_code ec;
  // status() follows links, so a link to a regular file passes. A file that does not exist passes
  // both tests below too and fails at the open, where errno gives the reason.
  const auto status = std::filesystem::status(szPath, ec);
  if (std::filesystem::is_directory(status)) {
    throw OpenError("cannot open image file '" + szPath + "': it is a directory",
                    Outcome::ImageInvalid);
  }
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw OpenError("cannot open image file '" + szPath + "': it is not a regular file",
                    Outcome::ImageInvalid);
  }
  // Opened only to prove that it can be read; the stream closes again at the end of the function
  // and the loaders open the file themselves.
  std::ifstream file(szPath, std::ios::binary);
  if (!file) {
    throw OpenError("cannot open image file '" + szPath + "': " + std::strerror(errno),
                    Outcome::ImageInvalid);
  }
}

// The trace on standard error goes through the console, so that its lines and
// the progress bar do not cut into each other.
class ConsoleTraceSink : public KC::ITraceSink {
 public:
  explicit ConsoleTraceSink(Console& console) : m_console(console) {}
  void TraceLine(std::string_view szLine) override { m_console.TraceLine(std::string(szLine)); }

 private:
  Console& m_console;
};

}  // namespace

// Covers the ways out of Run by an exception, which skip the wipe that follows the runner.
Session::~Session() { Bootloader::Core::SecureWipe(m_key); }

int Session::Run() {
  m_spec = &SpecOf(m_options.eOperation);
  // Watching first: a Ctrl-C while a file or device is being opened (which
  // may block) ends the tool at once.
  InterruptWatcher watcher(m_io.nInterruptFd, m_console,
                           [this](int nSignal) { PrintQuitJson(nSignal); });
  // Points at a local object, so it is valid only while Run is active. Finish uses it for the exit
  // status of a cancel and therefore must be reached from within Run.
  m_watcher = &watcher;
  Prepare();
  if (m_spec->eOperation == Operation::Check) return CheckFile();
  if (m_spec->eOperation == Operation::FileVersion) return FileVersion();
  // The job holds plain pointers to m_key and to the trace sink of this session; neither may be
  // changed or released before runner.Run() has returned.
  UnitRunner runner(Job(), m_events);
  m_events.WatchTransfers(watcher, [&runner] { runner.Cancel(); });
  const UnitRun run = runner.Run();
  // The runner is done with the key at this point. The core dump guard is released only after the
  // wipe, so that it covers the whole time the key is in memory.
  Bootloader::Core::SecureWipe(m_key);
  m_noCoreDumps.reset();
  return Show(run);
}

// Carries the status texts gathered so far, so a script can see how far the run got. Without
// --json WriteJson drops the object.
void Session::PrintFailureJson(const std::string& szError, std::optional<Outcome> eReason) {
  JsonObject json;
  json.Bool("ok", false).Append(ErrorMembers(eReason, szError)).Strings("status", m_events.Texts());
  WriteJson(json);
}

void Session::PrintQuitJson(int nSignal) {
  PrintFailureJson(nSignal == SIGTERM ? "terminated" : "interrupted", Outcome::Cancelled);
}

// The watcher's quit callback and the normal end of a run can both arrive here. The lock and the
// flag let the first one write and drop the other, so stdout holds one JSON object at most.
void Session::WriteJson(const JsonObject& json) {
  if (!m_options.bJson) return;
  std::lock_guard<std::mutex> lock(m_jsonMutex);
  if (m_jsonWritten) return;
  m_jsonWritten = true;
  m_io.out << json.Text() << std::endl;
}

void Session::Prepare() {
  // The variant comes first, because CheckOptions judges the options against it.
  m_variant = ChooseVariant();
  CheckOptions();
  if (m_spec->bSlot) m_slot = ParseSlot(m_options.szSlot);
  // check reports a file it cannot read as unfit, by its own reading.
  if (m_spec->eOperation == Operation::Check) return;
  // Gives a plain message for a path that cannot be read before any loader sees it.
  if (!m_options.szFile.empty()) RequireReadableFile(m_options.szFile);
  // Before the key is asked for and the device opened: an unfit file stops here.
  const bool bSends = m_spec->bTransfer || m_spec->eOperation == Operation::Verify;
  // Verify sends nothing but counts as sending here, because it compares the slot with what a
  // download of the file would send. --force skips only this check; the file is still loaded
  // below.
  if (bSends && !m_options.bForce) PreflightCheck();
  if (!m_options.szFile.empty()) {
    const Bootloader::ImageCheckOptions options = ImageOptions();
    m_format = Bootloader::ImageFileFormat(m_options.szFile, options.eFormat);
    // An S-record file goes by its path, which loads it itself.
    if (!SendsByPath()) m_image = Bootloader::FirmwareImage::Load(m_options.szFile, options);
  }
  // The key comes after the file checks, so nobody types it for a file that is then refused. The
  // guard has to be in place before the key is read.
  if (m_spec->eOperation == Operation::UpdateBootloader) {
    m_noCoreDumps.emplace();
    m_key = ReadKey();
  }
  // Owned by the session because the job only gets a plain pointer to it. For a trace to a file it
  // stays null.
  if (m_options.szTrace && *m_options.szTrace == "-") {
    m_consoleTrace = std::make_unique<ConsoleTraceSink>(m_console);
  }
}

// Decides between the simulated unit and a device, and refuses a choice that is not clear. Needs
// m_spec, since a command that talks to no unit may go without a device.
Variant Session::ChooseVariant() const {
  const Options& o = m_options;
  // Tested first: an option with an empty value would look like one that was not given in the list
  // below.
  if (!o.szEmptyDevice.empty()) throw UsageError(o.szEmptyDevice + " needs a value");
  std::vector<std::string> given;
  // Since --sim-instant and --sim-speed name the simulated unit as well, "--sim-speed 4 --udp
  // HOST:PORT" counts as two devices and is refused.
  for (const auto& [bGiven, szName] :
       {std::pair{!o.szSerial.empty(), "--serial"}, std::pair{!o.szUdp.empty(), "--udp"},
        std::pair{!o.szTcp.empty(), "--tcp"}, std::pair{o.NamesSim(), "--sim"}}) {
    if (bGiven) given.emplace_back(szName);
  }
  if (given.size() > 1) {
    throw UsageError("give one device, not " + given[0] + " and " + given[1] + ": one of " +
                     kDeviceChoice);
  }
  // Returns before the protocol text is looked at, as the simulated unit takes no --protocol, not
  // even the default one spelled out.
  if (o.NamesSim()) {
    if (o.bProtocolGiven) throw UsageError("--protocol is for a device, not for --sim");
    return Variant::Simulation;
  }
  if (o.szProtocol != "packet" && o.szProtocol != "text") {
    throw UsageError("--protocol '" + o.szProtocol + "' is neither packet nor text");
  }
  const Variant protocol = o.szProtocol == "text" ? Variant::Text : Variant::Packet;
  // file-version and check read the file with the chosen variant's loader and
  // need no device.
  if (!m_spec->bUnit) return protocol;
  // Never the simulated unit by default: a script that lost its device option
  // must not report a download that went nowhere.
  if (given.empty()) {
    throw UsageError(std::string(m_spec->szName) + " talks to a unit: give one of " +
                     kDeviceChoice);
  }
  return protocol;
}

void Session::CheckOptions() const {
  const Options& o = m_options;
  // Holds for the text protocol and for the simulated unit alike. Refusing these options is better
  // than ignoring them, since the user would believe they took effect.
  if (m_variant != Variant::Packet) {
    // --force of activate is the packet protocol's; that of the transfers is the tool's.
    const bool bActivateForce = o.bForce && m_spec->eOperation == Operation::Activate;
    for (const auto& [bGiven, szName] :
         {std::pair{o.bBreakMSGiven, "--break-ms"}, std::pair{o.bNoBreak, "--no-break"},
          std::pair{o.bUnlock, "--unlock"}, std::pair{o.bBrenvik, "--brenvik"},
          std::pair{bActivateForce, "--force"}}) {
      if (bGiven) throw UsageError(std::string(szName) + " is for the packet protocol only");
    }
  }
  // file-version is exempt because it reads a file and uses no line.
  if (o.bBrenvik && o.szSerial.empty() && m_spec->eOperation != Operation::FileVersion) {
    throw UsageError("--brenvik needs a serial line (--serial)");
  }
  // Checked even if the option was not given; the default of 300 has to lie within the limit as
  // well.
  if (o.nBreakMS < 0 || o.nBreakMS > kMaxBreakMS) {
    throw UsageError("--break-ms must be 0 to " + std::to_string(kMaxBreakMS) + " ms");
  }
  // Written as "not above 0" so that NaN is refused too; a test for "0 or less" would let it
  // through.
  if (o.dSimSpeed && !(*o.dSimSpeed > 0.0)) throw UsageError("--sim-speed must be above 0");
  if (o.bFormatGiven && o.szFile.empty()) {
    throw UsageError("--format and --base are for the commands that take an image file");
  }
  (void)ImageOptions();
  if (o.szKeyFile && m_spec->eOperation != Operation::UpdateBootloader) {
    throw UsageError("--key-file is for update-bootloader only");
  }
  // Runs before the trace path is compared below, so an empty --trace has been refused by then.
  CheckLinkOptions();
  // A single "-" means standard error and not a file, so there is nothing it could overwrite. The
  // inputs that were not given are passed as empty paths, which the check skips.
  if (o.szTrace && *o.szTrace != "-") {
    RefuseOutputOverInput(
        "--trace", *o.szTrace,
        {{"the image file", o.szFile}, {"the key file", o.szKeyFile.value_or("")}});
  }
}

void Session::CheckLinkOptions() const {
  const Options& o = m_options;
  // False for the simulated unit and for file-version: neither has a line whose bytes could be
  // traced or whose answers could time out.
  const bool bDevice =
      m_variant != Variant::Simulation && m_spec->eOperation != Operation::FileVersion;
  if (o.szTrace && !bDevice) throw UsageError("--trace needs a device (--serial, --udp or --tcp)");
  if (o.szTrace && o.szTrace->empty()) throw UsageError("--trace needs a file name, or -");
  if (o.HasTimeOuts() && !bDevice) {
    throw UsageError("the time-out options need a device (--serial, --udp or --tcp)");
  }
  // Both conditions are needed: a packet unit on UDP or TCP has no line speed to negotiate.
  if (o.bBaudAuto && (m_variant != Variant::Packet || o.szSerial.empty())) {
    throw UsageError("--baud auto is for the packet protocol on a serial line (--serial)");
  }
}

std::optional<KC::DeviceAddress> Session::DeviceAddressOf() const {
  const Options& o = m_options;
  KC::DeviceAddress address;
  // For a serial path eKind keeps its default; only the network kinds set it.
  if (!o.szSerial.empty()) {
    address.szPath = o.szSerial;
  } else if (!o.szUdp.empty() || !o.szTcp.empty()) {
    const bool bUdp = !o.szUdp.empty();
    address.eKind = bUdp ? KC::DeviceKind::Udp : KC::DeviceKind::Tcp;
    // A malformed HOST:PORT is noticed here, while the job is built: after Prepare, but before the
    // runner starts. The UsageError names the option that was used.
    auto [szHost, nPort] = SplitHostPort(bUdp ? o.szUdp : o.szTcp, bUdp ? "--udp" : "--tcp");
    address.remote = {std::move(szHost), nPort};
  } else {
    // No address means the simulated unit; ChooseVariant has already refused a unit command
    // without any device.
    return std::nullopt;
  }
  return address;
}

// Relies on ChooseVariant having left exactly one device, which is why an empty szUdp can be read
// as TCP. "--udp host:4000" is shown as "udp:host:4000".
std::string Session::DeviceShown() const {
  const Options& o = m_options;
  if (m_variant == Variant::Simulation) return "the simulated unit";
  if (!o.szSerial.empty()) return o.szSerial;
  return (o.szUdp.empty() ? "tcp:" + o.szTcp : "udp:" + o.szUdp);
}

// Only the BREAK is inverted: it is on unless --no-break was given, while the others are off
// unless asked for.
PacketWake Session::Wake() const {
  const Options& o = m_options;
  return {
      .bBreak = !o.bNoBreak, .bUnlock = o.bUnlock, .bBrenvik = o.bBrenvik, .nBreakMS = o.nBreakMS};
}

std::shared_ptr<const JobImage> Session::JobImageOf() const {
  auto pImage = std::make_shared<JobImage>();
  pImage->szPath = m_options.szFile;
  pImage->szName = m_options.szFile;
  // When this is true Prepare has loaded nothing and the image below is still the default one, so
  // a reader has to look at bByPath before using the image.
  pImage->bByPath = SendsByPath();
  pImage->image = m_image;
  // The size is worked out only for transfers; other file commands leave the field at its default.
  if (m_spec->bTransfer) pImage->nTransferBytes = TransferBytes();
  if (m_spec->eOperation == Operation::Verify) {
    // The facts come from the library's own loaders (through the image's views
    // for a file that is not sent by its path): what a download of the file
    // sends is what the slot is checked against.
    if (m_variant == Variant::Packet) {
      pImage->facts.packet = pImage->bByPath ? Bootloader::ReadPacketImageFacts(m_options.szFile)
                                             : m_image.PacketFacts();
    } else {
      pImage->facts.base =
          pImage->bByPath ? Bootloader::ReadBaseImageFacts(m_options.szFile) : m_image.BaseFacts();
    }
  }
  return pImage;
}

UnitJob Session::Job() const {
  const Options& o = m_options;
  UnitJob job;
  job.szDevice = DeviceShown();
  job.szIdentity = job.szDevice;
  job.eOperation = m_spec->eOperation;
  job.eVariant = m_variant;
  job.device = DeviceAddressOf();
  job.wake = Wake();
  if (m_variant == Variant::Simulation && (o.bSimInstant || o.dSimSpeed)) {
    // --sim-instant wins when both are given. The 0.0 can only come from it, as CheckOptions
    // refuses a --sim-speed of 0; "--sim-speed 10" passes 10. Without either the job keeps its own
    // default.
    job.dSimSpeed = o.bSimInstant ? 0.0 : *o.dSimSpeed;
  }
  job.nSlot = m_slot;
  if (m_spec->bFile) job.pImage = JobImageOf();
  // Lends the key instead of copying it, so that the wipe in Run and in the destructor reaches the
  // string the job used.
  if (m_spec->eOperation == Operation::UpdateBootloader) job.pKey = &m_key;
  // The speed is the transfers'; the other commands take it without using it.
  if (m_spec->bTransfer) {
    job.nBaud = o.nBaud;
    job.bBaudAuto = o.bBaudAuto;
  }
  // Unset time-outs are passed on as empty optionals, so the receiver can tell them from given
  // ones.
  job.timeOuts = {.dScale = o.dTimeOutScale,
                  .nAnswerMS = o.nTimeOutAnswerMS,
                  .nInitMS = o.nTimeOutInitMS,
                  .nEraseMS = o.nTimeOutEraseMS,
                  .nVersionMS = o.nTimeOutVersionMS};
  // szFile is "-" when the sink is set; for a real file the sink is null and the path counts.
  if (o.szTrace) job.trace = TraceTarget{.pSink = m_consoleTrace.get(), .szFile = *o.szTrace};
  // --force of the transfers is the tool's (no pre-flight check), of activate the unit's.
  job.bForce = o.bForce && m_spec->eOperation == Operation::Activate;
  job.bTableAfter = m_spec->eOperation == Operation::Download;
  job.szSettingPrefix = "--";
  job.szTestAccessText = m_io.szTestAccessText;
  return job;
}

std::string Session::ReadKey() const {
  std::string szKey;
  if (m_options.szKeyFile) {
    const KeyFileText text = ReadKeyFile(*m_options.szKeyFile);
    // A file that cannot be opened and a file without a key are told apart: the first carries the
    // system's reason, the second falls through to the empty check at the end.
    if (!text.bOpened) {
      throw OpenError(
          "cannot open key file '" + *m_options.szKeyFile + "': " + std::strerror(text.nOsError),
          Outcome::AccessDenied);
    }
    szKey = text.szKey;
  } else {
    // The prompt goes to the error stream, so that stdout holds only the result, which matters
    // with --json.
    if (m_io.bInIsTerminal) m_io.err << "update access text: " << std::flush;
    // Echo is off for as long as this object lives, so it has to be created before the line is
    // read. The -1 means there is no terminal to change, as with piped input.
    const Os::EchoOff echoOff(m_io.bInIsTerminal ? m_io.nInFd : -1);
    szKey = ReadKeyLine(m_io.in);
    // The Enter that ended the input was not echoed either, so the line break is written by hand.
    if (echoOff.Active()) m_io.err << '\n';
  }
  if (szKey.empty()) {
    throw UsageError(m_options.szKeyFile
                         ? "the key file '" + *m_options.szKeyFile + "' holds no key"
                         : std::string("no update access text: give --key-file PATH or pipe "
                                       "it on standard input"));
  }
  return szKey;
}

int Session::Show(const UnitRun& run) {
  // A stop means the run ended early with its own reason and exit status, so the readings of the
  // operation are not looked at.
  if (run.readings.stop) return Stopped(*run.readings.stop);
  switch (m_spec->eOperation) {
    case Operation::Info:
      return ShowInfo(run);
    case Operation::Slots:
      return ShowSlotTable(run);
    case Operation::Erase:
      return ShowErase(run);
    case Operation::Activate:
      return ShowActivate(run);
    case Operation::Download:
      return ShowDownload(run);
    case Operation::Verify:
      return ShowVerify(run);
    case Operation::UpdateBootloader:
      return ShowUpdate(run);
    // Run has returned for these two before a runner was made; they are listed so that the switch
    // names every operation, and a compiler can point out one that is added without a case.
    case Operation::FileVersion:
    case Operation::Check:
      break;
  }
  return kExitFailed;
}

int Session::Stopped(const StopReason& stop) {
  m_console.Error(stop.szText, stop.eReason);
  // The usage line helps only when the command line was at fault, not when the unit or the
  // connection failed.
  if (stop.bUsage) m_io.err << kUsage << std::endl;
  PrintFailureJson(stop.szText, stop.eReason);
  return ExitStatusOf(stop);
}

int Session::Fail(const UnitRun& run, Outcome eOutcome, const std::string& szWhat,
                  const JsonObject& members, bool bTransfer) {
  std::string szText = szWhat;
  // A refused slot gets the list of allowed slots, as collected during the run, since the outcome
  // alone does not tell which one to use instead.
  if (eOutcome == Outcome::SlotRefused) szText += " (" + run.readings.szSlotsAllowed + ")";
  m_console.Error(szText, eOutcome);
  return Finish(eOutcome, members, bTransfer);
}

// Common end of the operations. The outcome alone decides "ok", the reason text and the exit
// status, so these cannot contradict each other; `members` adds what is special to the operation.
int Session::Finish(Outcome eOutcome, const JsonObject& members, bool bTransfer) {
  const bool bOk = eOutcome == Outcome::Ok;
  if (m_options.bJson) {
    JsonObject json;
    json.Bool("ok", bOk)
        .String("reason", ReasonText(eOutcome))
        .Append(members)
        .Strings("status", m_events.Texts());
    if (bTransfer) json.Numbers("progress", m_events.Percents());
    WriteJson(json);
  }
  // A cancel's status is the signal's that asked for it.
  if (eOutcome == Outcome::Cancelled) return m_watcher->CancelExit();
  return ExitCodeFor(eOutcome);
}

// Fills `json` in either mode and prints the table only for a human reader. The caller still has
// to send `json` through Finish.
void Session::ShowSlots(const SlotTable& table, JsonObject& json) {
  std::string szRows = "[";
  for (const SlotRow& row : table.rows) {
    JsonObject entry;
    entry.Number("slot", row.nSlot)
        .OptionalString("name", row.szName)
        .OptionalNumber("length", row.nLength)
        .OptionalNumber("crc", row.nCrc);
    // More than the opening bracket means a row came before, so it needs a comma.
    if (szRows.size() > 1) szRows += ",";
    szRows += entry.Text();
  }
  szRows += "]";
  json.Number("active", table.nActive).Raw("slots", szRows);
  if (!Human()) return;
  // A usual row takes 29 characters: columns of 4, 3, 8 and 6 with two spaces after each. The name
  // has no fixed length and is therefore written apart from this buffer.
  char sz[64];
  Out() << "slot  run  length    crc     name\n";
  for (const SlotRow& row : table.rows) {
    // The strings made by to_string and CrcText live until the end of this call, so their c_str()
    // may be passed here but not stored in a variable first.
    std::snprintf(sz, sizeof sz, "%-4d  %-3s  %-8s  %-6s  ", row.nSlot,
                  row.nSlot == table.nActive ? "*" : "",
                  row.nLength ? std::to_string(*row.nLength).c_str() : "-",
                  row.nCrc ? CrcText(*row.nCrc).c_str() : "-");
    Out() << sz << (row.szName ? DisplayName(*row.szName) : std::string("-")) << '\n';
  }
  // A negative active number matches no row, so no line above has a star; this says so in words.
  if (table.nActive < 0) Out() << "no slot runs\n";
  Out().flush();
}

}  // namespace Bootload
