// CoreDumpGuard: keeps secrets out of core dumps. While a guard lives, the
// process writes no core dump when it crashes or is killed by a signal such as
// SIGABRT: on POSIX its soft core size limit is 0 (setrlimit RLIMIT_CORE) and,
// on Linux, it is not dumpable (prctl PR_SET_DUMPABLE), which also keeps a
// core handler behind a pipe from getting its memory. When the guard goes it
// puts back what it found. On Windows it changes nothing (Active() is false):
// whether a crash leaves a dump there is the system's error reporting setting.
//
// Hold one for as long as a secret is in memory (the tool does while it holds
// an update access text), and wipe the secret's buffers before it ends
// (Core::SecureWipe). The settings are the process's: guards on several
// threads at once, or ended out of the order they began in, put back
// another's view; keep them in nested scopes of one thread.
#pragma once

#include <cstdint>

namespace Bootloader {

// Core dumps off for the process while it lives (the opening comment holds the rules).
class CoreDumpGuard {
 public:
  // Turns core dumps off.
  CoreDumpGuard();
  // Puts back what the constructor found.
  ~CoreDumpGuard();
  CoreDumpGuard(const CoreDumpGuard&) = delete;
  CoreDumpGuard& operator=(const CoreDumpGuard&) = delete;

  // True when the guard did turn core dumps off.
  [[nodiscard]] bool Active() const { return m_active; }

 private:
  bool m_active = false;
  std::uint64_t m_softLimitBytes = 0;
  bool m_dumpable = true;
};

}  // namespace Bootloader
