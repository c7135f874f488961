// bootload: the command-line host tool, its POSIX main. The process-level part lives here:
// Ctrl-C and SIGTERM. Both are blocked in every thread and taken synchronously
// by one signal thread (sigwait), so no handler ever runs inside a library
// call. Each one becomes a byte on a pipe (the signal's number), which the
// tool's watcher thread turns into a cancel of the running transfer, or into
// the JSON result and the exit at once. Should nothing act on a second one
// within kQuitGraceMS (no watcher runs, or it is stuck on a full stdout), or a
// third one come, the signal thread ends the process itself.
#include "Bootload.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <thread>

namespace {

sigset_t TakenSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR2);
  return signals;
}

constexpr long kQuitGraceMS = 1000;

// Takes SIGINT and SIGTERM until it gets SIGUSR2, which main sends to end it.
void TakeInterrupts(int nWriteFd) {
  const sigset_t signals = TakenSignals();
  int nInterrupts = 0;
  for (;;) {
    int nSignal = 0;
    if (sigwait(&signals, &nSignal) != 0) continue;
    if (nSignal == SIGUSR2) return;
    if (++nInterrupts >= 3) _exit(Bootload::ExitCodeForSignal(nSignal));
    const char c = static_cast<char>(nSignal);
    [[maybe_unused]] const auto n = write(nWriteFd, &c, 1);
    if (nInterrupts < 2) continue;
    const timespec grace{.tv_sec = kQuitGraceMS / 1000, .tv_nsec = (kQuitGraceMS % 1000) * 1000000};
    const int nNext = sigtimedwait(&signals, nullptr, &grace);
    if (nNext == SIGUSR2) return;
    _exit(Bootload::ExitCodeForSignal(nNext > 0 ? nNext : nSignal));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard descriptor would be taken by the first file or socket
  // opened, and the result written into the device. Each is held by /dev/null
  // opened read-only: reading gives end of file, writing fails as when closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int nHeld = open("/dev/null", O_RDONLY);
    if (nHeld >= 0 && nHeld != fd) {
      dup2(nHeld, fd);
      close(nHeld);
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked here, so in every thread started from now on (device reception
  // threads, the watcher) as well.
  const sigset_t signals = TakenSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int nInterruptPipe[2] = {-1, -1};
  std::thread signalThread;
  if (pipe(nInterruptPipe) == 0) {
    fcntl(nInterruptPipe[1], F_SETFL, O_NONBLOCK);
    signalThread = std::thread(TakeInterrupts, nInterruptPipe[1]);
  }

  const std::vector<std::string> args(argv + 1, argv + argc);
  const Bootload::BootloadIo io{.out = std::cout,
                                .err = std::cerr,
                                .in = std::cin,
                                .bErrIsTerminal = isatty(2) == 1,
                                .bInIsTerminal = isatty(0) == 1,
                                .nInFd = 0,
                                .nInterruptFd = nInterruptPipe[0],
                                .szTestAccessText = {},
                                .bOutIsTerminal = isatty(1) == 1,
                                .nOutFd = 1};
  const int nExit = Bootload::RunBootload(args, io);
  std::cout.flush();
  if (signalThread.joinable()) {
    pthread_kill(signalThread.native_handle(), SIGUSR2);
    signalThread.join();
  }
  return nExit;
}
