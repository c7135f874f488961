#include "os/StopSignals.h"

#include <windows.h>

#include <atomic>

namespace Bootloader::Emulator::Os {

namespace {

// The console control handler runs on a thread of its own; UnitServer::Stop
// may be called from any thread.
std::atomic<UnitServer*> g_pServer{nullptr};

BOOL WINAPI OnConsoleControl(DWORD /*nEvent*/) {
  if (UnitServer* pServer = g_pServer.load()) pServer->Stop();
  return TRUE;
}

}  // namespace

StopOnSignals::StopOnSignals(UnitServer& server) {
  g_pServer = &server;
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopOnSignals::~StopOnSignals() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_pServer = nullptr;
}

}  // namespace Bootloader::Emulator::Os
