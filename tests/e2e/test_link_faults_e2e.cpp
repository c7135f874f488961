// The links against deliberate faults, as a user meets them: the bootload tool
// and the bootload-unit program as processes over a pty, UDP and TCP (IPv4 and
// IPv6 loopback). One program per serial line, one port per unit, a closed
// link and a slow text unit each with their own exit code, a repeated
// acceptance that does not stand in for a refused Commit, and no core dump
// that holds an access text. Real time, each case a few seconds.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "ToolProcesses.h"
#include "support/SRecordBuilder.h"

#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>
#include <bootloader/interface/CoreDumpGuard.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <gtest/gtest.h>

#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using BootloaderTest::ToolRun;
using BootloaderTest::UnitProcess;

constexpr char kAccessText[] = "Tq7Vn2Lp9Xc4Rb8Hs1Md6Wk3Jf5Zg0YaE";

// Runs `bootload szArgs` with stderr in the output; the exit code and both.
ToolRun ToolWithErrors(const std::string& szArgs) {
  return BootloaderTest::Tool(szArgs + " 2>&1 #");
}

std::string AddressOf(const UnitProcess& unit) {
  const std::string& sz = unit.FirstLine();
  const auto nColon = sz.find(": ");
  return nColon == std::string::npos ? "" : sz.substr(nColon + 2);
}

