#include "Bootload.h"

#include "Console.h"
#include "ImageFacts.h"
#include "Json.h"
#include "ToolClock.h"

#include <bootloader/Bootloader.h>
#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>
#include <bootloader/simulation/SimulationBootloader.h>

#include <CLI/CLI.hpp>

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace Bootload {

namespace {

namespace KC = Kestrix::Communication;
using Bootloader::BootloaderProgressEventArgs;
using Bootloader::BootloaderStatusEventArgs;
using Bootloader::IBootloader;

constexpr const char* kszUsage =
    "usage: bootload [options] COMMAND [ARGS] (bootload --help lists them)";
constexpr const char* kszInvalidFileVersion = "Invalid file version";
constexpr std::int32_t kLastSlot = 3;
constexpr std::size_t kQueriedSlots = 4;
constexpr std::int32_t kDefaultBreakMS = 300;
// Marks an entry that a variant left alone (the text protocol reports no
// lengths, the simulated unit only slot 0).
constexpr std::int32_t kNotWritten = INT32_MIN;
const std::string kszNotWritten = std::string("\x7F\x01 not written \x01\x7F");

const std::array<const char*, 8> kCommands = {
    "info",     "slots",  "erase",        "activate",
    "download", "verify", "file-version", "update-bootloader"};
const std::array<const char*, 10> kFlags = {"--sim",  "--no-break", "--unlock",      "--brenvik",
                                            "--json", "--quiet",    "--sim-instant", "-h",
                                            "--help", "--force"};
const std::array<const char*, 8> kValueOptions = {"--serial",   "--udp",      "--tcp",
                                                  "--protocol", "--baud",     "--break-ms",
                                                  "--key-file", "--sim-speed"};

// Bad command line: exit 2 with the usage line.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A file or device that cannot be opened: exit 2.
struct OpenError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Variant { Simulation, Packet, Text };

struct Options {
  bool bSim = false;
  std::string szSerial;
  std::string szUdp;
  std::string szTcp;
  std::string szProtocol = "packet";
  bool bProtocolGiven = false;
  std::optional<std::int32_t> nBaud;
  std::int32_t nBreakMS = kDefaultBreakMS;
  bool bBreakMSGiven = false;
  bool bNoBreak = false;
  bool bUnlock = false;
  bool bBrenvik = false;
  std::optional<std::string> szKeyFile;
  bool bJson = false;
  bool bQuiet = false;
  bool bSimInstant = false;
  std::optional<double> dSimSpeed;
  bool bForce = false;  // activate: also a slot whose entry holds no image

  std::string szCommand;
  std::string szSlot;
  std::string szFile;
  // A device option given with an empty value: a usage error, never the
  // simulated unit.
  std::string szEmptyDevice;

  [[nodiscard]] bool HasDevice() const {
    return !szSerial.empty() || !szUdp.empty() || !szTcp.empty();
  }
};

bool IsOneOf(const std::string& sz, const auto& list) {
  return std::any_of(list.begin(), list.end(), [&](const char* p) { return sz == p; });
}

// The first argument that is not an option or an option's value.
std::optional<std::string> FirstWord(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-")) {
      if (a.find('=') == std::string::npos && IsOneOf(a, kValueOptions)) ++i;
      continue;
    }
    return a;
  }
  return std::nullopt;
}

std::int32_t ParseSlot(const std::string& szSlot) {
  std::int32_t nSlot = 0;
  const auto* pEnd = szSlot.data() + szSlot.size();
  const auto [ptr, ec] = std::from_chars(szSlot.data(), pEnd, nSlot);
  if (szSlot.empty() || ec != std::errc() || ptr != pEnd) {
    throw UsageError("slot '" + szSlot + "' is not a number");
  }
  if (nSlot < 0 || nSlot > kLastSlot) {
    throw UsageError("slot " + szSlot + " is out of range (0 to " + std::to_string(kLastSlot) +
                     ")");
  }
  return nSlot;
}

std::pair<std::string, std::uint16_t> SplitHostPort(const std::string& szAddress,
                                                    const char* szOption) {
  const auto nColon = szAddress.rfind(':');
  if (nColon == std::string::npos || nColon == 0 || nColon + 1 == szAddress.size()) {
    throw UsageError(std::string(szOption) + " '" + szAddress + "' is not HOST:PORT");
  }
  std::string szHost = szAddress.substr(0, nColon);
  if (szHost.size() > 2 && szHost.front() == '[' && szHost.back() == ']') {
    szHost = szHost.substr(1, szHost.size() - 2);
  }
  const std::string szPort = szAddress.substr(nColon + 1);
  unsigned nPort = 0;
  const auto [ptr, ec] = std::from_chars(szPort.data(), szPort.data() + szPort.size(), nPort);
  if (ec != std::errc() || ptr != szPort.data() + szPort.size() || nPort == 0 || nPort > 65535) {
    throw UsageError(std::string(szOption) + " '" + szAddress + "': '" + szPort +
                     "' is not a port number");
  }
  return {szHost, static_cast<std::uint16_t>(nPort)};
}

