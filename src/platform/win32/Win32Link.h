// The Win32 backend's handles: an overlapped COM handle or a Winsock socket
// per link, an event per reception thread.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include "platform/Platform.h"
#include "platform/PlatformConstants.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace Bootloader::Platform {

enum class LinkKind { SerialLine, Datagram, Stream };

// Winsock is started by every socket link for as long as it lives and
// cleaned up after it (Winsock counts the pairs), so a host that never opens a
// socket never starts it and nothing is left running once the links are gone.
class WinsockUse {
 public:
  WinsockUse();
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  ~WinsockUse();

  [[nodiscard]] bool Started() const { return m_error == 0; }
  [[nodiscard]] int StartError() const { return m_error; }

 private:
  int m_error;
};

struct Link::Os {
  Os() = default;
  Os(const Os&) = delete;
  Os& operator=(const Os&) = delete;
  ~Os() { Close(); }
  // Cancels what is in flight and closes every handle; false when the OS failed.
  bool Close();

  LinkKind kind = LinkKind::SerialLine;

  // Serial lines: opened for overlapped I/O. The reception thread keeps one
  // read in flight; its buffer and OVERLAPPED live here, because the OS writes
  // them until the read completes or is cancelled.
  HANDLE line = INVALID_HANDLE_VALUE;
  std::mutex readMutex;  // the read in flight, between the thread, DropInput and Close
  OVERLAPPED readOverlapped{};
  bool bReadPending = false;
  std::array<std::uint8_t, 1> readBuffer{};  // the first byte of each chunk
  std::mutex writeMutex;
  HANDLE writeEvent = nullptr;

  // Sockets: non-blocking, with an event for FD_READ and FD_CLOSE.
  std::optional<WinsockUse> winsock;
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT socketEvent = WSA_INVALID_EVENT;
  bool bPeerClosed = false;      // FD_CLOSE is reported once; remembered until End is read
  std::uint16_t nLocalPort = 0;  // datagram links: the bound port
};

struct ReceptionThread::Waker {
  HANDLE event = nullptr;  // manual reset: once woken, every later wait returns at once
};

namespace Backend {
enum class Readiness;
// What a socket's event reported (and resets it): input, the peer's close, or nothing.
[[nodiscard]] Readiness SocketReadiness(Link::Os& os);
}  // namespace Backend

// The errno value that stands for a Win32 or Winsock error code.
[[nodiscard]] int ErrnoFromWin32(unsigned long nCode);
[[nodiscard]] inline Error LastError(std::string szWhat) {
  return Error{ErrnoFromWin32(::GetLastError()), std::move(szWhat)};
}
[[nodiscard]] inline Error LastSocketError(std::string szWhat) {
  return Error{ErrnoFromWin32(static_cast<unsigned long>(::WSAGetLastError())), std::move(szWhat)};
}

}  // namespace Bootloader::Platform
