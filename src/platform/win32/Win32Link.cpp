// Lifetime, writing and dropping input of every Win32 link, and the errno
// values that stand for Win32 and Winsock errors.
#include "platform/win32/Win32Link.h"

#include <algorithm>
#include <cerrno>

namespace Bootloader::Platform {

namespace {

// One overlapped WriteFile stays this short, so that "nothing taken for
// kTransmitStallTimeOutMS" holds per piece even at 2400 bit/s (about 2 s).
constexpr std::size_t kSerialWritePieceBytes = 512;

// Sends data in pieces, each waited for before the next starts, with writeMutex held throughout so
// that two callers cannot interleave bytes or share the event. 1200 bytes go out as 512, 512 and
// 176 if each write is complete. Empty data succeeds without touching the port.
bool WriteSerial(Link::Os& os, std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(os.writeMutex);
  std::size_t nDone = 0;
  while (nDone < data.size()) {
    const DWORD nPiece = static_cast<DWORD>(std::min(kSerialWritePieceBytes, data.size() - nDone));
    // Lives on the stack, so no path may leave this iteration while the OS can still write to it.
    OVERLAPPED overlapped{};
    overlapped.hEvent = os.writeEvent;
    ::ResetEvent(os.writeEvent);
    if (!::WriteFile(os.line, data.data() + nDone, nPiece, nullptr, &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return false;  // a vanished port, ...
    }
    DWORD nWritten = 0;
    if (::WaitForSingleObject(os.writeEvent, kTransmitStallTimeOutMS) != WAIT_OBJECT_0) {
      // Stalled (flow held by the peer): the OS must let go of the buffer first.
      ::CancelIoEx(os.line, &overlapped);
      ::GetOverlappedResult(os.line, &overlapped, &nWritten, TRUE);
      return false;
    }
    // A completed write of 0 bytes counts as failure, since repeating it could loop forever.
    if (!::GetOverlappedResult(os.line, &overlapped, &nWritten, FALSE) || nWritten == 0) {
      return false;
    }
    // Advances by what was really written, so a short write resumes at the first unsent byte.
    nDone += nWritten;
  }
  return true;
}

bool WaitWritable(SOCKET socket) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  // select wants seconds and microseconds: 2500 ms would become 2 s and 500000 us.
  timeval timeOut{kTransmitStallTimeOutMS / 1000, (kTransmitStallTimeOutMS % 1000) * 1000};
  const int nReady = ::select(0, nullptr, &writable, &failed, &timeOut);
  return nReady > 0 && FD_ISSET(socket, &writable) && !FD_ISSET(socket, &failed);
}

// Sends until everything is handed to Winsock. A retry leaves nDone alone, so the same bytes are
// offered again. The stall limit applies to each wait for room, not to the whole call.
bool WriteSocket(Link::Os& os, std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(os.writeMutex);
  std::size_t nDone = 0;
  // A datagram goes out whole in one send.
  while (nDone < data.size()) {
    const int nLeft =
        static_cast<int>(std::min<std::size_t>(data.size() - nDone, kDatagramBytes * 16));
    const int nSent =
        ::send(os.socket, reinterpret_cast<const char*>(data.data() + nDone), nLeft, 0);
    if (nSent >= 0) {
      nDone += static_cast<std::size_t>(nSent);
      if (os.kind == LinkKind::Datagram) return true;
      // A stream that accepts nothing without reporting an error would otherwise spin here.
      if (nSent == 0 && nLeft > 0) return false;
      continue;
    }
    const int nError = ::WSAGetLastError();
    if (nError == WSAEINTR) continue;
    if (nError == WSAEWOULDBLOCK && WaitWritable(os.socket)) continue;
    return false;  // stalled, reset, refused, ...
  }
  return true;
}

}  // namespace

WinsockUse::WinsockUse() : m_error(0) {
  WSADATA data{};
  m_error = ::WSAStartup(MAKEWORD(2, 2), &data);
}

WinsockUse::~WinsockUse() {
  if (m_error == 0) ::WSACleanup();
}

// Each handle goes back to its "none" value once closed, so a second call, such as the one from
// the destructor, does nothing and returns true. Only the line and the socket affect the result;
// failures to close events are ignored.
bool Link::Os::Close() {
  bool bOk = true;
  if (line != INVALID_HANDLE_VALUE) {
    {
      std::lock_guard<std::mutex> lock(readMutex);
      if (bReadPending) {
        // The OS owns the buffer and OVERLAPPED until the read is over.
        DWORD nIgnored = 0;
        ::CancelIoEx(line, &readOverlapped);
        ::GetOverlappedResult(line, &readOverlapped, &nIgnored, TRUE);
        bReadPending = false;
      }
    }
    bOk = ::CloseHandle(line) != 0;
    line = INVALID_HANDLE_VALUE;
  }
  if (readOverlapped.hEvent != nullptr) {
    ::CloseHandle(readOverlapped.hEvent);
    readOverlapped.hEvent = nullptr;
  }
  if (writeEvent != nullptr) {
    ::CloseHandle(writeEvent);
    writeEvent = nullptr;
  }
  if (socket != INVALID_SOCKET) {
    // closesocket stands first in the condition so that it runs even when bOk is already false.
    bOk = ::closesocket(socket) == 0 && bOk;
    socket = INVALID_SOCKET;
  }
  if (socketEvent != WSA_INVALID_EVENT) {
    ::WSACloseEvent(socketEvent);
    socketEvent = WSA_INVALID_EVENT;
  }
  // Comes last because closing the socket and its event still needs Winsock running.
  winsock.reset();
  return bOk;
}

Link::Link() noexcept = default;
Link::Link(std::unique_ptr<Os> pOs) noexcept : m_os(std::move(pOs)) {}
Link::Link(Link&& other) noexcept = default;

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    Close();
    m_os = std::move(other.m_os);
  }
  return *this;
}

