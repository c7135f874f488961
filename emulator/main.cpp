// bootload-unit: an emulated unit for host programs without hardware. It serves
// the packet or the text protocol over a pty, UDP or TCP on 127.0.0.1, with
// optional faults, and writes its state as JSON on exit. With --count N it
// serves N units at once, each with its own state, link and thread, so that a
// production line of units lives in one process.
#include "PacketUnit.h"
#include "TextUnit.h"
#include "Transport.h"
#include "os/StopSignals.h"

#include <bootloader/core/LineSpeeds.h>
#include <bootloader/interface/LibraryVersion.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;

// kExitLink is for a link that does not open, kExitState for a state file or receive log that
// cannot be written.
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitLink = 3;
constexpr int kExitState = 4;
// Enough for the largest production line measured here; each unit costs a
// thread and a descriptor or two.
constexpr int kMaxUnits = 4096;

// Turns an option's text into a fault rule; an empty text, the option not given, yields the
// default rule. Bad text throws a CLI error, so calls belong inside main's try block, which prints
// it and returns the usage code.
E::FaultRule RuleOption(const std::string& szText, const char* szOption, bool bClose) {
  E::FaultRule rule;
  if (szText.empty()) return rule;
  if (!(bClose ? E::ParseCloseRule(szText, rule) : E::ParseFaultRule(szText, rule))) {
    throw CLI::ValidationError(szOption, "expects N, N@SKIP or P% (not '" + szText + "')");
  }
  return rule;
}

// The state or received-bytes file of unit `nIndex` of `nCount`: the file
// itself for one unit, else the index before the extension (units.json:
// units.0.json, units.1.json).
std::string IndexedFile(const std::string& szFile, int nIndex, int nCount) {
  if (szFile.empty() || nCount == 1) return szFile;
  const auto nSlash = szFile.rfind('/');
  const auto nDot = szFile.rfind('.');
  // A dot counts as the start of an extension only inside the file name and not as its first
  // character. So "run.d/units" becomes "run.d/units.0" and "out/.units" becomes "out/.units.0",
  // while "out/units.json" becomes "out/units.0.json".
  const bool bExtension =
      nDot != std::string::npos && nDot > 0 && (nSlash == std::string::npos || nDot > nSlash + 1);
  const std::string szIndex = "." + std::to_string(nIndex);
  if (!bExtension) return szFile + szIndex;
  return szFile.substr(0, nDot) + szIndex + szFile.substr(nDot);
}

// --version: this program's, the library's, and what each protocol's
// emulated bootloader answers to a version query unless told otherwise.
std::string VersionText() {
  // Default configurations supply the versions shown, so this text follows the defaults in the
  // config types instead of repeating them.
  const E::PacketUnitConfig packet;
  const E::TextUnitConfig text;
  std::string szPacket;
  for (const std::int16_t nWord : packet.nVersionWord) {
    szPacket += (szPacket.empty() ? "" : ".") + std::to_string(nWord);
  }
  return "bootload-unit " BOOTLOAD_UNIT_VERSION "\nlibrary " +
         std::string(Bootloader::LibraryVersion()) +
         "\npacket protocol: emulated bootloader version " + szPacket +
         " (--bootloader-version sets it)\ntext protocol: emulated bootloader \"" +
         text.szBootloaderVersion + "\" (--bootloader-version sets it)";
}

// An IPv6 address in brackets, as device addresses write it ("[::1]").
std::string HostText(const std::string& szHost) {
  // Only an IPv6 address contains a colon here; without brackets its end could not be told from
  // the port that follows, as in "[::1]:5000".
  return szHost.find(':') != std::string::npos ? "[" + szHost + "]" : szHost;
}

}  // namespace

