// The bootload tool against the bootload-unit program on a pty, the whole road
// as a user takes it: info, download, slots, a failing download, erase; then
// the unit's state file shows what arrived.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "ToolProcesses.h"
#include "support/SRecordBuilder.h"

#include <bootloader/core/Sha256.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// POSIX leaves this declaration to the program; posix_spawn gets it so that the tool inherits the
// test's environment.
extern char** environ;

namespace {

using BootloaderTest::Tool;
using BootloaderTest::ToolRun;
using BootloaderTest::UnitProcess;

// The tool in the background; `nSignal` goes to it once its stderr holds
// `szWhen`. Returns the exit code (128 + n after signal n) and stdout.
ToolRun ToolSignalled(const std::vector<std::string>& args, const std::string& szWhen,
                      int nSignal) {
  // nExit starts at -1 and keeps that value if the pipes or the spawn fail, so it cannot be taken
  // for an exit code or for 128 + n.
  ToolRun run;
  int outPipe[2], errPipe[2];
  if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  // The actions run in the order they were added, so the pipes are already on stdout and stderr
  // when the child closes the original descriptors.
  for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<std::string> all{BOOTLOAD_TOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // argv points into the strings of `all`, which must therefore stay alive and unchanged until the
  // spawn.
  std::vector<char*> argv;
  for (auto& sz : all) argv.push_back(sz.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, 0 on success.
  const int nSpawn = posix_spawn(&pid, BOOTLOAD_TOOL_PATH, &actions, nullptr, argv.data(), environ);
  // The parent then gives up its own write ends. While it held one, read would never report the
  // end of that pipe and the loop would use up all its rounds.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (nSpawn != 0) return run;
  std::string szErr;
  bool bSent = false;
  bool bOutOpen = true, bErrOpen = true;
  // Bounded: a tool that does not end is killed and fails the test's checks.
  for (int nRound = 0; (bOutOpen || bErrOpen) && nRound < 600; ++nRound) {
    // poll ignores an entry whose descriptor is -1, so a pipe that has ended no longer wakes the
    // loop.
    pollfd fds[2] = {{bOutOpen ? outPipe[0] : -1, POLLIN, 0},
                     {bErrOpen ? errPipe[0] : -1, POLLIN, 0}};
    // A silent tool gets 600 rounds of 100 ms, about 60 seconds. Rounds that bring output count as
    // well.
    if (::poll(fds, 2, 100) <= 0) continue;
    char buffer[4096];
    // Any event leads to a read, not POLLIN alone: a closed pipe may report only POLLHUP, and the
    // read that returns 0 is what marks it as ended.
    if (bOutOpen && fds[0].revents != 0) {
      const auto n = ::read(outPipe[0], buffer, sizeof buffer);
      if (n > 0)
        run.szOut.append(buffer, static_cast<std::size_t>(n));
      else
        bOutOpen = false;
    }
    if (bErrOpen && fds[1].revents != 0) {
      const auto n = ::read(errPipe[0], buffer, sizeof buffer);
      if (n > 0)
        szErr.append(buffer, static_cast<std::size_t>(n));
      else
        bErrOpen = false;
    }
    // The search covers all of stderr so far, so a text split between two reads is still found.
    // bSent keeps the signal to one.
    if (!bSent && szErr.find(szWhen) != std::string::npos) {
      bSent = true;
      ::kill(pid, nSignal);
    }
  }
  // A pipe still open here means the rounds ran out. The kill comes before waitpid, which would
  // otherwise wait for a tool that goes on running.
  if (bOutOpen || bErrOpen) ::kill(pid, SIGKILL);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  int nStatus = 0;
  ::waitpid(pid, &nStatus, 0);
  // A tool that dies of SIGTERM and one that exits with 143 give the same value, 128 + 15, as in a
  // shell.
  run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
  return run;
}

// One unit process serves every step, so each command meets the state the earlier ones left. The
// tool runs once per command and opens the link anew.
TEST(BootloadToolE2e, WholeRoadOverAPty) {
  // 70000 bytes are more than 65536, so the download needs a second 64 KiB: the state file later
  // shows 131072 received bytes beside a length of 70000.
  const std::vector<std::uint8_t> image = BootloaderTest::MakeImage(70000, "Tool demo 1.5");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image));
  const BootloaderTest::TempFile state("", "state.json");
  UnitProcess unit({"--pty", "--slots", "2", "--bootloader-version", "3.1.4.1", "--state",
                    state.Path(), "--exit-after-s", "120"});
  // rfind with position 0 tests for a prefix. The five characters of "pty: " are then cut off to
  // leave the device path.
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  const std::string szDevice = "--serial " + unit.FirstLine().substr(5) + " --json ";

  const ToolRun info = Tool(szDevice + "info");
  EXPECT_EQ(info.nExit, 0) << info.szOut;
  EXPECT_NE(info.szOut.find("\"ok\":true"), std::string::npos) << info.szOut;
  EXPECT_NE(info.szOut.find("Bootloader firmware version 3-1-4-1"), std::string::npos);

  const ToolRun download = Tool(szDevice + "--baud 115200 download 1 " + file.Path());
  EXPECT_EQ(download.nExit, 0) << download.szOut;
  EXPECT_NE(download.szOut.find("\"ok\":true"), std::string::npos) << download.szOut;

  const ToolRun slots = Tool(szDevice + "slots");
  EXPECT_EQ(slots.nExit, 0) << slots.szOut;
  EXPECT_NE(slots.szOut.find("Tool demo 1.5"), std::string::npos) << slots.szOut;
  EXPECT_NE(slots.szOut.find("70000"), std::string::npos) << slots.szOut;

  // A slot the unit does not have: the host refuses after reading the table.
  const ToolRun refused = Tool(szDevice + "download 3 " + file.Path());
  EXPECT_EQ(refused.nExit, 1) << refused.szOut;
  EXPECT_NE(refused.szOut.find("\"ok\":false"), std::string::npos) << refused.szOut;
  EXPECT_NE(refused.szOut.find("Number of application slots on system = 2"), std::string::npos)
      << refused.szOut;

  // A file that cannot be found ends with 4, apart from the 1 of the refused slot above.
  const ToolRun missing = Tool(szDevice + "download 0 " + file.Path() + ".missing");
  EXPECT_EQ(missing.nExit, 4) << missing.szOut;
  EXPECT_NE(missing.szOut.find("\"ok\":false"), std::string::npos) << missing.szOut;

  // Slot 0 and not 1, so that the downloaded image is still there for the check of the state file.
  const ToolRun erase = Tool(szDevice + "erase 0");
  EXPECT_EQ(erase.nExit, 0) << erase.szOut;

  // Stop waits for the process to end, so the state file is read only after the unit has finished
  // with it. A unit killed by the signal would give -1, not 0.
  EXPECT_EQ(unit.Stop(), 0);
  std::ifstream stateFile(state.Path());
  std::stringstream json;
  json << stateFile.rdbuf();
  // The hash covers the 70000 image bytes only, not the rest of the 131072 received.
  const std::string szSha = Bootloader::Core::ToHex(Bootloader::Core::Sha256::Of(image));
  // This is a plain text search, so the order of the keys and the spaces after colons and commas
  // must match the unit's output exactly.
  EXPECT_NE(json.str().find("{\"slot\": 1, \"programmed\": true, \"receivedBytes\": 131072, "
                            "\"length\": 70000, \"sha256\": \"" +
                            szSha + "\"}"),
            std::string::npos)
      << json.str();
  EXPECT_NE(json.str().find("\"failedChecks\": []"), std::string::npos);
}

// The signal waits for "progress " on stderr, so it arrives once the download is under way and not
// while the tool is still starting.
TEST(BootloadToolE2e, SigtermCancelsADownloadAndLeavesTheLineAtItsOwnSpeed) {
  const std::vector<std::uint8_t> image = BootloaderTest::MakeImage(70000, "Tool demo 1.6");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image));
  UnitProcess unit({"--pty", "--slots", "2", "--exit-after-s", "120"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  const std::string szPty = unit.FirstLine().substr(5);

  // At 115200, in the first sector's data.
  const ToolRun cancelled =
      ToolSignalled({"--serial", szPty, "--json", "--baud", "115200", "download", "1", file.Path()},
                    "progress ", SIGTERM);
  // The exit code alone would not tell a handled signal from a sudden death. The JSON result
  // checked next shows that the tool still reported the cancelling before it ended.
  EXPECT_EQ(cancelled.nExit, 143) << cancelled.szOut;
  EXPECT_EQ(cancelled.szOut.rfind("{\"ok\":false,", 0), 0U) << cancelled.szOut;
  EXPECT_NE(cancelled.szOut.find("\"User Cancelled\""), std::string::npos) << cancelled.szOut;
  EXPECT_NE(cancelled.szOut.find(",-1]}"), std::string::npos) << cancelled.szOut;

  // The host put the unit back to 9600 before it ended: a query at that speed works.
  const ToolRun info = Tool("--serial " + szPty + " --json info");
  // The same unit process answers here, with no restart that could have reset its speed.
  EXPECT_EQ(info.nExit, 0) << info.szOut;
  EXPECT_NE(info.szOut.find("\"ok\":true"), std::string::npos) << info.szOut;
}

}  // namespace

#endif
