// bootload: the command-line host tool. The process-level part lives here:
// Ctrl-C. SIGINT is blocked in every thread and taken synchronously by one
// signal thread (sigwait), so no handler ever runs inside a library call. The
// first Ctrl-C becomes a byte on a pipe, which the tool's watcher thread turns
// into a cancel of the running transfer; a second one ends the process at once.
#include "Bootload.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <thread>

namespace {

// Takes SIGINT until it gets SIGUSR2, which main sends to end it.
void TakeInterrupts(int nWriteFd) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR2);
  int nInterrupts = 0;
  for (;;) {
    int nSignal = 0;
    if (sigwait(&signals, &nSignal) != 0) continue;
    if (nSignal != SIGINT) return;
    if (++nInterrupts >= 2) _exit(Bootload::kExitInterrupted);
    const char c = 1;
    [[maybe_unused]] const auto n = write(nWriteFd, &c, 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked here, so in every thread started from now on (device reception
  // threads, the watcher) as well.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int nInterruptPipe[2] = {-1, -1};
  std::thread signalThread;
  if (pipe(nInterruptPipe) == 0) {
    fcntl(nInterruptPipe[1], F_SETFL, O_NONBLOCK);
    signalThread = std::thread(TakeInterrupts, nInterruptPipe[1]);
  }

  const std::vector<std::string> args(argv + 1, argv + argc);
  const Bootload::BootloadIo io{std::cout,      std::cerr, std::cin,         isatty(2) == 1,
                                isatty(0) == 1, 0,         nInterruptPipe[0]};
  const int nExit = Bootload::RunBootload(args, io);
  std::cout.flush();
  if (signalThread.joinable()) {
    pthread_kill(signalThread.native_handle(), SIGUSR2);
    signalThread.join();
  }
  return nExit;
}