// Works in stages: parse the options, check that the state files can be written, build the units,
// open every link, serve, then write the states. A failure before serving returns at once, so no
// thread has started by then and no state is written.
int main(int argc, char** argv) {
  CLI::App app{"Emulated bootloader unit (packet or text protocol) with fault injection"};
  std::string szProtocol = "packet";
  bool bPty = false;
  // -1 means the option was not given, because 0 is a valid request for a free port.
  int nUdpPort = -1;
  int nTcpPort = -1;
  // 0 means not given; the range check refuses it from the command line, and the protocol's own
  // default then stays in its configuration.
  int nSlots = 0;
  std::string szVersion = "1.0.0.0";
  // Both defaults come from a default BootloaderSettings, so they follow the library's values
  // without a copy here.
  int nUnlockMask = Bootloader::BootloaderSettings{}.UnlockMask();
  int nEraseConfirm = Bootloader::BootloaderSettings{}.EraseConfirm();
  std::size_t nImageLength = 0;
  bool bAsleep = false;
  std::string szDrop, szReject, szCorrupt, szDelayAnswers, szDuplicate, szCloseAfter;
  int nDelayMS = 0;
  int nDuplicateAfterMS = 0;
  std::uint32_t nSeed = 1;
  std::string szFaultsOn = "all";
  std::string szStateFile;
  std::string szRxLog;
  int nMaxBaud = 115200;
  double dExitAfterS = 0.0;
  int nCount = 1;
  std::string szHost = E::kLoopbackAddress;

  app.add_option("--protocol", szProtocol, "packet or text")
      ->check(CLI::IsMember({"packet", "text"}));
  auto* pPty = app.add_flag("--pty", bPty, "serve on a new pty; prints 'pty: PATH' for the host");
  auto* pUdp = app.add_option("--udp", nUdpPort,
                              "serve on UDP HOST:PORT (0: any free port); fails when the port "
                              "is taken")
                   ->check(CLI::Range(0, 65535));
  auto* pTcp = app.add_option("--tcp", nTcpPort,
                              "serve on TCP HOST:PORT (0: any free port); fails when the port "
                              "is taken")
                   ->check(CLI::Range(0, 65535));
  app.add_option("--host", szHost,
                 "the local address to serve on, 127.0.0.1 (the default) or ::1 for IPv6");
  // Together these exclusions allow at most one kind of link. That at least one was chosen is
  // checked after parsing.
  pPty->excludes(pUdp, pTcp);
  pUdp->excludes(pTcp);
  app.add_option("--slots", nSlots, "number of slots, 1 to 4 (default 4 packet, 3 text)")
      ->check(CLI::Range(1, 4));
  // The parser reports this flag, like the help flag, by throwing a ParseError with exit code 0;
  // the catch below turns that into kExitOk.
  app.set_version_flag("--version", VersionText(),
                       "the versions of bootload-unit, of the library and of the emulated "
                       "bootloaders");
  app.add_option("--bootloader-version", szVersion,
                 "the emulated bootloader's version A.B.C.D (default 1.0.0.0)");
  app.add_option("--unlock-mask", nUnlockMask, "unlock mask of the bootloader update (packet)")
      ->check(CLI::Range(0, 255));
  app.add_option("--erase-confirm", nEraseConfirm, "erase confirmation constant (text)")
      ->check(CLI::Range(0, 255));
  app.add_option("--image-length", nImageLength,
                 "text: the image length a download brings (default: up to a quiet pause)");
  app.add_flag("--asleep", bAsleep, "text: the unit runs its application until the wake-up");
  app.add_option("--drop-answers", szDrop, "drop answers: N, N@SKIP or P%");
  app.add_option("--reject", szReject, "reject requests (acknowledgement 1): N, N@SKIP or P%");
  app.add_option("--corrupt-crc", szCorrupt, "corrupt the CRC of answers: N, N@SKIP or P%");
  app.add_option("--delay-ms", nDelayMS, "delay answers by this many ms")
      ->check(CLI::Range(0, 600000));
  app.add_option("--delay-answers", szDelayAnswers, "which answers to delay (default: all)");
  app.add_option("--duplicate-answers", szDuplicate,
                 "packet: send answers a second time: N, N@SKIP or P%");
  app.add_option("--duplicate-after-ms", nDuplicateAfterMS,
                 "ms between an answer and its second copy")
      ->check(CLI::Range(0, 600000));
  app.add_option("--close-after", szCloseAfter,
                 "close the link at the N-th data packet/block, or P%");
  app.add_option("--faults-on", szFaultsOn,
                 "requests whose answers the faults count: all, data, or (packet) request "
                 "types joined by commas: init, data, commit, table-read, table-write, baud, "
                 "version, update-init, update-commit, extended-commit, or a code such as 0x05");
  app.add_option("--seed", nSeed, "seed of the fault and challenge draws");
  app.add_option("--state", szStateFile, "write the unit's state as JSON to FILE on exit");
  app.add_option("--rx-log", szRxLog, "append every byte received, as it came, to FILE");
  // Limited to the rates in the library's kLineSpeeds, so a number between two of them is a usage
  // error.
  app.add_option("--max-baud", nMaxBaud, "packet: refuse speed changes above this rate")
      ->check(CLI::IsMember(std::vector<int>(Bootloader::Core::kLineSpeeds.begin(),
                                             Bootloader::Core::kLineSpeeds.end())));
  app.add_option("--exit-after-s", dExitAfterS, "stop after this many seconds")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--count", nCount,
                 "serve N units, each with its own state: on consecutive ports from PORT (0: "
                 "any free ones), or N ptys; --state FILE then writes FILE with the unit's "
                 "index before the extension (units.0.json, ...)")
      ->check(CLI::Range(1, kMaxUnits));

  // The option that set the emulated bootloader's version was once --version;
  // an old command line must not print the versions and exit as if it had served.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--version" && argv[i + 1][0] != '-') {
      std::cerr << "bootload-unit: --version takes no value; the emulated bootloader's version "
                   "is --bootloader-version "
                << argv[i + 1] << "\n";
      return kExitUsage;
    }
  }
  E::FaultPlan plan;
  try {
    app.parse(argc, argv);
    // The checks that span several options throw the parser's own error types, so they are
    // reported in the same way as its errors.
    if (!bPty && nUdpPort < 0 && nTcpPort < 0) {
      throw CLI::RequiredError("one of --pty, --udp PORT, --tcp PORT");
    }
    // Counts uses of the option instead of comparing its value, so giving the default address
    // together with --pty is refused too.
    if (bPty && app.count("--host") > 0) {
      throw CLI::ValidationError("--host", "is for --udp and --tcp, not --pty");
    }
    plan.dropAnswer = RuleOption(szDrop, "--drop-answers", false);
    plan.rejectRequest = RuleOption(szReject, "--reject", false);
    plan.corruptCrc = RuleOption(szCorrupt, "--corrupt-crc", false);
    plan.delayAnswer = RuleOption(szDelayAnswers, "--delay-answers", false);
    plan.duplicateAnswer = RuleOption(szDuplicate, "--duplicate-answers", false);
    // Fills both scope fields of the plan; the check that follows needs messageTypes, so it has to
    // come after this.
    if (!E::ParseFaultScope(szFaultsOn, plan.bDataOnly, plan.messageTypes)) {
      throw CLI::ValidationError(
          "--faults-on",
          "expects all, data, or request types (names or 0xNN) joined by commas (not '" +
              szFaultsOn + "')");
    }
    // The text protocol has no request types and does not repeat answers.
    if (szProtocol == "text" && (!plan.messageTypes.empty() || !szDuplicate.empty())) {
      throw CLI::ValidationError("--faults-on/--duplicate-answers",
                                 "a request type and repeated answers are packet protocol only");
    }
    plan.closeLink = RuleOption(szCloseAfter, "--close-after", true);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the message or the help text. Its many nonzero codes are folded into
    // kExitUsage, so a caller sees just one code for a wrong command line.
    const int nCode = app.exit(e);
    return nCode == 0 ? kExitOk : kExitUsage;
  }
  // A state file that cannot be written would only show at exit, after the
  // whole run it was meant to record.
  for (int i = 0; i < nCount; ++i) {
    const std::string szFile = IndexedFile(szStateFile, i, nCount);
    // Append mode creates a missing file but leaves an existing one as it was. Old contents are
    // therefore kept until the new state is written after the run.
    if (!szFile.empty() && !std::ofstream(szFile, std::ios::app)) {
      std::cerr << "bootload-unit: cannot write " << szFile << "\n";
      return kExitState;
    }
  }
  plan.nDelayMS = nDelayMS;
  plan.nDuplicateAfterMS = nDuplicateAfterMS;
  plan.nSeed = nSeed;

  E::PacketUnitConfig packetConfig;
  E::TextUnitConfig textConfig;
  // Only the chosen protocol's configuration is filled in; the other stays at its defaults and is
  // not used.
  if (szProtocol == "packet") {
    if (nSlots > 0) packetConfig.nSlots = nSlots;
    // The packet protocol sends the version as numbers, so the text has to parse into words; the
    // text protocol below puts it into its answer line as it stands.
    if (!E::ParseVersionWords(szVersion, packetConfig.nVersionWord)) {
      std::cerr << "--bootloader-version: expects four numbers A.B.C.D of 16 bits\n";
      return kExitUsage;
    }
    // The option's range of 0 to 255 makes this cast lossless, as it does for the erase
    // confirmation below.
    packetConfig.ucUnlockMask = static_cast<std::uint8_t>(nUnlockMask);
    packetConfig.nMaxBaudRate = nMaxBaud;
    packetConfig.faults = plan;
  } else {
    if (nSlots > 0) textConfig.nSlots = nSlots;
    textConfig.szBootloaderVersion = "Bootloader " + szVersion;
    textConfig.ucEraseConfirm = static_cast<std::uint8_t>(nEraseConfirm);
    textConfig.nExpectedImageLength = nImageLength;
    textConfig.bStartsInBootloader = !bAsleep;
    textConfig.faults = plan;
  }
  // With --pty both ports are -1, so the range check is skipped and no port is used.
  const int nBasePort = nUdpPort >= 0 ? nUdpPort : nTcpPort;
  // Units take consecutive ports, so the last one must exist too: from 65530, six units end at
  // 65535 and fit, a seventh would not. Base port 0 needs no check because each unit then gets a
  // free port of its own.
  if (nBasePort > 0 && nBasePort + nCount - 1 > 65535) {
    std::cerr << "--count: ports " << nBasePort << " to " << nBasePort + nCount - 1
              << " do not all exist\n";
    return kExitUsage;
  }
  // Declared before the servers, which hold references to the units, so the units are destroyed
  // after them. Every unit is built from the same configuration, including the same seed.
  std::vector<std::unique_ptr<E::EmulatedUnit>> units;
  for (int i = 0; i < nCount; ++i) {
    if (szProtocol == "packet") {
      units.push_back(std::make_unique<E::PacketUnit>(packetConfig));
    } else {
      units.push_back(std::make_unique<E::TextUnit>(textConfig));
    }
  }

  // The lines that name each unit's link come in the units' order; a pty
  // reopened later is told from its serving thread.
  std::mutex outputMutex;
  // Held by pointer because a UnitServer cannot be copied and its address must stay fixed: the
  // signal handling and the threads keep pointers or references to it.
  std::vector<std::unique_ptr<E::UnitServer>> servers;
  std::vector<std::unique_ptr<std::ofstream>> rxLogs;
  for (int i = 0; i < nCount; ++i) {
    auto pServer = std::make_unique<E::UnitServer>(*units[static_cast<std::size_t>(i)]);
    if (!szRxLog.empty()) {
      // The callback below captures this stream by reference. That stays valid as the vector
      // grows, since the stream itself lives on the heap and only its pointer moves.
      auto& rxLog = *rxLogs.emplace_back(std::make_unique<std::ofstream>(
          IndexedFile(szRxLog, i, nCount), std::ios::binary | std::ios::app));
      if (!rxLog) {
        std::cerr << "bootload-unit: cannot write " << IndexedFile(szRxLog, i, nCount) << "\n";
        return kExitState;
      }
      // Flushed at once: the host's test reads it while the unit still runs.
      pServer->OnReceived([&rxLog](std::span<const std::uint8_t> bytes) {
        rxLog.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
        rxLog.flush();
      });
    }
    std::string szError;
    bool bOpened = false;
    // Base 5000 gives unit 2 port 5002; the check on the last port keeps the sum within 16 bits.
    const auto nPort = static_cast<std::uint16_t>(nBasePort > 0 ? nBasePort + i : 0);
    if (bPty) {
      bOpened = pServer->OpenPty(szError);
      // No lock is needed yet, since no serving thread runs. endl flushes, so a host that reads
      // this output through a pipe gets the path at once.
      if (bOpened) std::cout << "pty: " << pServer->SlavePath() << std::endl;
      // Several units may reopen their ptys at the same moment from different threads; the lock
      // keeps their lines whole. The host has to read the new path here, because the old one is
      // gone.
      pServer->OnPtyReopened([&outputMutex](const std::string& szPath) {
        std::lock_guard<std::mutex> lock(outputMutex);
        std::cout << "pty: " << szPath << std::endl;
      });
    } else if (nUdpPort >= 0) {
      bOpened = pServer->OpenUdp(nPort, szError, szHost);
      // Prints the server's port and not nPort, which is 0 when a free port was asked for.
      if (bOpened) std::cout << "udp: " << HostText(szHost) << ":" << pServer->Port() << std::endl;
    } else {
      bOpened = pServer->OpenTcp(nPort, szError, szHost);
      if (bOpened) std::cout << "tcp: " << HostText(szHost) << ":" << pServer->Port() << std::endl;
    }
    // One link that fails ends the whole program; the servers opened so far close their links as
    // they are destroyed.
    if (!bOpened) {
      std::cerr << "bootload-unit: " << (nCount > 1 ? "unit " + std::to_string(i) + ": " : "")
                << szError << "\n";
      return kExitLink;
    }
    servers.push_back(std::move(pServer));
  }

  // Signals end every unit's run, so the states are still written.
  std::vector<E::UnitServer*> stoppable;
  // Collected after the last server is in place, so the list covers every unit.
  for (const auto& pServer : servers) stoppable.push_back(pServer.get());
  // Set up before the first thread starts and kept until main returns, so a signal is handled
  // during the whole time of serving.
  const E::Os::StopOnSignals stopOnSignals(stoppable);
  // Seconds become whole milliseconds, so 2.5 gives 2500; the default of 0 stays 0, which Run
  // takes as no limit.
  const auto nRunForMS = static_cast<std::int64_t>(dExitAfterS * 1000.0);
  {
    // The end of this block joins the threads, as jthread does on destruction. The states below
    // are therefore read after every Run has returned, and need no lock.
    std::vector<std::jthread> threads;
    for (std::size_t i = 1; i < servers.size(); ++i) {
      threads.emplace_back([&server = *servers[i], nRunForMS] { server.Run(nRunForMS); });
    }
    // The main thread serves the first unit itself, so a single unit needs no extra thread. The
    // count is at least 1, so there is a first server.
    servers.front()->Run(nRunForMS);
  }

  int nExit = kExitOk;
  for (int i = 0; i < nCount; ++i) {
    const std::string szFile = IndexedFile(szStateFile, i, nCount);
    if (szFile.empty()) continue;
    // Opening in the default mode empties the file, so it holds the state of this run alone.
    std::ofstream file(szFile);
    units[static_cast<std::size_t>(i)]->WriteStateJson(file);
    if (!file) {
      std::cerr << "bootload-unit: cannot write " << szFile << "\n";
      // The failure is remembered but the loop goes on, so the other units' states are still
      // written.
      nExit = kExitState;
    }
  }
  return nExit;
}