void RequireReadableFile(const std::string& szPath) {
  // Looked at before it is opened: opening a FIFO blocks until a writer comes.
  std::error_code ec;
  const auto status = std::filesystem::status(szPath, ec);
  if (std::filesystem::is_directory(status)) {
    throw OpenError("cannot open image file '" + szPath + "': it is a directory");
  }
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw OpenError("cannot open image file '" + szPath + "': it is not a regular file");
  }
  std::ifstream file(szPath, std::ios::binary);
  if (!file) {
    throw OpenError("cannot open image file '" + szPath + "': " + std::strerror(errno));
  }
}

std::string CrcText(std::int64_t nCrc) {
  char sz[16];
  if (nCrc >= 0 && nCrc <= 0xFFFF) {
    std::snprintf(sz, sizeof sz, "0x%04llX", static_cast<unsigned long long>(nCrc));
  } else {
    std::snprintf(sz, sizeof sz, "%lld", static_cast<long long>(nCrc));
  }
  return sz;
}

std::string WithoutPadding(std::string sz) {
  while (!sz.empty() && (sz.back() == '\0' || sz.back() == ' ')) sz.pop_back();
  return sz;
}

// Collects every status text and progress value of the run, and passes them
// on to the console. Status texts may come on a reception thread.
class EventSink {
 public:
  explicit EventSink(Console& console) : m_console(console) {}

  void OnStatus(void* /*sender*/, const KC::EventArgs& args) {
    const auto* pStatus = dynamic_cast<const BootloaderStatusEventArgs*>(&args);
    if (pStatus == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_szStatus.push_back(pStatus->status);
    }
    m_console.Status(pStatus->status);
  }

  void OnProgress(void* /*sender*/, const KC::EventArgs& args) {
    const auto* pProgress = dynamic_cast<const BootloaderProgressEventArgs*>(&args);
    if (pProgress == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_nProgress.push_back(pProgress->error ? -1 : pProgress->progress);
    }
    m_console.Progress(pProgress->progress, pProgress->error);
  }

  [[nodiscard]] std::vector<std::string> Status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_szStatus;
  }
  [[nodiscard]] std::vector<std::int32_t> Progress() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nProgress;
  }

 private:
  Console& m_console;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_szStatus;
  std::vector<std::int32_t> m_nProgress;
};

// Watches the signal pipe (Ctrl-C, SIGTERM). During a transfer the first
// signal cancels it once (the process's handler ends the process on the
// second); outside a transfer it ends the process at once.
class InterruptWatcher {
 public:
  InterruptWatcher(int nFd, Console& console) : m_nFd(nFd), m_console(console) {
    if (m_nFd < 0 || ::pipe(m_stopPipe) != 0) return;
    m_thread = std::thread([this] { Loop(); });
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher() {
    if (m_thread.joinable()) {
      const char c = 0;
      [[maybe_unused]] const auto n = ::write(m_stopPipe[1], &c, 1);
      m_thread.join();
    }
    for (int fd : m_stopPipe) {
      if (fd >= 0) ::close(fd);
    }
  }

  void BeginTransfer(IBootloader* pBootloader) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pTransfer = pBootloader;
  }
  void EndTransfer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pTransfer = nullptr;
  }
  [[nodiscard]] bool Cancelled() const { return m_bCancelled.load(); }
  // The exit status of the signal that cancelled the transfer.
  [[nodiscard]] int CancelExit() const { return m_nCancelExit.load(); }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{m_nFd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      char c = 0;
      if (::read(m_nFd, &c, 1) <= 0) continue;
      const bool bTerm = c == SIGTERM;
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_pTransfer == nullptr) {
        m_console.Error(bTerm ? "terminated" : "interrupted");
        std::_Exit(bTerm ? kExitTerminated : kExitInterrupted);
      }
      if (!m_bCancelled.load()) {
        m_nCancelExit.store(bTerm ? kExitTerminated : kExitInterrupted);
        m_bCancelled.store(true);
        m_console.Note("cancelling; press Ctrl-C again to quit at once");
        m_pTransfer->CancelDownloadOperations();
      }
    }
  }

  int m_nFd;
  Console& m_console;
  int m_stopPipe[2] = {-1, -1};
  std::thread m_thread;
  std::mutex m_mutex;
  IBootloader* m_pTransfer = nullptr;
  std::atomic<bool> m_bCancelled{false};
  std::atomic<int> m_nCancelExit{kExitInterrupted};
};