std::string ReadFile(const std::string& szPath) {
  std::ifstream file(szPath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A name of this machine that resolves to ::1 alone, or empty.
std::string IPv6LoopbackName() {
  for (const char* szName : {"localhost", "ip6-localhost", "ip6-loopback", "localhost6"}) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* pResult = nullptr;
    if (::getaddrinfo(szName, nullptr, &hints, &pResult) != 0) continue;
    bool bOnlyIPv6 = pResult != nullptr;
    for (const addrinfo* p = pResult; p != nullptr; p = p->ai_next)
      bOnlyIPv6 = bOnlyIPv6 && p->ai_family == AF_INET6;
    ::freeaddrinfo(pResult);
    if (bOnlyIPv6) return szName;
  }
  return "";
}

TEST(LinkFaultsE2e, UnitsServeAndHostsReachThemOverIPv6) {
  for (const char* szLink : {"--udp", "--tcp"}) {
    SCOPED_TRACE(szLink);
    UnitProcess unit({szLink, "0", "--host", "::1", "--exit-after-s", "30"});
    const std::string szAddress = AddressOf(unit);
    ASSERT_EQ(szAddress.rfind("[::1]:", 0), 0U) << unit.FirstLine();
    const ToolRun run = BootloaderTest::Tool(std::string(szLink) + " '" + szAddress + "' info");
    EXPECT_EQ(run.nExit, 0);
    EXPECT_NE(run.szOut.find("Bootloader firmware version 1-0-0-0"), std::string::npos)
        << run.szOut;
    const std::string szName = IPv6LoopbackName();
    if (!szName.empty()) {
      const std::string szPort = szAddress.substr(szAddress.rfind(':') + 1);
      EXPECT_EQ(
          BootloaderTest::Tool(std::string(szLink) + " " + szName + ":" + szPort + " info").nExit,
          0);
    }
  }
}

TEST(LinkFaultsE2e, EveryUnitHasAPortOfItsOwnAndATakenPortIsRefused) {
  UnitProcess units({"--udp", "0", "--count", "2000", "--exit-after-s", "30"});
  std::set<std::string> addresses{units.FirstLine()};
  for (int i = 1; i < 2000; ++i) addresses.insert(units.NextLine());
  EXPECT_EQ(addresses.size(), 2000U);

  for (const char* szLink : {"--udp", "--tcp"}) {
    SCOPED_TRACE(szLink);
    UnitProcess first({szLink, "0", "--exit-after-s", "30"});
    const std::string szPort = AddressOf(first).substr(AddressOf(first).rfind(':') + 1);
    UnitProcess second({szLink, szPort, "--exit-after-s", "30"});
    EXPECT_EQ(second.FirstLine(), "");
    EXPECT_EQ(second.Stop(), 3);
  }
}

TEST(LinkFaultsE2e, ASerialLineHeldByAnotherProgramIsInUse) {
  UnitProcess unit({"--pty", "--exit-after-s", "30"});
  const std::string szPty = AddressOf(unit);
  {
    const Kestrix::Communication::SerialPort holder(szPty);
    const ToolRun run = ToolWithErrors("--serial " + szPty + " info");
    EXPECT_EQ(run.nExit, 3);
    EXPECT_NE(run.szOut.find("cannot open " + szPty + ": in use by another program"),
              std::string::npos)
        << run.szOut;
  }
  EXPECT_EQ(BootloaderTest::Tool("--serial " + szPty + " info").nExit, 0);
}

TEST(LinkFaultsE2e, ATcpLinkTheUnitClosesIsADeviceFault) {
  const BootloaderTest::TempFile file(
      BootloaderTest::SRecordFile(BootloaderTest::MakeImage(3000, "Closed 1.0")));
  UnitProcess unit({"--tcp", "0", "--close-after", "3", "--exit-after-s", "60"});
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = ToolWithErrors("--tcp " + AddressOf(unit) + " download 1 " + file.Path());
  EXPECT_EQ(run.nExit, 3) << run.szOut;
  // The packet lost with the link waits its reply time-out and late-answer
  // window once; nothing after it waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST(LinkFaultsE2e, ATextUnitAnswering1500msLateHasNotAnswered) {
  UnitProcess unit({"--protocol", "text", "--pty", "--delay-ms", "1500", "--exit-after-s", "30"});
  EXPECT_EQ(BootloaderTest::Tool("--protocol text --serial " + AddressOf(unit) + " info").nExit, 6);
}

// The data packet before a Commit answered twice, the copy 60 ms behind; the
// Commit refused and its refusal lost. The copy must not count as the
// Commit's acceptance: the tool says done only with every sector committed.
// (A short answer time-out keeps the lost refusal's wait short.)
TEST(LinkFaultsE2e, ARepeatedAcceptanceDoesNotStandInForARefusedCommit) {
  const BootloaderTest::TempFile file(
      BootloaderTest::SRecordFile(BootloaderTest::MakeImage(70000, "Twice 1.0")));
  struct Link {
    const char* szUnit;
    const char* szTool;
    const char* szStep;  // the last data packet of sector 0
  };
  for (const Link& link : {Link{"--pty", "--serial", "7"}, Link{"--udp", "--udp", "127"},
                           Link{"--tcp", "--tcp", "127"}}) {
    SCOPED_TRACE(link.szUnit);
    const BootloaderTest::TempFile state("", "state.json");
    std::vector<std::string> args{link.szUnit};
    if (std::string(link.szUnit) != "--pty") args.push_back("0");
    const std::string szNext = std::to_string(std::stoi(link.szStep) + 1);
    for (const std::string& sz : std::vector<std::string>{
             "--faults-on", "data,commit", "--duplicate-answers", "1@" + std::string(link.szStep),
             "--duplicate-after-ms", "60", "--reject", "1@" + szNext, "--drop-answers",
             "1@" + szNext, "--state", state.Path(), "--exit-after-s", "60"}) {
      args.push_back(sz);
    }
    UnitProcess unit(args);
    const ToolRun run =
        BootloaderTest::Tool(std::string(link.szTool) + " " + AddressOf(unit) +
                             " --baud 115200 --timeout-answer-ms 1000 download 0 " + file.Path());
    unit.Stop();
    const std::string szState = ReadFile(state.Path());
    const bool bAllCommitted =
        szState.find("\"sectorsAnnounced\": 2, \"sectorsCommitted\": 2") != std::string::npos;
    EXPECT_TRUE(run.nExit != 0 || bAllCommitted) << szState;
    EXPECT_EQ(run.nExit, 0);
  }
}

bool CoreFileHolds(const std::string& szFolder, const std::string& szText) {
  for (const auto& entry : std::filesystem::directory_iterator(szFolder)) {
    if (ReadFile(entry.path().string()).find(szText) != std::string::npos) return true;
  }
  return false;
}

bool AnyFileIn(const std::string& szFolder) {
  return std::filesystem::directory_iterator(szFolder) != std::filesystem::directory_iterator();
}

// In a child with core dumps allowed and `szFolder` as its working folder
// (where this machine's core pattern puts a core), runs `body`; the parent runs
// `fnMeanwhile`, and ends the child with SIGABRT nAfterMS later.
void AbortedChild(const std::string& szFolder, int nAfterMS, const std::function<void()>& body,
                  const std::function<void()>& fnMeanwhile = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_CORE, &limit);
    if (::chdir(szFolder.c_str()) != 0) ::_exit(100);
    body();
    ::_exit(0);
  }
  if (fnMeanwhile) fnMeanwhile();
  std::this_thread::sleep_for(std::chrono::milliseconds(nAfterMS));
  ::kill(pid, SIGABRT);
  int nStatus = 0;
  ::waitpid(pid, &nStatus, 0);
  EXPECT_TRUE(WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGABRT);
}

