// Core dumps of the process: Windows writes a crash dump only when the
// system's error reporting is set to (LocalDumps), a setting a process cannot
// refuse for itself, so nothing is changed here.
#include "platform/Platform.h"

namespace Bootloader::Platform {

CoreDumpSettings DisableCoreDumps() { return {}; }

void RestoreCoreDumps(const CoreDumpSettings& /*settings*/) {}

}  // namespace Bootloader::Platform
