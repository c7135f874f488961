// bootload: the command-line host tool, its Windows main. Ctrl-C, Ctrl-Break
// and a closed console window arrive as console control events on a thread
// the system starts; the handler only writes a byte on a pipe (the matching
// signal's number), which the tool's watcher turns into a cancel of the
// running transfer. A second event ends the process at once.
#include "Bootload.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <csignal>
#include <iostream>

namespace {

std::atomic<int> g_interruptWriteFd{-1};
std::atomic<int> g_interrupts{0};

BOOL WINAPI OnConsoleControl(DWORD nEvent) {
  const int nSignal = nEvent == CTRL_C_EVENT ? SIGINT : SIGTERM;
  if (++g_interrupts >= 2) ::ExitProcess(static_cast<UINT>(128 + nSignal));
  const int nFd = g_interruptWriteFd.load();
  if (nFd >= 0) {
    const char c = static_cast<char>(nSignal);
    [[maybe_unused]] const int n = ::_write(nFd, &c, 1);
  }
  // A closed console ends the process when the handler returns: give the
  // cancel a moment to reach the unit first.
  if (nEvent == CTRL_CLOSE_EVENT) ::Sleep(2000);
  return TRUE;
}

// The progress bar redraws its line with "\r" and "ESC [K"; a console that
// cannot take escape sequences gets plain lines instead.
bool ConsoleTakesEscapes(DWORD nStdHandle) {
  const HANDLE console = ::GetStdHandle(nStdHandle);
  DWORD nMode = 0;
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &nMode)) return false;
  return (nMode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(console, nMode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Binary standard streams: JSON and listings leave exactly as written.
  ::_setmode(1, _O_BINARY);
  int nInterruptPipe[2] = {-1, -1};
  if (::_pipe(nInterruptPipe, 256, _O_BINARY | _O_NOINHERIT) == 0) {
    g_interruptWriteFd = nInterruptPipe[1];
  }
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const Bootload::BootloadIo io{.out = std::cout,
                                .err = std::cerr,
                                .in = std::cin,
                                .bErrIsTerminal = ConsoleTakesEscapes(STD_ERROR_HANDLE),
                                .bInIsTerminal = ::_isatty(0) != 0,
                                .nInFd = 0,
                                .nInterruptFd = nInterruptPipe[0],
                                .szTestAccessText = {},
                                .bOutIsTerminal = ConsoleTakesEscapes(STD_OUTPUT_HANDLE),
                                .nOutFd = 1};
  const int nExit = Bootload::RunBootload(args, io);
  std::cout.flush();
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  return nExit;
}
