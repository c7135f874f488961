#include "os/StopSignals.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Bootloader::Emulator::Os {

StopOnSignals::StopOnSignals(const std::vector<UnitServer*>& servers) {
  // Taken through a descriptor that ends the run, not by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  m_handle = signalfd(-1, &signals, SFD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);
  // Each server only watches the descriptor, so one signal ends them all.
  for (UnitServer* pServer : servers) pServer->AddStopDescriptor(m_handle);
}

StopOnSignals::~StopOnSignals() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

}  // namespace Bootloader::Emulator::Os