Link::~Link() { Close(); }

bool Link::Close() {
  if (!m_os) return false;
  const bool bOk = m_os->Close();
  m_os.reset();
  return bOk;
}

// On false, part of the data may already have gone out; the caller is not told how much.
bool WriteAll(Link& link, std::span<const std::uint8_t> data) {
  if (!link.IsOpen()) return false;
  Link::Os& os = *link.Handle();
  if (os.kind == LinkKind::SerialLine) {
    return os.line != INVALID_HANDLE_VALUE && WriteSerial(os, data);
  }
  return os.socket != INVALID_SOCKET && WriteSocket(os, data);
}

void DropInput(Link& link) {
  if (!link.IsOpen()) return;
  Link::Os& os = *link.Handle();
  switch (os.kind) {
    case LinkKind::SerialLine: {
      // Holding readMutex keeps the reception thread from starting or collecting a read in the
      // middle of the flush.
      std::lock_guard<std::mutex> lock(os.readMutex);
      if (os.bReadPending) {
        // What the read in flight already holds came before the flush.
        DWORD nIgnored = 0;
        ::CancelIoEx(os.line, &os.readOverlapped);
        ::GetOverlappedResult(os.line, &os.readOverlapped, &nIgnored, TRUE);
        os.bReadPending = false;
      }
      ::PurgeComm(os.line, PURGE_RXCLEAR | PURGE_RXABORT);
      return;
    }
    case LinkKind::Stream: {
      char discard[kReceiveChunkBytes];
      // The bound keeps a peer that never stops sending from holding the caller here forever.
      for (int n = 0; n < kFlushMaxReads; ++n) {
        // Ends on an empty queue, a closed connection or any other error.
        if (::recv(os.socket, discard, sizeof(discard), 0) <= 0) return;
      }
      return;
    }
    case LinkKind::Datagram: {
      // A one-byte read drops a whole datagram (WSAEMSGSIZE for a longer one).
      char discard[1];
      for (int n = 0; n < kFlushMaxReads; ++n) {
        // Only an empty queue ends the loop early: an empty datagram returns 0 and other errors
        // just use up one of the reads.
        if (::recv(os.socket, discard, sizeof(discard), 0) < 0 &&
            ::WSAGetLastError() == WSAEWOULDBLOCK) {
          return;
        }
      }
      return;
    }
  }
}

// Both code families fit in one switch because Winsock numbers start above 10000. Several codes
// may share one errno value, so the mapping cannot be reversed.
int ErrnoFromWin32(unsigned long nCode) {
  switch (nCode) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case WSAEACCES:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_INVALID_HANDLE:
    case WSAENOTSOCK:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case WSAEINVAL:
    // Failed name lookups become EINVAL, as most of them do in the POSIX backend.
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
    case WSATRY_AGAIN:
      return EINVAL;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case ERROR_TOO_MANY_OPEN_FILES:
    case WSAEMFILE:
      return EMFILE;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
    case WSAENETRESET:
    case WSAECONNABORTED:
      return ECONNRESET;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
      return EADDRNOTAVAIL;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAENETDOWN:
      return ENETDOWN;
    case WSAEMSGSIZE:
      return EMSGSIZE;
    case WSAENOBUFS:
      return ENOBUFS;
    case WSAEWOULDBLOCK:
      return EWOULDBLOCK;
    case WSAEINTR:
      return EINTR;
    default:
      // Code 0 lands here too, so the result is never 0 and cannot be mistaken for success.
      return EIO;  // ERROR_GEN_FAILURE, ERROR_DEVICE_NOT_CONNECTED, WSANOTINITIALISED, ...
  }
}

}  // namespace Bootloader::Platform
