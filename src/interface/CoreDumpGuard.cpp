#include <bootloader/interface/CoreDumpGuard.h>

#include "platform/Platform.h"

namespace Bootloader {

CoreDumpGuard::CoreDumpGuard() {
  const Platform::CoreDumpSettings found = Platform::DisableCoreDumps();
  m_active = found.bChanged;
  m_softLimitBytes = found.nSoftLimitBytes;
  m_dumpable = found.bDumpable;
}

CoreDumpGuard::~CoreDumpGuard() {
  Platform::RestoreCoreDumps({m_active, m_softLimitBytes, m_dumpable});
}

}  // namespace Bootloader
