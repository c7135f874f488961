// bootload-unit's stop on SIGINT, SIGTERM and SIGHUP (POSIX) or on a console
// control event (Windows): the server's run ends, so the state is still written.
#pragma once

#include "Transport.h"

#include <cstdint>
#include <vector>

namespace Bootloader::Emulator::Os {

class StopOnSignals {
 public:
  // Every server's run ends on the signal (the units of one process stop together).
  explicit StopOnSignals(const std::vector<UnitServer*>& servers);
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
  ~StopOnSignals();

 private:
  std::intptr_t m_handle = -1;
};

}  // namespace Bootloader::Emulator::Os
