// Core dumps of the process, through its resource limit and its dumpable flag.
#include "platform/Platform.h"

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace Bootloader::Platform {

CoreDumpSettings DisableCoreDumps() {
  CoreDumpSettings found;
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return found;
  found.nSoftLimitBytes = static_cast<std::uint64_t>(limit.rlim_cur);
  limit.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &limit) != 0) return found;
  found.bChanged = true;
#ifdef __linux__
  // A core handler behind a pipe (core_pattern "|...") is started whatever the
  // limit; a process that is not dumpable gets none at all.
  found.bDumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  return found;
}

void RestoreCoreDumps(const CoreDumpSettings& settings) {
  if (!settings.bChanged) return;
#ifdef __linux__
  if (settings.bDumpable) ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
#endif
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
  limit.rlim_cur = static_cast<rlim_t>(settings.nSoftLimitBytes);
  ::setrlimit(RLIMIT_CORE, &limit);
}

}  // namespace Bootloader::Platform