// The transfer phase of a command: the progress display and the Ctrl-C
// watch, ended on every path.
class TransferScope {
 public:
  TransferScope(Console& console, InterruptWatcher& watcher, IBootloader* pBootloader,
                std::int64_t nTotalBytes)
      : m_console(console), m_watcher(watcher) {
    m_console.BeginProgress(nTotalBytes);
    m_watcher.BeginTransfer(pBootloader);
  }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;
  ~TransferScope() {
    m_watcher.EndTransfer();
    m_console.EndProgress();
  }

 private:
  Console& m_console;
  InterruptWatcher& m_watcher;
};

struct SlotRow {
  std::int32_t nSlot = 0;
  std::optional<std::string> szName;
  std::optional<std::int64_t> nLength;
  std::optional<std::int64_t> nCrc;
};

struct SlotTable {
  bool bOk = false;
  std::int32_t nActive = -1;
  std::vector<SlotRow> rows;
};

// One field that `verify` compares.
struct Check {
  std::string szField;
  std::string szFileJson;
  std::string szUnitJson;
  std::string szFileShown;
  std::string szUnitShown;
  bool bMatch = false;
};

class Session {
 public:
  Session(const Options& options, const BootloadIo& io, Console& console)
      : m_options(options), m_io(io), m_console(console), m_sink(console) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (m_pBootloader) {
      m_pBootloader->UnSubscribeForStatus(KC::ReceiveData(&m_sink, &EventSink::OnStatus));
      m_pBootloader->UnSubscribeForProgress(KC::ReceiveData(&m_sink, &EventSink::OnProgress));
    }
    // The bootloader goes first: its release may still use the device.
    m_pBootloader.reset();
    m_pDevice.reset();
  }

  int Run() {
    // Watching first: a Ctrl-C while a file or device is being opened (which
    // may block) ends the tool at once.
    InterruptWatcher watcher(m_io.nInterruptFd, m_console);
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
    return UpdateBootloader();
  }

  // The JSON object of a run that ended before or outside a command.
  void PrintFailureJson(const std::string& szError) {
    if (!m_options.bJson) return;
    JsonObject json;
    json.Bool("ok", false).String("error", szError).Strings("status", m_sink.Status());
    m_io.out << json.Text() << std::endl;
  }

 private:
  void Prepare() {
    m_variant = ChooseVariant();
    CheckOptions();
    const std::string& c = m_options.szCommand;
    if (c == "erase" || c == "activate" || c == "download" || c == "verify") {
      m_nSlot = ParseSlot(m_options.szSlot);
    }
    if (!m_options.szFile.empty()) RequireReadableFile(m_options.szFile);
    if (c == "update-bootloader") m_szKey = ReadKey();
    if (c != "file-version") m_pDevice = OpenDevice();
    m_pBootloader = MakeBootloader();
    if (!m_io.szTestAccessText.empty()) ApplyTestAccessText();
    m_pBootloader->SubscribeForStatus(KC::ReceiveData(&m_sink, &EventSink::OnStatus));
    m_pBootloader->SubscribeForProgress(KC::ReceiveData(&m_sink, &EventSink::OnProgress));
  }

  void ApplyTestAccessText() {
    bool bSet = false;
    if (auto* pPacket = dynamic_cast<Bootloader::CQVDBootLoader*>(m_pBootloader.get())) {
      bSet = pPacket->Settings().SetUpdateAccessText(m_io.szTestAccessText);
    } else if (auto* pText = dynamic_cast<Bootloader::LegacyBootloader*>(m_pBootloader.get())) {
      bSet = pText->Settings().SetUpdateAccessText(m_io.szTestAccessText);
    }
    if (!bSet) throw std::invalid_argument("the test access text was not taken");
  }

  Variant ChooseVariant() const {
    const Options& o = m_options;
    if (!o.szEmptyDevice.empty()) throw UsageError(o.szEmptyDevice + " needs a value");
    const int nDevices =
        (o.szSerial.empty() ? 0 : 1) + (o.szUdp.empty() ? 0 : 1) + (o.szTcp.empty() ? 0 : 1);
    if (nDevices > 1) throw UsageError("give one device: --serial, --udp or --tcp");
    if (o.bSim || o.bSimInstant || o.dSimSpeed) {
      if (nDevices > 0) throw UsageError("the simulated unit takes no device");
      if (o.bProtocolGiven) throw UsageError("--protocol is for a device, not for --sim");
      return Variant::Simulation;
    }
    if (o.szProtocol != "packet" && o.szProtocol != "text") {
      throw UsageError("--protocol '" + o.szProtocol + "' is neither packet nor text");
    }
    const Variant protocol = o.szProtocol == "text" ? Variant::Text : Variant::Packet;
    // file-version reads the file with the chosen variant's loader and needs no device.
    if (o.szCommand == "file-version") return protocol;
    if (nDevices == 0) {
      if (o.bProtocolGiven) {
        throw UsageError("--protocol " + o.szProtocol +
                         " needs a device (--serial, --udp or --tcp)");
      }
      return Variant::Simulation;
    }
    return protocol;
  }

  void CheckOptions() const {
    const Options& o = m_options;
    if (m_variant != Variant::Packet) {
      for (const auto& [bGiven, szName] :
           {std::pair{o.bBreakMSGiven, "--break-ms"}, std::pair{o.bNoBreak, "--no-break"},
            std::pair{o.bUnlock, "--unlock"}, std::pair{o.bBrenvik, "--brenvik"},
            std::pair{o.bForce, "--force"}}) {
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
    if (o.szKeyFile && o.szCommand != "update-bootloader") {
      throw UsageError("--key-file is for update-bootloader only");
    }
  }

  std::unique_ptr<KC::ICommunicationDevice> OpenDevice() const {
    const Options& o = m_options;
    if (!o.szSerial.empty()) return std::make_unique<KC::SerialPort>(o.szSerial);
    if (!o.szUdp.empty()) {
      const auto [szHost, nPort] = SplitHostPort(o.szUdp, "--udp");
      return std::make_unique<KC::UDPPort>(szHost, nPort);
    }
    if (!o.szTcp.empty()) {
      const auto [szHost, nPort] = SplitHostPort(o.szTcp, "--tcp");
      return std::make_unique<Kestrix::AsynchronousNetworkClient>(szHost, nPort);
    }
    return nullptr;
  }

  std::unique_ptr<IBootloader> MakeBootloader() {
    const Options& o = m_options;
    switch (m_variant) {
      case Variant::Simulation: {
        Bootloader::Clock* pClock = nullptr;
        if (o.bSimInstant || o.dSimSpeed) {
          m_pClock = std::make_unique<ScaledClock>(o.bSimInstant ? 0.0 : *o.dSimSpeed);
          pClock = m_pClock.get();
        }
        return std::make_unique<Bootloader::SimulationBootloader>(pClock);
      }
      case Variant::Text:
        return std::make_unique<Bootloader::LegacyBootloader>();
      case Variant::Packet:
        if (m_pDevice) {
          return std::make_unique<Bootloader::CQVDBootLoader>(!o.bNoBreak, m_pDevice.get(),
                                                              o.bBrenvik, o.nBreakMS, o.bUnlock);
        }
        return std::make_unique<Bootloader::CQVDBootLoader>(!o.bNoBreak, o.bUnlock);
    }
    return nullptr;
  }

  std::string ReadKey() const {
    std::string szKey;
    if (m_options.szKeyFile) {
      std::ifstream file(*m_options.szKeyFile, std::ios::binary);
      if (!file) {
        throw OpenError("cannot open key file '" + *m_options.szKeyFile +
                        "': " + std::strerror(errno));
      }
      std::getline(file, szKey);
    } else {
      termios saved{};
      const bool bNoEcho =
          m_io.bInIsTerminal && m_io.nInFd >= 0 && ::tcgetattr(m_io.nInFd, &saved) == 0;
      if (m_io.bInIsTerminal) m_io.err << "update access text: " << std::flush;
      if (bNoEcho) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(m_io.nInFd, TCSANOW, &quiet);
      }
      std::getline(m_io.in, szKey);
      if (bNoEcho) {
        ::tcsetattr(m_io.nInFd, TCSANOW, &saved);
        m_io.err << '\n';
      }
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

  void ApplyBaud() {
    if (!m_options.nBaud) return;
    if (!m_pBootloader->SetDownloadBaudRate(*m_options.nBaud)) {
      throw UsageError("--baud " + std::to_string(*m_options.nBaud) +
                       " is not a download speed of this bootloader");
    }
  }

  // Prints the JSON object, or nothing without --json.
  int Finish(bool bOk, const JsonObject& members, bool bTransfer = false) {
    if (m_options.bJson) {
      JsonObject json;
      json.Bool("ok", bOk).Append(members).Strings("status", m_sink.Status());
      if (bTransfer) json.Numbers("progress", m_sink.Progress());
      m_io.out << json.Text() << std::endl;
    }
    return bOk ? kExitOk : kExitFailed;
  }

  std::ostream& Out() { return m_io.out; }
  [[nodiscard]] bool Human() const { return !m_options.bJson; }

  SlotTable ReadSlots() {
    SlotTable table;
    if (m_variant == Variant::Text) {
      // The text protocol lists slots only after a version query.
      if (m_pBootloader->GetBootLoaderVersion(m_pDevice.get()).empty()) return table;
    }
    std::vector<std::string> szNames(kQueriedSlots, kszNotWritten);
    std::vector<std::int32_t> nLengths(kQueriedSlots, kNotWritten);
    std::vector<std::int32_t> nCrcs(kQueriedSlots, kNotWritten);
    std::int32_t nActive = -1;
    table.bOk =
        m_pBootloader->GetApplicationDetails(szNames, nLengths, nCrcs, nActive, m_pDevice.get());
    if (!table.bOk) return table;
    table.nActive = nActive;
    const std::size_t nRows = std::max({szNames.size(), nLengths.size(), nCrcs.size()});
    for (std::size_t i = 0; i < nRows; ++i) {
      SlotRow row;
      row.nSlot = static_cast<std::int32_t>(i);
      if (i < szNames.size() && szNames[i] != kszNotWritten) row.szName = szNames[i];
      if (i < nLengths.size() && nLengths[i] != kNotWritten) row.nLength = nLengths[i];
      if (i < nCrcs.size() && nCrcs[i] != kNotWritten) row.nCrc = nCrcs[i];
      if (row.szName || row.nLength || row.nCrc) table.rows.push_back(row);
    }
    return table;
  }

  void ShowSlots(const SlotTable& table, JsonObject& json) {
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

  int Info() {
    const std::string szHost = m_pBootloader->GetIBootloaderVersion();
    const std::string szUnit = m_pBootloader->GetBootLoaderVersion(m_pDevice.get());
    const bool bOk = !szUnit.empty();
    if (bOk && Human()) {
      Out() << "host:       " << DisplayText(szHost) << "\nbootloader: " << DisplayText(szUnit)
            << std::endl;
    }
    if (!bOk) m_console.Error("the unit's bootloader did not answer the version query");
    JsonObject json;
    json.String("host", szHost).String("bootloader", szUnit);
    return Finish(bOk, json);
  }

  int Slots() {
    const SlotTable table = ReadSlots();
    JsonObject json;
    if (!table.bOk) {
      m_console.Error("the slot table could not be read");
      return Finish(false, json);
    }
    ShowSlots(table, json);
    return Finish(true, json);
  }

  int Erase() {
    const bool bOk = m_pBootloader->EraseApplication(m_nSlot, m_pDevice.get());
    if (bOk && Human()) Out() << "slot " << m_nSlot << " erased" << std::endl;
    if (!bOk) m_console.Error("slot " + std::to_string(m_nSlot) + " was not erased");
    return Finish(bOk, JsonObject());
  }

  int Activate() {
    // The unit's table is edited on the host: it must have been read first.
    if (!ReadSlots().bOk) {
      m_console.Error("the slot table could not be read");
      return Finish(false, JsonObject());
    }
    // A unit set to run an empty or erased slot has nothing to start.
    const auto* pPacket = dynamic_cast<const Bootloader::CQVDBootLoader*>(m_pBootloader.get());
    if (pPacket != nullptr && !m_options.bForce) {
      const auto entry = pPacket->SlotTableEntry(m_nSlot);
      if (entry && !Bootloader::HoldsImage(*entry)) {
        m_console.Error("slot " + std::to_string(m_nSlot) +
                        " holds no image; not made the running one (--force to do it anyway)");
        return Finish(false, JsonObject());
      }
    }
    const bool bOk = m_pBootloader->SetRunningApplication(m_nSlot, m_pDevice.get());
    if (bOk && Human()) Out() << "slot " << m_nSlot << " now runs" << std::endl;
    if (!bOk) m_console.Error("slot " + std::to_string(m_nSlot) + " was not made the running one");
    return Finish(bOk, JsonObject());
  }

  int Download() {
    ApplyBaud();
    bool bOk = false;
    {
      TransferScope transfer(m_console, *m_pWatcher, m_pBootloader.get(),
                             CountDataBytes(m_options.szFile));
      bOk = m_pBootloader->DownloadApplication(m_nSlot, m_options.szFile, m_pDevice.get());
    }
    JsonObject json;
    if (m_pWatcher->Cancelled()) {
      m_console.Error("download cancelled");
      Finish(false, json, true);
      return m_pWatcher->CancelExit();
    }
    if (!bOk) {
      m_console.Error("download of '" + m_options.szFile + "' into slot " +
                      std::to_string(m_nSlot) + " failed");
      return Finish(false, json, true);
    }
    if (Human()) {
      Out() << "downloaded '" << m_options.szFile << "' into slot " << m_nSlot << std::endl;
    }
    // Show what the unit now holds (a simulated unit lives only as long as
    // this process).
    const SlotTable table = ReadSlots();
    if (table.bOk) {
      ShowSlots(table, json);
    } else {
      m_console.Note("the slot table could not be read after the download");
    }
    return Finish(true, json, true);
  }

  // What the slot should hold after a download of the file, as this variant's
  // unit records it; fields it does not record are left out.
  std::vector<Check> ExpectedChecks(const SlotRow& row) {
    std::vector<Check> checks;
    const auto addNumber = [&](const char* szField, std::int64_t nFile,
                               std::optional<std::int64_t> nUnit, bool bCrc) {
      Check c;
      c.szField = szField;
      c.szFileJson = std::to_string(nFile);
      c.szUnitJson = nUnit ? std::to_string(*nUnit) : "null";
      c.szFileShown = bCrc ? CrcText(nFile) : std::to_string(nFile);
      c.szUnitShown = nUnit ? (bCrc ? CrcText(*nUnit) : std::to_string(*nUnit)) : "-";
      c.bMatch = nUnit && *nUnit == nFile;
      checks.push_back(c);
    };
    const auto addName = [&](const std::string& szFile) {
      Check c;
      c.szField = "name";
      c.szFileJson = JsonString(szFile);
      c.szUnitJson = row.szName ? JsonString(*row.szName) : "null";
      c.szFileShown = "'" + DisplayName(szFile) + "'";
      c.szUnitShown = row.szName ? "'" + DisplayName(*row.szName) + "'" : "-";
      // Names are fixed-size fields: the padding at their end does not count.
      c.bMatch = row.szName && WithoutPadding(*row.szName) == WithoutPadding(szFile);
      checks.push_back(c);
    };
    const std::string& szFile = m_options.szFile;
    if (m_variant == Variant::Packet) {
      const auto image = ReadPacketImage(szFile);
      if (!image) return checks;
      addNumber("length", image->nLength, row.nLength, false);
      addNumber("crc", image->ucCrc8, row.nCrc, true);
      const std::string szVersion = m_pBootloader->GetFileVersion(szFile);
      if (!szVersion.empty() && szVersion != kszInvalidFileVersion) {
        addName(PacketSlotName(szVersion));
      }
      return checks;
    }
    auto* pBase = dynamic_cast<Bootloader::Bootloader_Base*>(m_pBootloader.get());
    std::vector<std::uint8_t> image;
    if (pBase == nullptr || !pBase->LoadFileForProgramming(szFile, image)) return checks;
    if (m_variant == Variant::Text) {
      // The text protocol reports a checksum per slot, no length, and free-form names.
      addNumber("crc", TextImageChecksum(image), row.nCrc, true);
      return checks;
    }
    // The simulated unit reports a fixed CRC, not one of the image.
    addNumber("length", static_cast<std::int64_t>(image.size()), row.nLength, false);
    addName(m_pBootloader->GetFileVersion(szFile));
    return checks;
  }

  int Verify() {
    const SlotTable table = ReadSlots();
    JsonObject json;
    if (!table.bOk) {
      m_console.Error("the slot table could not be read");
      return Finish(false, json);
    }
    const auto it = std::find_if(table.rows.begin(), table.rows.end(),
                                 [&](const SlotRow& r) { return r.nSlot == m_nSlot; });
    if (it == table.rows.end()) {
      m_console.Error("the unit reports nothing for slot " + std::to_string(m_nSlot));
      return Finish(false, json);
    }
    const std::vector<Check> checks = ExpectedChecks(*it);
    if (checks.empty()) {
      m_console.Error("'" + m_options.szFile + "' does not load as an image of this bootloader");
      return Finish(false, json);
    }
    bool bOk = true;
    std::string szChecks = "[";
    for (const Check& c : checks) {
      bOk = bOk && c.bMatch;
      if (szChecks.size() > 1) szChecks += ",";
      JsonObject entry;
      entry.String("field", c.szField)
          .Raw("file", c.szFileJson)
          .Raw("unit", c.szUnitJson)
          .Bool("match", c.bMatch);
      szChecks += entry.Text();
      if (Human()) {
        Out() << c.szField << ": file " << c.szFileShown << ", slot " << c.szUnitShown
              << (c.bMatch ? "  same" : "  DIFFERENT") << '\n';
      }
    }
    szChecks += "]";
    json.Raw("checks", szChecks);
    if (Human()) {
      Out() << "slot " << m_nSlot << (bOk ? " holds '" : " does not hold '") << m_options.szFile
            << "'" << std::endl;
    }
    if (!bOk) m_console.Error("slot " + std::to_string(m_nSlot) + " differs from the file");
    return Finish(bOk, json);
  }

  int FileVersion() {
    const std::string szVersion = m_pBootloader->GetFileVersion(m_options.szFile);
    const bool bOk = !szVersion.empty() && szVersion != kszInvalidFileVersion;
    if (bOk && Human()) Out() << DisplayName(szVersion) << std::endl;
    if (!bOk) m_console.Error("no version text in '" + m_options.szFile + "'");
    JsonObject json;
    json.String("version", bOk ? szVersion : std::string());
    return Finish(bOk, json);
  }

  int UpdateBootloader() {
    ApplyBaud();
    bool bOk = false;
    {
      TransferScope transfer(m_console, *m_pWatcher, m_pBootloader.get(),
                             CountDataBytes(m_options.szFile));
      bOk = m_pBootloader->UpdateBootloader(m_szKey, m_options.szFile, m_pDevice.get());
    }
    std::fill(m_szKey.begin(), m_szKey.end(), '\0');
    m_szKey.clear();
    JsonObject json;
    if (m_pWatcher->Cancelled()) {
      m_console.Error("bootloader update cancelled");
      Finish(false, json, true);
      return m_pWatcher->CancelExit();
    }
    if (bOk && Human())
      Out() << "bootloader updated from '" << m_options.szFile << "'" << std::endl;
    if (!bOk) m_console.Error("the bootloader was not updated");
    return Finish(bOk, json, true);
  }

  const Options& m_options;
  const BootloadIo& m_io;
  Console& m_console;
  EventSink m_sink;
  Variant m_variant = Variant::Simulation;
  std::int32_t m_nSlot = 0;
  std::string m_szKey;
  std::unique_ptr<ScaledClock> m_pClock;
  std::unique_ptr<KC::ICommunicationDevice> m_pDevice;
  std::unique_ptr<IBootloader> m_pBootloader;
  InterruptWatcher* m_pWatcher = nullptr;
};

void BuildParser(CLI::App& app, Options& o) {
  app.set_help_flag("-h,--help", "this help");
  app.require_subcommand(1);
  app.fallthrough();
  app.add_flag("--sim", o.bSim, "the simulated unit (the default when no device is given)");
  app.add_option("--serial", o.szSerial, "a serial line, e.g. /dev/ttyUSB0")->type_name("PATH");
  app.add_option("--udp", o.szUdp, "a unit on UDP")->type_name("HOST:PORT");
  app.add_option("--tcp", o.szTcp, "a unit on TCP")->type_name("HOST:PORT");
  app.add_option("--protocol", o.szProtocol, "the bootloader on that device (default packet)")
      ->type_name("packet|text");
  app.add_option("--baud", o.nBaud, "download speed in bit/s")->type_name("RATE");
  app.add_option("--break-ms", o.nBreakMS, "BREAK length in ms, 0 to 10000 (packet; default 300)")
      ->type_name("N");
  app.add_flag("--no-break", o.bNoBreak, "do not wake the unit (packet)");
  app.add_flag("--unlock", o.bUnlock, "wake with the unlock text instead of a BREAK (packet)");
  app.add_flag("--brenvik", o.bBrenvik, "Brenvik mode (packet, serial)");
  app.add_option("--key-file", o.szKeyFile,
                 "the update access text, for update-bootloader (else read from standard input)")
      ->type_name("PATH");
  app.add_flag("--json", o.bJson, "one JSON object on stdout: the result, \"ok\" and \"status\"");
  app.add_flag("--quiet", o.bQuiet, "no status lines and no progress bar");
  app.add_flag("--sim-instant", o.bSimInstant,
               "the simulated unit without its pauses (for tests and scripts)");
  app.add_option("--sim-speed", o.dSimSpeed, "the simulated unit's pauses N times as fast")
      ->type_name("N");

  const auto command = [&](const char* szName, const char* szHelp) {
    CLI::App* pSub = app.add_subcommand(szName, szHelp);
    pSub->callback([&o, szName] { o.szCommand = szName; });
    return pSub;
  };
  command("info", "host-side and unit bootloader versions");
  command("slots", "the slot table: slot, name, length, CRC, which runs");
  command("erase", "erase a slot")->add_option("SLOT", o.szSlot)->required();
  CLI::App* pActivate =
      command("activate", "make a slot the one that runs (--force: also one holding no image)");
  pActivate->add_option("SLOT", o.szSlot)->required();
  pActivate->add_flag("--force", o.bForce,
                      "also a slot whose entry holds no image (packet protocol)");
  CLI::App* pDownload = command("download", "download an image into a slot");
  pDownload->add_option("SLOT", o.szSlot)->required();
  pDownload->add_option("FILE", o.szFile)->required();
  CLI::App* pVerify =
      command("verify", "compare a slot's length, CRC and name with the image in FILE");
  pVerify->add_option("SLOT", o.szSlot)->required();
  pVerify->add_option("FILE", o.szFile)->required();
  command("file-version", "the version text inside an image")
      ->add_option("FILE", o.szFile)
      ->required();
  command("update-bootloader", "replace the unit's bootloader")
      ->add_option("FILE", o.szFile)
      ->required();
}

// A one-line form of a parse error.
std::string ParseMessage(const std::vector<std::string>& args, const CLI::ParseError& e) {
  for (const std::string& a : args) {
    if (!a.starts_with("-")) continue;
    const std::string szName = a.substr(0, a.find('='));
    if (!IsOneOf(szName, kFlags) && !IsOneOf(szName, kValueOptions)) {
      return "unknown option '" + szName + "'";
    }
  }
  const auto word = FirstWord(args);
  if (!word) return "no command given";
  if (!IsOneOf(*word, kCommands)) return "unknown command '" + *word + "'";
  std::string sz = e.what();
  std::replace(sz.begin(), sz.end(), '\n', ' ');
  return sz;
}

int RunCommand(const std::vector<std::string>& args, const BootloadIo& io) {
  Options options;
  // --json is looked for before parsing, so that a usage error is JSON too.
  options.bJson = std::find(args.begin(), args.end(), "--json") != args.end();
  Console console(io.err, io.bErrIsTerminal, false);

  CLI::App app(
      "bootload: firmware update of embedded units over a serial line, UDP or TCP, or "
      "of a simulated unit",
      "bootload");
  BuildParser(app, options);
  const auto usageJson = [&](const std::string& szError) {
    if (!options.bJson) return;
    JsonObject json;
    json.Bool("ok", false).String("error", szError).Strings("status", {});
    io.out << json.Text() << std::endl;
  };
  // `--udp=` would take the next word as its value, and the error would name
  // the missing command instead.
  for (const char* szDevice : {"--serial", "--udp", "--tcp"}) {
    if (std::find(args.begin(), args.end(), std::string(szDevice) + "=") == args.end()) continue;
    const std::string szError = std::string(szDevice) + " needs a value";
    console.Error(szError);
    io.err << kszUsage << std::endl;
    usageJson(szError);
    return kExitUsage;
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    io.out << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const std::string szError = ParseMessage(args, e);
    console.Error(szError);
    io.err << kszUsage << std::endl;
    usageJson(szError);
    return kExitUsage;
  }
  options.bProtocolGiven = app.count("--protocol") > 0;
  options.bBreakMSGiven = app.count("--break-ms") > 0;
  for (const auto& [szName, szValue] :
       {std::pair{"--serial", &options.szSerial}, std::pair{"--udp", &options.szUdp},
        std::pair{"--tcp", &options.szTcp}}) {
    if (app.count(szName) > 0 && szValue->empty()) options.szEmptyDevice = szName;
  }

  Console runConsole(io.err, io.bErrIsTerminal, options.bQuiet);
  Session session(options, io, runConsole);
  std::string szError;
  int nExit = kExitFailed;
  try {
    return session.Run();
  } catch (const UsageError& e) {
    runConsole.Error(e.what());
    io.err << kszUsage << std::endl;
    szError = e.what();
    nExit = kExitUsage;
  } catch (const OpenError& e) {
    runConsole.Error(e.what());
    szError = e.what();
    nExit = kExitUsage;
  } catch (const KC::DeviceError& e) {
    runConsole.Error(e.what());
    szError = e.what();
    nExit = kExitUsage;
  } catch (const Bootloader::ImageFileError& e) {
    runConsole.Error(e.what());
    szError = e.what();
    nExit = kExitUsage;
  } catch (const std::exception& e) {
    szError = std::string("unexpected error: ") + e.what();
    runConsole.Error(szError);
    nExit = kExitFailed;
  }
  session.PrintFailureJson(szError);
  return nExit;
}

}  // namespace

int RunBootload(const std::vector<std::string>& args, const BootloadIo& io) {
  int nExit = RunCommand(args, io);
  // A result that did not reach its reader (a full disk, a closed stdout) is
  // no success, whatever the unit did.
  io.out.flush();
  if (!io.out) {
    Console(io.err, io.bErrIsTerminal, false)
        .Error("the result could not be written to standard output");
    if (nExit == kExitOk) nExit = kExitFailed;
  }
  return nExit;
}

}  // namespace Bootload
