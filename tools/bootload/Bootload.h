// The bootload tool as a function, so that the program's main and the tests
// run the same code. It parses the command line, opens the device, builds the
// bootloader variant, runs one command and prints its result.
#pragma once

#include "ExitCodes.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Bootload {

// --break-ms takes 0 to this; the library lengthens a BREAK below 50 ms to 50.
inline constexpr std::int32_t kMaxBreakMS = 10000;

struct BootloadIo {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool bErrIsTerminal = false;
  bool bInIsTerminal = false;
  int nInFd = -1;  // for switching off the echo while a key is typed
  // Read end of a pipe that gets one byte per Ctrl-C or SIGTERM, the signal's
  // number (any other byte counts as a Ctrl-C); -1: none. The caller takes the
  // signals itself (the program: a sigwait thread) and writes the bytes.
  int nInterruptFd = -1;
  // For in-process tests only: the update access text that the bootloader is
  // given; empty: the build's own. No command-line option reaches it.
  std::string szTestAccessText;
  // Standard output is a terminal (`bootload fleet` then draws its live
  // table there), and its descriptor for the terminal's size.
  bool bOutIsTerminal = false;
  int nOutFd = -1;
};

// The io of a run on plain streams: no terminal, no echo to switch off;
// nInterruptFd as above (for tests and programs that embed the tool).
inline BootloadIo StreamIo(std::ostream& out, std::ostream& err, std::istream& in,
                           int nInterruptFd = -1) {
  return BootloadIo{.out = out,
                    .err = err,
                    .in = in,
                    .bErrIsTerminal = false,
                    .bInIsTerminal = false,
                    .nInFd = -1,
                    .nInterruptFd = nInterruptFd,
                    .szTestAccessText = {},
                    .bOutIsTerminal = false,
                    .nOutFd = -1};
}

// Runs `bootload args...` (args without the program name); returns the exit
// status (ExitCodes.h). A Ctrl-C or SIGTERM during a transfer cancels it and
// gives kExitInterrupted or kExitTerminated once the library has ended the
// transfer; one outside a transfer, or a second one, ends the process at once
// with that status. With --json, `out` gets one JSON object on every path,
// those included. A result that cannot be written to `out` is a failure
// (kExitFailed).
int RunBootload(const std::vector<std::string>& args, const BootloadIo& io);

}  // namespace Bootload
