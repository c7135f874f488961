// The bootload tool's OS pieces on Windows: the console mode and an anonymous
// pipe polled beside a stop event.
#include "os/ToolOs.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

namespace Bootload::Os {

namespace {

HANDLE OsHandle(int nFd) {
  return nFd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(nFd));
}

// A console pipe has no wait object of its own; a Ctrl-C needs no faster answer.
constexpr DWORD kPipePollMS = 50;

}  // namespace

struct EchoOff::Saved {
  DWORD nMode = 0;
};

EchoOff::EchoOff(int nFd) : m_nFd(nFd), m_pSaved(std::make_unique<Saved>()) {
  const HANDLE console = OsHandle(m_nFd);
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &m_pSaved->nMode)) return;
  m_bActive =
      ::SetConsoleMode(console, m_pSaved->nMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

EchoOff::~EchoOff() {
  if (m_bActive) ::SetConsoleMode(OsHandle(m_nFd), m_pSaved->nMode);
}

struct InterruptPipe::Stopper {
  HANDLE event = nullptr;
  ~Stopper() {
    if (event != nullptr) ::CloseHandle(event);
  }
};

InterruptPipe::InterruptPipe(int nFd) : m_nFd(nFd), m_pStop(std::make_unique<Stopper>()) {
  if (OsHandle(m_nFd) == INVALID_HANDLE_VALUE) return;
  m_pStop->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_bUsable = m_pStop->event != nullptr;
}

InterruptPipe::~InterruptPipe() = default;

std::optional<char> InterruptPipe::Next() {
  if (!m_bUsable) return std::nullopt;
  const HANDLE pipe = OsHandle(m_nFd);
  for (;;) {
    DWORD nAvailable = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &nAvailable, nullptr)) return std::nullopt;
    if (nAvailable > 0) {
      char c = 0;
      DWORD nRead = 0;
      if (!::ReadFile(pipe, &c, 1, &nRead, nullptr)) return std::nullopt;
      if (nRead == 1) return c;
    }
    if (::WaitForSingleObject(m_pStop->event, kPipePollMS) == WAIT_OBJECT_0) {
      return std::nullopt;
    }
  }
}

void InterruptPipe::Stop() {
  if (m_bUsable) ::SetEvent(m_pStop->event);
}

bool TerminalSize(int nFd, std::size_t& nRows, std::size_t& nColumns) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const HANDLE console = OsHandle(nFd);
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info)) return false;
  nRows = static_cast<std::size_t>(info.srWindow.Bottom - info.srWindow.Top + 1);
  nColumns = static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  return nRows > 0;
}

// Windows has no soft limit of handles to raise.
void RaiseDescriptorLimit() {}

}  // namespace Bootload::Os