// A fresh empty folder for a child's core files.
std::string CoreFolder(const char* szName) {
  const auto path = std::filesystem::temp_directory_path() /
                    (std::string("bootload-core-") + szName + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path.string();
}

TEST(LinkFaultsE2e, AnAccessTextHeldDuringATransferIsInNoCoreDump) {
  const std::string szText(kAccessText);
  const BootloaderTest::TempFile file(
      BootloaderTest::SRecordFile(BootloaderTest::MakeImage(70000, "QVD Boot 4.0.0")));
  // The transfer: a bootloader update over UDP, slowed so that it is under
  // way when the signal comes.
  const auto transfer = [&](bool bGuarded) {
    return [&, bGuarded] {
      std::optional<Bootloader::CoreDumpGuard> guard;
      if (bGuarded) guard.emplace();
      UnitProcess unit({"--udp", "0", "--delay-ms", "20", "--exit-after-s", "10"});
      const std::string szAddress = AddressOf(unit);
      const auto nColon = szAddress.rfind(':');
      Kestrix::Communication::UDPPort port(
          szAddress.substr(0, nColon),
          static_cast<std::uint16_t>(std::stoi(szAddress.substr(nColon + 1))));
      Bootloader::CQVDBootLoader bootloader(true, false);
      bootloader.Settings().SetUpdateAccessText(szText);
      const std::string szKey(szText);
      bootloader.UpdateBootloader(szKey, file.Path(), &port);
    };
  };
  // Without the guard the core holds the text: the check can see a leak.
  const std::string szOpen = CoreFolder("open");
  AbortedChild(szOpen, 1500, transfer(false));
  if (!AnyFileIn(szOpen)) GTEST_SKIP() << "this machine writes no core files into the folder";
  EXPECT_TRUE(CoreFileHolds(szOpen, szText));

  const std::string szGuarded = CoreFolder("guarded");
  AbortedChild(szGuarded, 1500, transfer(true));
  EXPECT_FALSE(AnyFileIn(szGuarded));

  // The tool turns core dumps off before it reads the text: here it waits for
  // the rest of a line that already holds the text.
  const std::string szTool = CoreFolder("tool");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  AbortedChild(
      szTool, 500,
      [&] {
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[1]);
        ::execl(BOOTLOAD_TOOL_PATH, BOOTLOAD_TOOL_PATH, "--udp", "127.0.0.1:9", "update-bootloader",
                file.Path().c_str(), static_cast<char*>(nullptr));
      },
      [&] {
        ::close(fds[0]);
        EXPECT_EQ(::write(fds[1], szText.data(), szText.size()),
                  static_cast<ssize_t>(szText.size()));
      });
  ::close(fds[1]);
  EXPECT_FALSE(CoreFileHolds(szTool, szText));
  EXPECT_FALSE(AnyFileIn(szTool));
  for (const std::string& sz : {szOpen, szGuarded, szTool}) std::filesystem::remove_all(sz);
}

}  // namespace

#endif
