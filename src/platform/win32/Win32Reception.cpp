// A reception thread's wait and read: an overlapped ReadFile on a COM port or
// a socket's FD_READ/FD_CLOSE event, waited on together with the waker's event.
// No WaitCommEvent: emulated and USB ports do not all report EV_RXCHAR.
#include "platform/Backend.h"
#include "platform/win32/Win32Link.h"

#include <algorithm>

namespace Bootloader::Platform {

void ReceptionThread::WakerCloser::operator()(Waker* pWaker) const noexcept {
  if (pWaker == nullptr) return;
  if (pWaker->event != nullptr) ::CloseHandle(pWaker->event);
  delete pWaker;
}

namespace Backend {

namespace {

constexpr DWORD kRestReadMS = 1000;

// Starts the line's one read in flight, unless one is already there. It asks
// for one byte, which every driver (and Wine) completes as soon as a byte
// arrives; the rest of what is pending is then read at once by ReadInput.
bool StartSerialRead(Link::Os& os) {
  std::lock_guard<std::mutex> lock(os.readMutex);
  if (os.bReadPending) return true;
  ::ResetEvent(os.readOverlapped.hEvent);
  if (!::ReadFile(os.line, os.readBuffer.data(), 1, nullptr, &os.readOverlapped) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return false;  // the port went away
  }
  // Done at once or later, the result is collected by ReadInput.
  os.bReadPending = true;
  return true;
}

// After the first byte: what the driver holds besides it, without waiting.
std::size_t ReadPendingRest(Link::Os& os, std::span<std::uint8_t> rest) {
  DWORD nErrors = 0;
  COMSTAT status{};
  if (rest.empty() || !::ClearCommError(os.line, &nErrors, &status) || status.cbInQue == 0) {
    return 0;
  }
  const DWORD nAsk = static_cast<DWORD>(std::min<std::size_t>(status.cbInQue, rest.size()));
  ::ResetEvent(os.readOverlapped.hEvent);
  DWORD nDone = 0;
  if (!::ReadFile(os.line, rest.data(), nAsk, nullptr, &os.readOverlapped) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return 0;
  }
  // The bytes are there, so this returns at once; bounded all the same, in
  // case a flush or a driver took some between the count and the read.
  if (::WaitForSingleObject(os.readOverlapped.hEvent, kRestReadMS) != WAIT_OBJECT_0) {
    ::CancelIoEx(os.line, &os.readOverlapped);
  }
  // Cancelled or failed, nDone still counts what arrived.
  ::GetOverlappedResult(os.line, &os.readOverlapped, &nDone, TRUE);
  return nDone;
}

Readiness WaitFor(HANDLE input, ReceptionThread::Waker& waker) {
  // The waker first: when both are signalled, Stop wins as on POSIX.
  const HANDLE handles[2] = {waker.event, input};
  const DWORD nResult = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (nResult == WAIT_OBJECT_0) return Readiness::Woken;
  if (nResult == WAIT_OBJECT_0 + 1) return Readiness::Input;
  return Readiness::Gone;
}

ReadOutcome ReadSerial(Link::Os& os, std::span<std::uint8_t> buffer, std::size_t& nRead) {
  std::lock_guard<std::mutex> lock(os.readMutex);
  if (!os.bReadPending) return ReadOutcome::Nothing;  // taken by DropInput
  DWORD nDone = 0;
  if (!::GetOverlappedResult(os.line, &os.readOverlapped, &nDone, FALSE)) {
    const DWORD nError = ::GetLastError();
    if (nError == ERROR_IO_INCOMPLETE) return ReadOutcome::Nothing;
    os.bReadPending = false;
    switch (nError) {
      case ERROR_OPERATION_ABORTED:  // cancelled by DropInput or Close
      case ERROR_TIMEOUT:
      case ERROR_SEM_TIMEOUT:
        return ReadOutcome::Nothing;
      default:
        return ReadOutcome::End;  // the port went away
    }
  }
  os.bReadPending = false;
  if (nDone == 0 || buffer.empty()) return ReadOutcome::Nothing;
  buffer[0] = os.readBuffer[0];
  nRead = 1 + ReadPendingRest(os, buffer.subspan(1));
  return ReadOutcome::Chunk;
}

ReadOutcome ReadSocket(Link::Os& os, std::span<std::uint8_t> buffer, std::size_t& nRead) {
  const int nResult =
      ::recv(os.socket, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
  if (nResult > 0) {
    nRead = static_cast<std::size_t>(nResult);
    return ReadOutcome::Chunk;
  }
  const bool bDatagram = os.kind == LinkKind::Datagram;
  if (nResult == 0) return bDatagram ? ReadOutcome::Nothing : ReadOutcome::End;
  switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
    case WSAEINTR:
    case WSAEINPROGRESS:
      return ReadOutcome::Nothing;
    // Larger than the buffer: Winsock has dropped the rest, so the datagram
    // is dropped whole, as the POSIX backend's full-size buffer never cuts one.
    case WSAEMSGSIZE:
      return bDatagram ? ReadOutcome::Nothing : ReadOutcome::End;
    // A datagram peer that is not listening (yet): the socket stays usable.
    case WSAECONNRESET:
    case WSAECONNREFUSED:
    case WSAENETRESET:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return bDatagram ? ReadOutcome::Nothing : ReadOutcome::End;
    default:
      return ReadOutcome::End;
  }
}

}  // namespace

Result<WakerPointer> OpenWaker() {
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    return {nullptr, LastError("cannot create the wake event of the reception thread")};
  }
  return {WakerPointer(new ReceptionThread::Waker{event}), {}};
}

void Wake(ReceptionThread::Waker& waker) { ::SetEvent(waker.event); }

Readiness WaitForInput(const Link& link, ReceptionThread::Waker& waker) {
  if (!link.IsOpen()) return Readiness::Gone;
  Link::Os& os = *link.Handle();
  if (os.kind == LinkKind::SerialLine) {
    if (!StartSerialRead(os)) return Readiness::Gone;
    return WaitFor(os.readOverlapped.hEvent, waker);
  }
  // The peer's close was reported once; what is left is read until recv says 0.
  if (os.bPeerClosed) return Readiness::InputAtHangUp;
  const Readiness readiness = WaitFor(os.socketEvent, waker);
  if (readiness != Readiness::Input) return readiness;
  return SocketReadiness(os);
}

Readiness SocketReadiness(Link::Os& os) {
  if (os.bPeerClosed) return Readiness::InputAtHangUp;
  WSANETWORKEVENTS events{};
  if (::WSAEnumNetworkEvents(os.socket, os.socketEvent, &events) != 0) return Readiness::Gone;
  if ((events.lNetworkEvents & FD_CLOSE) != 0 && os.kind == LinkKind::Stream) {
    os.bPeerClosed = true;
    return Readiness::InputAtHangUp;
  }
  return (events.lNetworkEvents & FD_READ) != 0 ? Readiness::Input : Readiness::Nothing;
}

ReadOutcome ReadInput(const Link& link, std::span<std::uint8_t> buffer, std::size_t& nRead) {
  if (!link.IsOpen()) return ReadOutcome::End;
  Link::Os& os = *link.Handle();
  return os.kind == LinkKind::SerialLine ? ReadSerial(os, buffer, nRead)
                                         : ReadSocket(os, buffer, nRead);
}

std::size_t ReadBufferBytes(const Link& link) {
  return link.IsOpen() && link.Handle()->kind == LinkKind::Datagram ? kDatagramBytes
                                                                    : kReceiveChunkBytes;
}

bool ServedByReactor(const Link& link) {
  return link.IsOpen() && link.Handle()->kind != LinkKind::SerialLine;
}

}  // namespace Backend
}  // namespace Bootloader::Platform
