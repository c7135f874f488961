#include <bootloader/interface/CoreDumpGuard.h>

#include "platform/Platform.h"

namespace Bootloader {

CoreDumpGuard::CoreDumpGuard() {
  const Platform::CoreDumpSettings found = Platform::DisableCoreDumps();
  m_bActive = found.bChanged;
  m_nSoftLimitBytes = found.nSoftLimitBytes;
  m_bDumpable = found.bDumpable;
}

CoreDumpGuard::~CoreDumpGuard() {
  Platform::RestoreCoreDumps({m_bActive, m_nSoftLimitBytes, m_bDumpable});
}

}  // namespace Bootloader
