// bootload: the command-line host tool. The process-level part lives here:
// Ctrl-C. The handler only counts and writes a byte to a pipe; the tool's
// watcher thread, the one thread that takes SIGINT, turns the first one into a
// cancel of the running transfer. A second Ctrl-C ends the process at once.
#include "Bootload.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>

namespace {

std::atomic<int> g_nInterrupts{0};
int g_nInterruptWriteFd = -1;

extern "C" void OnInterrupt(int /*nSignal*/) {
  if (g_nInterrupts.fetch_add(1) >= 1) _exit(Bootload::kExitInterrupted);
  const char c = 1;
  [[maybe_unused]] const auto n = write(g_nInterruptWriteFd, &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  int nInterruptPipe[2] = {-1, -1};
  if (pipe(nInterruptPipe) == 0) {
    fcntl(nInterruptPipe[1], F_SETFL, O_NONBLOCK);
    g_nInterruptWriteFd = nInterruptPipe[1];
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    // SIGINT stays blocked in this thread and in every thread started from it
    // (device reception threads); the tool's watcher thread unblocks it, so the
    // handler runs there and never interrupts a call of the library.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const Bootload::BootloadIo io{std::cout,      std::cerr, std::cin,         isatty(2) == 1,
                                isatty(0) == 1, 0,         nInterruptPipe[0]};
  const int nExit = Bootload::RunBootload(args, io);
  std::cout.flush();
  return nExit;
}
