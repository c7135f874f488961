// The bootload tool as a function, so that the program's main and the tests
// run the same code. It parses the command line, opens the device, builds the
// bootloader variant, runs one command and prints its result.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace Bootload {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

struct BootloadIo {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool bErrIsTerminal = false;
  bool bInIsTerminal = false;
  int nInFd = -1;  // for switching off the echo while a key is typed
  // Read end of a pipe that gets one byte per Ctrl-C; -1: none. The caller
  // takes SIGINT itself (the program: a sigwait thread) and writes the bytes.
  int nInterruptFd = -1;
};

// Runs `bootload args...` (args without the program name); returns the exit
// status. A Ctrl-C during a transfer cancels it and gives kExitInterrupted;
// one outside a transfer ends the process at once with that status.
int RunBootload(const std::vector<std::string>& args, const BootloadIo& io);

}  // namespace Bootload
