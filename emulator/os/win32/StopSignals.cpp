#include "os/StopSignals.h"

#include <windows.h>

#include <mutex>
#include <vector>

namespace Bootloader::Emulator::Os {

namespace {

// The console control handler runs on a thread of its own; UnitServer::Stop
// may be called from any thread.
// The program's own state (bootload-unit's main), not the library's.
std::mutex g_serversMutex;
std::vector<UnitServer*> g_servers;

BOOL WINAPI OnConsoleControl(DWORD /*nEvent*/) {
  std::lock_guard<std::mutex> lock(g_serversMutex);
  for (UnitServer* pServer : g_servers) pServer->Stop();
  return TRUE;
}

}  // namespace

StopOnSignals::StopOnSignals(const std::vector<UnitServer*>& servers) {
  {
    std::lock_guard<std::mutex> lock(g_serversMutex);
    g_servers = servers;
  }
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopOnSignals::~StopOnSignals() {
  ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  std::lock_guard<std::mutex> lock(g_serversMutex);
  g_servers.clear();
}

}  // namespace Bootloader::Emulator::Os
