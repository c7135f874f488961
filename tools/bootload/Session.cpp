#include "Session.h"

#include "Devices.h"
#include "ExitCodes.h"
#include "Messages.h"
#include "os/ToolOs.h"

#include <bootloader/Bootloader.h>
#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>
#include <bootloader/simulation/SimulationBootloader.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <tuple>

namespace Bootload {

namespace {

namespace KC = Kestrix::Communication;
using Bootloader::IBootloader;
using Bootloader::Outcome;

void RequireReadableFile(const std::string& szPath) {
  // Looked at before it is opened: opening a FIFO blocks until a writer comes.
  std::error_code ec;
  const auto status = std::filesystem::status(szPath, ec);
  if (std::filesystem::is_directory(status)) {
    throw OpenError("cannot open image file '" + szPath + "': it is a directory",
                    Outcome::ImageInvalid);
  }
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw OpenError("cannot open image file '" + szPath + "': it is not a regular file",
                    Outcome::ImageInvalid);
  }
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

std::string CrcText(std::int64_t nCrc) {
  char sz[16];
  if (nCrc >= 0 && nCrc <= 0xFFFF) {
    std::snprintf(sz, sizeof sz, "0x%04llX", static_cast<unsigned long long>(nCrc));
  } else {
    std::snprintf(sz, sizeof sz, "%lld", static_cast<long long>(nCrc));
  }
  return sz;
}

Session::~Session() {
  Bootloader::Core::SecureWipe(m_szKey);
  if (m_pBootloader) {
    m_pBootloader->UnSubscribeForStatus(KC::ReceiveData(&m_sink, &EventSink::OnStatus));
    m_pBootloader->UnSubscribeForProgress(KC::ReceiveData(&m_sink, &EventSink::OnProgress));
  }
  // The bootloader goes first: its release may still use the device.
  m_pBootloader.reset();
  m_pDevice.reset();
  m_pTracedDevice.reset();
}

int Session::Run() {
  // Watching first: a Ctrl-C while a file or device is being opened (which
  // may block) ends the tool at once.
  InterruptWatcher watcher(m_io.nInterruptFd, m_console,
                           [this](int nSignal) { PrintQuitJson(nSignal); });
  m_pWatcher = &watcher;
  Prepare();
  const std::string& c = m_options.szCommand;
  if (c == "info") return Info();
  if (c == "slots") return Slots();
  if (c == "erase") return Erase();
  if (c == "activate") return Activate();
  if (c == "download") return Download();
  if (c == "verify") return Verify();
  if (c == "file-version") return FileVersion();
  if (c == "check") return CheckFile();
  return UpdateBootloader();
}

void Session::PrintFailureJson(const std::string& szError, std::optional<Outcome> eReason) {
  JsonObject json;
  json.Bool("ok", false)
      .OptionalString("reason", eReason ? std::optional(ReasonText(*eReason)) : std::nullopt)
      .String("error", szError)
      .Strings("status", m_sink.Status());
  WriteJson(json);
}

void Session::PrintQuitJson(int nSignal) {
  JsonObject json;
  json.Bool("ok", false)
      .String("reason", ReasonText(Outcome::Cancelled))
      .String("error", nSignal == SIGTERM ? "terminated" : "interrupted")
      .Strings("status", m_sink.Status());
  WriteJson(json);
}

void Session::WriteJson(const JsonObject& json) {
  if (!m_options.bJson) return;
  std::lock_guard<std::mutex> lock(m_jsonMutex);
  if (m_bJsonWritten) return;
  m_bJsonWritten = true;
  m_io.out << json.Text() << std::endl;
}

void Session::Prepare() {
  m_variant = ChooseVariant();
  CheckOptions();
  const std::string& c = m_options.szCommand;
  if (c == "erase" || c == "activate" || c == "download" || c == "verify") {
    m_nSlot = ParseSlot(m_options.szSlot);
  }
  // check reports a file it cannot read as unfit, by its own reading.
  if (c == "check") return;
  if (!m_options.szFile.empty()) RequireReadableFile(m_options.szFile);
  // Before the key is asked for and the device opened: an unfit file stops here.
  if ((c == "download" || c == "update-bootloader" || c == "verify") && !m_options.bForce) {
    PreflightCheck();
  }
  if (!m_options.szFile.empty()) {
    const Bootloader::ImageCheckOptions options = ImageOptions();
    m_eFormat = Bootloader::ImageFileFormat(m_options.szFile, options.eFormat);
    // An S-record file goes by its path, which loads it itself.
    if (!SendsByPath()) m_image = Bootloader::FirmwareImage::Load(m_options.szFile, options);
  }
  if (c == "update-bootloader") {
    m_noCoreDumps.emplace();
    m_szKey = ReadKey();
  }
  if (c != "file-version") m_pDevice = OpenDevice();
  if (m_options.szTrace) StartTrace();
  m_pBootloader = MakeBootloader();
  ApplyTimeOuts();
  if (!m_io.szTestAccessText.empty()) ApplyTestAccessText();
  m_pBootloader->SubscribeForStatus(KC::ReceiveData(&m_sink, &EventSink::OnStatus));
  m_pBootloader->SubscribeForProgress(KC::ReceiveData(&m_sink, &EventSink::OnProgress));
}

void Session::ApplyTestAccessText() {
  bool bSet = false;
  if (auto* pPacket = dynamic_cast<Bootloader::CQVDBootLoader*>(m_pBootloader.get())) {
    bSet = pPacket->Settings().SetUpdateAccessText(m_io.szTestAccessText);
  } else if (auto* pText = dynamic_cast<Bootloader::LegacyBootloader*>(m_pBootloader.get())) {
    bSet = pText->Settings().SetUpdateAccessText(m_io.szTestAccessText);
  }
  if (!bSet) throw std::invalid_argument("the test access text was not taken");
}

Variant Session::ChooseVariant() const {
  const Options& o = m_options;
  if (!o.szEmptyDevice.empty()) throw UsageError(o.szEmptyDevice + " needs a value");
  std::vector<std::string> given;
  for (const auto& [bGiven, szName] :
       {std::pair{!o.szSerial.empty(), "--serial"}, std::pair{!o.szUdp.empty(), "--udp"},
        std::pair{!o.szTcp.empty(), "--tcp"}, std::pair{o.NamesSim(), "--sim"}}) {
    if (bGiven) given.emplace_back(szName);
  }
  if (given.size() > 1) {
    throw UsageError("give one device, not " + given[0] + " and " + given[1] + ": one of " +
                     kszDeviceChoice);
  }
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
  if (o.szCommand == "file-version" || o.szCommand == "check") return protocol;
  // Never the simulated unit by default: a script that lost its device option
  // must not report a download that went nowhere.
  if (given.empty()) {
    throw UsageError(o.szCommand + " talks to a unit: give one of " + kszDeviceChoice);
  }
  return protocol;
}

void Session::CheckOptions() const {
  const Options& o = m_options;
  if (m_variant != Variant::Packet) {
    // --force of activate is the packet protocol's; that of the transfers is the tool's.
    const bool bActivateForce = o.bForce && o.szCommand == "activate";
    for (const auto& [bGiven, szName] :
         {std::pair{o.bBreakMSGiven, "--break-ms"}, std::pair{o.bNoBreak, "--no-break"},
          std::pair{o.bUnlock, "--unlock"}, std::pair{o.bBrenvik, "--brenvik"},
          std::pair{bActivateForce, "--force"}}) {
      if (bGiven) throw UsageError(std::string(szName) + " is for the packet protocol only");
    }
  }
  if (o.bBrenvik && o.szSerial.empty() && o.szCommand != "file-version") {
    throw UsageError("--brenvik needs a serial line (--serial)");
  }
  if (o.nBreakMS < 0 || o.nBreakMS > kMaxBreakMS) {
    throw UsageError("--break-ms must be 0 to " + std::to_string(kMaxBreakMS) + " ms");
  }
  if (o.dSimSpeed && !(*o.dSimSpeed > 0.0)) throw UsageError("--sim-speed must be above 0");
  if (o.bFormatGiven && o.szFile.empty()) {
    throw UsageError("--format and --base are for the commands that take an image file");
  }
  (void)ImageOptions();
  if (o.szKeyFile && o.szCommand != "update-bootloader") {
    throw UsageError("--key-file is for update-bootloader only");
  }
  CheckLinkOptions();
  if (o.szTrace && *o.szTrace != "-") {
    RefuseOutputOverInput(
        "--trace", *o.szTrace,
        {{"the image file", o.szFile}, {"the key file", o.szKeyFile.value_or("")}});
  }
}

std::unique_ptr<KC::ICommunicationDevice> Session::OpenDevice() const {
  const Options& o = m_options;
  KC::DeviceAddress address;
  if (!o.szSerial.empty()) {
    address.szPath = o.szSerial;
  } else if (!o.szUdp.empty() || !o.szTcp.empty()) {
    const bool bUdp = !o.szUdp.empty();
    address.eKind = bUdp ? KC::DeviceKind::Udp : KC::DeviceKind::Tcp;
    auto [szHost, nPort] = SplitHostPort(bUdp ? o.szUdp : o.szTcp, bUdp ? "--udp" : "--tcp");
    address.remote = {std::move(szHost), nPort};
  } else {
    return nullptr;
  }
  try {
    return KC::OpenDevice(address);
  } catch (const KC::DeviceError& e) {
    throw OpenError(OpenFailureText(address, e), Outcome::DeviceError);
  }
}

std::string Session::DeviceShown() const {
  const Options& o = m_options;
  if (m_variant == Variant::Simulation) return "the simulated unit";
  if (!o.szSerial.empty()) return o.szSerial;
  return (o.szUdp.empty() ? "tcp:" + o.szTcp : "udp:" + o.szUdp);
}

std::unique_ptr<IBootloader> Session::MakeBootloader() {
  const Options& o = m_options;
  if (m_variant == Variant::Simulation) {
    Bootloader::Clock* pClock = nullptr;
    if (o.bSimInstant || o.dSimSpeed) {
      m_pClock = std::make_unique<Bootloader::ScaledClock>(o.bSimInstant ? 0.0 : *o.dSimSpeed);
      pClock = m_pClock.get();
    }
    return std::make_unique<Bootloader::SimulationBootloader>(pClock);
  }
  return MakeDeviceBootloader(m_variant, m_pDevice.get(),
                              {.bBreak = !o.bNoBreak,
                               .bUnlock = o.bUnlock,
                               .bBrenvik = o.bBrenvik,
                               .nBreakMS = o.nBreakMS});
}

std::string Session::ReadKey() const {
  std::string szKey;
  // Room enough that reading never moves the text and leaves a copy behind.
  constexpr std::size_t kKeyReadBytes = 4096;
  szKey.reserve(kKeyReadBytes);
  if (m_options.szKeyFile) {
    // Unbuffered: no stream buffer holds a copy of the text.
    std::ifstream file;
    file.rdbuf()->pubsetbuf(nullptr, 0);
    file.open(*m_options.szKeyFile, std::ios::binary);
    if (!file) {
      throw OpenError(
          "cannot open key file '" + *m_options.szKeyFile + "': " + std::strerror(errno),
          Outcome::AccessDenied);
    }
    std::getline(file, szKey);
  } else {
    if (m_io.bInIsTerminal) m_io.err << "update access text: " << std::flush;
    const Os::EchoOff echoOff(m_io.bInIsTerminal ? m_io.nInFd : -1);
    std::getline(m_io.in, szKey);
    if (echoOff.Active()) m_io.err << '\n';
  }
  while (!szKey.empty() && (szKey.back() == '\r' || szKey.back() == '\n')) szKey.pop_back();
  if (szKey.empty()) {
    throw UsageError(m_options.szKeyFile
                         ? "the key file '" + *m_options.szKeyFile + "' holds no key"
                         : std::string("no update access text: give --key-file PATH or pipe "
                                       "it on standard input"));
  }
  return szKey;
}

void Session::ApplyBaud() {
  if (m_options.bBaudAuto) {
    dynamic_cast<Bootloader::CQVDBootLoader&>(*m_pBootloader).SetAutoBaudRate(true);
    return;
  }
  if (!m_options.nBaud) return;
  if (!m_pBootloader->SetDownloadBaudRate(*m_options.nBaud)) {
    throw UsageError("--baud " + SpeedRefusalText(m_variant, *m_options.nBaud),
                     m_pBootloader->LastOutcome());
  }
}

// ---- Link options: the wire trace, the time-outs, --baud auto ----

void Session::CheckLinkOptions() const {
  const Options& o = m_options;
  const bool bDevice = m_variant != Variant::Simulation && o.szCommand != "file-version";
  if (o.szTrace && !bDevice) throw UsageError("--trace needs a device (--serial, --udp or --tcp)");
  if (o.szTrace && o.szTrace->empty()) throw UsageError("--trace needs a file name, or -");
  if (o.HasTimeOuts() && !bDevice) {
    throw UsageError("the time-out options need a device (--serial, --udp or --tcp)");
  }
  if (o.bBaudAuto && (m_variant != Variant::Packet || o.szSerial.empty())) {
    throw UsageError("--baud auto is for the packet protocol on a serial line (--serial)");
  }
}

void Session::StartTrace() {
  if (!m_pDevice) return;
  if (*m_options.szTrace == "-") {
    m_pTraceSink = std::make_unique<ConsoleTraceSink>(m_console);
  } else {
    m_pTraceFile = std::make_unique<std::ofstream>(*m_options.szTrace, std::ios::trunc);
    if (!*m_pTraceFile) {
      throw UsageError("cannot write the trace file '" + *m_options.szTrace +
                       "': " + std::strerror(errno));
    }
    m_pTraceSink = std::make_unique<KC::StreamTraceSink>(*m_pTraceFile);
  }
  m_pTracedDevice = std::move(m_pDevice);
  m_pDevice = std::make_unique<KC::TracingDevice>(
      *m_pTracedDevice, *m_pTraceSink,
      m_variant == Variant::Text ? KC::TraceProtocol::Text : KC::TraceProtocol::Packet);
}

void Session::ApplyTimeOuts() {
  const Options& o = m_options;
  if (!o.HasTimeOuts()) return;
  // Both variants offer the same setters; the simulated unit takes none.
  const auto apply = [&](auto& bootloader) {
    if (o.dTimeOutScale && !bootloader.SetTimeOutScale(*o.dTimeOutScale)) {
      throw UsageError("--timeout-scale must be 0.1 to 100", bootloader.LastOutcome());
    }
    for (const auto& [nValue, eClass, szName] :
         {std::tuple{o.nTimeOutAnswerMS, Bootloader::TimeOutClass::Answer, "--timeout-answer-ms"},
          std::tuple{o.nTimeOutInitMS, Bootloader::TimeOutClass::ProgrammingInit,
                     "--timeout-init-ms"},
          std::tuple{o.nTimeOutEraseMS, Bootloader::TimeOutClass::Erase, "--timeout-erase-ms"},
          std::tuple{o.nTimeOutVersionMS, Bootloader::TimeOutClass::VersionQuery,
                     "--timeout-version-ms"}}) {
      if (nValue && !bootloader.SetTimeOut(eClass, *nValue)) {
        throw UsageError(std::string(szName) + " must be 1 to 600000 ms", bootloader.LastOutcome());
      }
    }
  };
  if (auto* pPacket = dynamic_cast<Bootloader::CQVDBootLoader*>(m_pBootloader.get())) {
    apply(*pPacket);
  } else if (auto* pText = dynamic_cast<Bootloader::LegacyBootloader*>(m_pBootloader.get())) {
    apply(*pText);
  }
}

void Session::AddBaudReport(JsonObject& json) const {
  if (!m_options.bBaudAuto) return;
  const auto& packet = dynamic_cast<const Bootloader::CQVDBootLoader&>(*m_pBootloader);
  if (packet.DataPhaseBaudRate() > 0) {
    json.Number("baud", packet.DataPhaseBaudRate());
  } else {
    json.Raw("baud", "null");
  }
}

// ---- end of the link options ----

Outcome Session::Reason(bool bResult) const {
  if (bResult) return Outcome::Ok;
  const Outcome eOutcome = m_pBootloader->LastOutcome();
  // A variant that failed without saying why.
  return eOutcome != Outcome::Ok ? eOutcome : Outcome::UnitRejected;
}

int Session::Fail(Outcome eOutcome, const std::string& szWhat, const JsonObject& members,
                  bool bTransfer) {
  std::string szText = szWhat;
  if (eOutcome == Outcome::SlotRefused) {
    szText += " (" + SlotsAllowedText(m_variant, *m_pBootloader) + ")";
  }
  m_console.Error(szText, eOutcome);
  return Finish(eOutcome, members, bTransfer);
}

int Session::Finish(Outcome eOutcome, const JsonObject& members, bool bTransfer) {
  const bool bOk = eOutcome == Outcome::Ok;
  if (m_options.bJson) {
    JsonObject json;
    json.Bool("ok", bOk)
        .String("reason", ReasonText(eOutcome))
        .Append(members)
        .Strings("status", m_sink.Status());
    if (bTransfer) json.Numbers("progress", m_sink.Progress());
    WriteJson(json);
  }
  // A cancel's status is the signal's that asked for it.
  if (eOutcome == Outcome::Cancelled) return m_pWatcher->CancelExit();
  return ExitCodeFor(eOutcome);
}

SlotTable Session::ReadSlots() {
  // The text protocol lists slots only after a version query.
  return Bootloader::ReadSlotTable(*m_pBootloader, m_pDevice.get(), m_variant == Variant::Text);
}

void Session::ShowSlots(const SlotTable& table, JsonObject& json) {
  std::string szRows = "[";
  for (const SlotRow& row : table.rows) {
    JsonObject entry;
    entry.Number("slot", row.nSlot)
        .OptionalString("name", row.szName)
        .OptionalNumber("length", row.nLength)
        .OptionalNumber("crc", row.nCrc);
    if (szRows.size() > 1) szRows += ",";
    szRows += entry.Text();
  }
  szRows += "]";
  json.Number("active", table.nActive).Raw("slots", szRows);
  if (!Human()) return;
  char sz[64];
  Out() << "slot  run  length    crc     name\n";
  for (const SlotRow& row : table.rows) {
    std::snprintf(sz, sizeof sz, "%-4d  %-3s  %-8s  %-6s  ", row.nSlot,
                  row.nSlot == table.nActive ? "*" : "",
                  row.nLength ? std::to_string(*row.nLength).c_str() : "-",
                  row.nCrc ? CrcText(*row.nCrc).c_str() : "-");
    Out() << sz << (row.szName ? DisplayName(*row.szName) : std::string("-")) << '\n';
  }
  if (table.nActive < 0) Out() << "no slot runs\n";
  Out().flush();
}

}  // namespace Bootload
