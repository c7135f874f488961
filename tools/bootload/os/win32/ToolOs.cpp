// The bootload tool's OS pieces on Windows: the console mode, an anonymous
// pipe polled beside a stop event, getaddrinfo and a file flushed after each row.
#include "os/ToolOs.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <io.h>

#include <algorithm>
#include <filesystem>

namespace Bootload::Os {

namespace {

HANDLE OsHandle(int nFd) {
  return nFd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(nFd));
}

// A console pipe has no wait object of its own; a Ctrl-C needs no faster answer.
constexpr DWORD kPipePollMS = 50;

// The OS's text of an error number of GetLastError.
std::string ErrorText(DWORD nError) {
  char sz[256] = {};
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, nError, 0, sz, sizeof sz, nullptr);
  std::string szText(sz, n);
  while (!szText.empty() && (szText.back() == '\n' || szText.back() == '\r' ||
                             szText.back() == ' ' || szText.back() == '.')) {
    szText.pop_back();
  }
  return szText.empty() ? "error " + std::to_string(nError) : szText;
}

}  // namespace

struct EchoOff::Saved {
  DWORD nMode = 0;
};

EchoOff::EchoOff(int nFd) : m_fd(nFd), m_saved(std::make_unique<Saved>()) {
  const HANDLE console = OsHandle(m_fd);
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleMode(console, &m_saved->nMode)) return;
  m_active =
      ::SetConsoleMode(console, m_saved->nMode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

EchoOff::~EchoOff() {
  if (m_active) ::SetConsoleMode(OsHandle(m_fd), m_saved->nMode);
}

struct InterruptPipe::Stopper {
  HANDLE event = nullptr;
  ~Stopper() {
    if (event != nullptr) ::CloseHandle(event);
  }
};

InterruptPipe::InterruptPipe(int nFd) : m_fd(nFd), m_stop(std::make_unique<Stopper>()) {
  if (OsHandle(m_fd) == INVALID_HANDLE_VALUE) return;
  m_stop->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_usable = m_stop->event != nullptr;
}

InterruptPipe::~InterruptPipe() = default;

std::optional<char> InterruptPipe::Next() {
  if (!m_usable) return std::nullopt;
  const HANDLE pipe = OsHandle(m_fd);
  for (;;) {
    DWORD nAvailable = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &nAvailable, nullptr)) return std::nullopt;
    if (nAvailable > 0) {
      char c = 0;
      DWORD nRead = 0;
      if (!::ReadFile(pipe, &c, 1, &nRead, nullptr)) return std::nullopt;
      if (nRead == 1) return c;
    }
    if (::WaitForSingleObject(m_stop->event, kPipePollMS) == WAIT_OBJECT_0) {
      return std::nullopt;
    }
  }
}

void InterruptPipe::Stop() {
  if (m_usable) ::SetEvent(m_stop->event);
}

bool TerminalSize(int nFd, std::size_t& nRows, std::size_t& nColumns) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  const HANDLE console = OsHandle(nFd);
  if (console == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(console, &info))
    return false;
  // The window's edges as the console gives them; a window without rows or
  // columns is no size, rather than one wrapped round to a huge one.
  const int nHeight = info.srWindow.Bottom - info.srWindow.Top + 1;
  const int nWidth = info.srWindow.Right - info.srWindow.Left + 1;
  if (nHeight <= 0 || nWidth <= 0) return false;
  nRows = static_cast<std::size_t>(nHeight);
  nColumns = static_cast<std::size_t>(nWidth);
  return true;
}

// Windows has no soft limit of handles to raise.
void RaiseDescriptorLimit() {}

std::string HostName() {
  char szName[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD nSize = sizeof szName;
  if (::GetComputerNameA(szName, &nSize) == 0) return {};
  return std::string(szName, nSize);
}

std::vector<std::string> ResolveHost(const std::string& szHost) {
  std::vector<std::string> addresses;
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* pList = nullptr;
  if (::getaddrinfo(szHost.c_str(), nullptr, &hints, &pList) == 0) {
    for (const addrinfo* p = pList; p != nullptr; p = p->ai_next) {
      char szAddress[NI_MAXHOST] = {};
      if (::getnameinfo(p->ai_addr, static_cast<socklen_t>(p->ai_addrlen), szAddress,
                        sizeof szAddress, nullptr, 0, NI_NUMERICHOST) != 0) {
        continue;
      }
      if (std::find(addresses.begin(), addresses.end(), szAddress) == addresses.end()) {
        addresses.emplace_back(szAddress);
      }
    }
    ::freeaddrinfo(pList);
  }
  ::WSACleanup();
  return addresses;
}

struct RowFile::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  }
};

RowFile::RowFile() : m_handle(std::make_unique<Handle>()) {}

RowFile::~RowFile() = default;

bool RowFile::Open(const std::string& szPath, std::string& szError) {
  m_path = szPath;
  // Others may read the rows while the fleet runs.
  m_handle->file =
      ::CreateFileW(std::filesystem::path(szPath).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m_handle->file != INVALID_HANDLE_VALUE) return true;
  szError = "cannot create results file '" + szPath + "': " + ErrorText(::GetLastError());
  return false;
}

bool RowFile::Append(std::string_view szBytes, std::string& szError) {
  while (!szBytes.empty()) {
    DWORD nWritten = 0;
    if (!::WriteFile(m_handle->file, szBytes.data(), static_cast<DWORD>(szBytes.size()), &nWritten,
                     nullptr) ||
        nWritten == 0) {
      szError = "cannot write results file '" + m_path + "': " + ErrorText(::GetLastError());
      return false;
    }
    szBytes.remove_prefix(nWritten);
  }
  // A console or a pipe has no disk to flush to.
  if (!::FlushFileBuffers(m_handle->file) && ::GetFileType(m_handle->file) == FILE_TYPE_DISK) {
    szError = "cannot write results file '" + m_path + "': " + ErrorText(::GetLastError());
    return false;
  }
  return true;
}

std::string ProgramPath() {
  std::string szPath(MAX_PATH, '\0');
  const DWORD nLength =
      ::GetModuleFileNameA(nullptr, szPath.data(), static_cast<DWORD>(szPath.size()));
  if (nLength == 0 || nLength >= szPath.size()) return {};
  szPath.resize(nLength);
  return szPath;
}

SharedLibrary::SharedLibrary(const std::string& szFileName, std::string& szError)
    : m_handle(::LoadLibraryA(szFileName.c_str())) {
  if (m_handle == nullptr)
    szError = "cannot be loaded (error " + std::to_string(::GetLastError()) + ")";
}

// Never freed: it stays loaded for the rest of the process (ToolOs.h).
SharedLibrary::~SharedLibrary() = default;

void* SharedLibrary::Symbol(const char* szName) const {
  return m_handle != nullptr
             ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(m_handle), szName))
             : nullptr;
}

}  // namespace Bootload::Os
