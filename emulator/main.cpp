// bootload-unit: an emulated unit for host programs without hardware. It serves
// the packet or the text protocol over a pty, UDP or TCP on 127.0.0.1, with
// optional faults, and writes its state as JSON on exit.
#include "PacketUnit.h"
#include "TextUnit.h"
#include "Transport.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

namespace {

namespace E = Bootloader::Emulator;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitLink = 3;
constexpr int kExitState = 4;

E::FaultRule RuleOption(const std::string& szText, const char* szOption, bool bClose) {
  E::FaultRule rule;
  if (szText.empty()) return rule;
  if (!(bClose ? E::ParseCloseRule(szText, rule) : E::ParseFaultRule(szText, rule))) {
    throw CLI::ValidationError(szOption, "expects N, N@SKIP or P% (not '" + szText + "')");
  }
  return rule;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Emulated bootloader unit (packet or text protocol) with fault injection"};
  std::string szProtocol = "packet";
  bool bPty = false;
  int nUdpPort = -1;
  int nTcpPort = -1;
  int nSlots = 0;
  std::string szVersion = "1.0.0.0";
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

  app.add_option("--protocol", szProtocol, "packet or text")
      ->check(CLI::IsMember({"packet", "text"}));
  auto* pPty = app.add_flag("--pty", bPty, "serve on a new pty; prints 'pty: PATH' for the host");
  auto* pUdp = app.add_option("--udp", nUdpPort, "serve on UDP 127.0.0.1:PORT (0: any free port)")
                   ->check(CLI::Range(0, 65535));
  auto* pTcp = app.add_option("--tcp", nTcpPort, "serve on TCP 127.0.0.1:PORT (0: any free port)")
                   ->check(CLI::Range(0, 65535));
  pPty->excludes(pUdp, pTcp);
  pUdp->excludes(pTcp);
  app.add_option("--slots", nSlots, "number of slots, 1 to 4 (default 4 packet, 3 text)")
      ->check(CLI::Range(1, 4));
  app.add_option("--version", szVersion, "bootloader version A.B.C.D");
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
  app.add_option("--max-baud", nMaxBaud, "packet: refuse speed changes above this rate")
      ->check(CLI::IsMember({2400, 4800, 9600, 19200, 38400, 57600, 115200}));
  app.add_option("--exit-after-s", dExitAfterS, "stop after this many seconds")
      ->check(CLI::NonNegativeNumber);

  E::FaultPlan plan;
  try {
    app.parse(argc, argv);
    if (!bPty && nUdpPort < 0 && nTcpPort < 0) {
      throw CLI::RequiredError("one of --pty, --udp PORT, --tcp PORT");
    }
    plan.dropAnswer = RuleOption(szDrop, "--drop-answers", false);
    plan.rejectRequest = RuleOption(szReject, "--reject", false);
    plan.corruptCrc = RuleOption(szCorrupt, "--corrupt-crc", false);
    plan.delayAnswer = RuleOption(szDelayAnswers, "--delay-answers", false);
    plan.duplicateAnswer = RuleOption(szDuplicate, "--duplicate-answers", false);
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
    const int nCode = app.exit(e);
    return nCode == 0 ? kExitOk : kExitUsage;
  }
  // A state file that cannot be written would only show at exit, after the
  // whole run it was meant to record.
  if (!szStateFile.empty() && !std::ofstream(szStateFile, std::ios::app)) {
    std::cerr << "bootload-unit: cannot write " << szStateFile << "\n";
    return kExitState;
  }
  plan.nDelayMS = nDelayMS;
  plan.nDuplicateAfterMS = nDuplicateAfterMS;
  plan.nSeed = nSeed;

  std::unique_ptr<E::EmulatedUnit> pUnit;
  if (szProtocol == "packet") {
    E::PacketUnitConfig config;
    if (nSlots > 0) config.nSlots = nSlots;
    if (!E::ParseVersionWords(szVersion, config.nVersionWord)) {
      std::cerr << "--version: expects four numbers A.B.C.D of 16 bits\n";
      return kExitUsage;
    }
    config.ucUnlockMask = static_cast<std::uint8_t>(nUnlockMask);
    config.nMaxBaudRate = nMaxBaud;
    config.faults = plan;
    pUnit = std::make_unique<E::PacketUnit>(config);
  } else {
    E::TextUnitConfig config;
    if (nSlots > 0) config.nSlots = nSlots;
    config.szBootloaderVersion = "Bootloader " + szVersion;
    config.ucEraseConfirm = static_cast<std::uint8_t>(nEraseConfirm);
    config.nExpectedImageLength = nImageLength;
    config.bStartsInBootloader = !bAsleep;
    config.faults = plan;
    pUnit = std::make_unique<E::TextUnit>(config);
  }

  // Signals end the run through a descriptor, so the state is still written.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int nSignalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  E::UnitServer server(*pUnit);
  server.AddStopDescriptor(nSignalFd);
  std::ofstream rxLog;
  if (!szRxLog.empty()) {
    rxLog.open(szRxLog, std::ios::binary | std::ios::app);
    if (!rxLog) {
      std::cerr << "bootload-unit: cannot write " << szRxLog << "\n";
      return kExitState;
    }
    // Flushed at once: the host's test reads it while the unit still runs.
    server.OnReceived([&rxLog](std::span<const std::uint8_t> bytes) {
      rxLog.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
      rxLog.flush();
    });
  }
  std::string szError;
  bool bOpened = false;
  if (bPty) {
    bOpened = server.OpenPty(szError);
    if (bOpened) std::cout << "pty: " << server.SlavePath() << std::endl;
    server.OnPtyReopened(
        [](const std::string& szPath) { std::cout << "pty: " << szPath << std::endl; });
  } else if (nUdpPort >= 0) {
    bOpened = server.OpenUdp(static_cast<std::uint16_t>(nUdpPort), szError);
    if (bOpened) std::cout << "udp: 127.0.0.1:" << server.Port() << std::endl;
  } else {
    bOpened = server.OpenTcp(static_cast<std::uint16_t>(nTcpPort), szError);
    if (bOpened) std::cout << "tcp: 127.0.0.1:" << server.Port() << std::endl;
  }
  if (!bOpened) {
    std::cerr << "bootload-unit: " << szError << "\n";
    return kExitLink;
  }

  server.Run(static_cast<std::int64_t>(dExitAfterS * 1000.0));
  if (nSignalFd >= 0) ::close(nSignalFd);

  if (!szStateFile.empty()) {
    std::ofstream file(szStateFile);
    pUnit->WriteStateJson(file);
    if (!file) {
      std::cerr << "bootload-unit: cannot write " << szStateFile << "\n";
      return kExitState;
    }
  }
  return kExitOk;
}
