/*
 * Starts the bootload program with its standard streams redirected, feeds it its input, collects
 * what it prints and turns its end into one exit number. The descriptors are wired up before the
 * spawn. Afterwards the parent drops the child's ends and reads both outputs in one poll loop
 * until they close or the limit passes. Callbacks run on the calling thread, so a slow one holds
 * up the reading.
 */
#include "ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

extern char** environ;

namespace BootloadTest {

namespace {
// A run that takes longer is stuck; it is killed and fails the test.
constexpr auto kRunLimit = std::chrono::seconds(60);
}  // namespace

ToolResult RunTool(const ToolRun& run) {
  ToolResult result;
  int inPipe[2], outPipe[2], errPipe[2] = {-1, -1};
  if (pipe(inPipe) != 0 || pipe(outPipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  if (run.bErrOnTerminal) {
    if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return result;
    }
  } else if (pipe(errPipe) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  if (run.szOutPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  } else {
    // The flags lack O_CREAT, so the path must already exist.
    posix_spawn_file_actions_addopen(&actions, 1, run.szOutPath.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // File actions run in order, so the copies on 0 to 2 exist before the originals go. A child
  // still holding inPipe[1] would not see the end of its own input.
  for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  if (run.bOutClosed) posix_spawn_file_actions_addclose(&actions, 1);
  std::vector<std::string> argv = {BOOTLOAD_EXE};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  std::vector<char*> pArgv;
  // The pointers lead into argv's strings, so argv must not change before the spawn.
  for (std::string& a : argv) pArgv.push_back(a.data());
  pArgv.push_back(nullptr);
  // The program starts with no signal blocked and SIGINT at its default, as
  // from a shell, whatever this test process has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, interrupt;
  sigemptyset(&none);
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &interrupt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int nSpawn = posix_spawn(&pid, BOOTLOAD_EXE, &actions, &attr, pArgv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // With these write ends still open here, the reads below would not reach an end and the loop
  // would run into the limit.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (nSpawn != 0) {
    ADD_FAILURE() << "cannot start " << BOOTLOAD_EXE;
    return result;
  }
  if (run.onStart) run.onStart(pid);
  if (!run.szStdin.empty()) {
    [[maybe_unused]] const auto n = write(inPipe[1], run.szStdin.data(), run.szStdin.size());
  }
  close(inPipe[1]);

  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  bool bOutOpen = true, bErrOpen = true;
  while (bOutOpen || bErrOpen) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "bootload did not end";
      break;
    }
    // poll skips a negative descriptor and sets its revents to 0, which drops a finished stream.
    pollfd fds[2] = {{bOutOpen ? outPipe[0] : -1, POLLIN, 0},
                     {bErrOpen ? errPipe[0] : -1, POLLIN, 0}};
    // The 100 ms limit brings the deadline check round even while the program is silent.
    if (poll(fds, 2, 100) < 0) continue;
    char buf[4096];
    // Any event counts, not just POLLIN: a hang-up must lead to the read that returns 0.
    if (bOutOpen && fds[0].revents != 0) {
      const auto n = read(outPipe[0], buf, sizeof buf);
      if (n > 0) {
        result.szOut.append(buf, static_cast<std::size_t>(n));
        if (run.onOut) run.onOut(pid, result.szOut);
      } else {
        bOutOpen = false;
      }
    }
    if (bErrOpen && fds[1].revents != 0) {
      const auto n = read(errPipe[0], buf, sizeof buf);
      if (n > 0) {
        result.szErr.append(buf, static_cast<std::size_t>(n));
        if (run.onErr) run.onErr(pid, result.szErr);
      } else {
        bErrOpen = false;  // EOF, or EIO once the terminal's other side has closed
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int nStatus = 0;
  waitpid(pid, &nStatus, 0);
  // A run ended by SIGKILL (9) gives 137.
  result.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
  return result;
}

}  // namespace BootloadTest
