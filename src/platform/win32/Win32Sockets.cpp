// UDP and TCP links over IPv4 Winsock sockets.
#include "platform/win32/Win32Link.h"

#include <ws2tcpip.h>

#include <cerrno>
#include <cstring>

namespace Bootloader::Platform {

namespace {

// Winsock reports a datagram peer's ICMP "port unreachable" as a reset on the
// next recv unless this is switched off; on Linux it is one passing error.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

std::string DescribeAddress(const std::string& szHost, std::uint16_t nPort) {
  return szHost + ":" + std::to_string(nPort);
}

Result<sockaddr_in> ResolveIPv4(const std::string& szHost, std::uint16_t nPort) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* pResult = nullptr;
  const int nStatus = ::getaddrinfo(szHost.c_str(), nullptr, &hints, &pResult);
  if (nStatus != 0 || pResult == nullptr) {
    if (pResult != nullptr) ::freeaddrinfo(pResult);
    const std::string szReason = nStatus != 0 ? "unknown host" : "no address";
    return {
        {},
        Error{EINVAL, "cannot resolve " + DescribeAddress(szHost, nPort) + " (" + szReason + ")"}};
  }
  sockaddr_in address{};
  std::memcpy(&address, pResult->ai_addr, sizeof(address));
  ::freeaddrinfo(pResult);
  address.sin_family = AF_INET;
  address.sin_port = htons(nPort);
  return {address, {}};
}

// A non-blocking socket of nType inside a fresh link that owns it and a Winsock use.
Result<std::unique_ptr<Link::Os>> NewSocket(LinkKind kind, const std::string& szAddress) {
  auto pOs = std::make_unique<Link::Os>();
  pOs->kind = kind;
  pOs->winsock.emplace();
  if (!pOs->winsock->Started()) {
    return {nullptr, Error{ErrnoFromWin32(static_cast<unsigned long>(pOs->winsock->StartError())),
                           "cannot start Winsock for " + szAddress}};
  }
  const bool bDatagram = kind == LinkKind::Datagram;
  pOs->socket = ::socket(AF_INET, bDatagram ? SOCK_DGRAM : SOCK_STREAM,
                         bDatagram ? IPPROTO_UDP : IPPROTO_TCP);
  if (pOs->socket == INVALID_SOCKET) {
    return {nullptr, LastSocketError("cannot create a socket for " + szAddress)};
  }
  // Not inherited by programs the host starts, as with SOCK_CLOEXEC.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(pOs->socket), HANDLE_FLAG_INHERIT, 0);
  u_long nNonBlocking = 1;
  if (::ioctlsocket(pOs->socket, FIONBIO, &nNonBlocking) != 0) {
    return {nullptr, LastSocketError("cannot set up a socket for " + szAddress)};
  }
  return {std::move(pOs), {}};
}

// Arms the event that the reception thread waits on (this also keeps the socket non-blocking).
Error ArmEvent(Link::Os& os, const std::string& szAddress) {
  // FD_CLOSE only for streams: Wine reports an ICMP "unreachable" on a
  // datagram socket as one, and a datagram link has no close to tell.
  const long nEvents = os.kind == LinkKind::Stream ? FD_READ | FD_CLOSE : FD_READ;
  os.socketEvent = ::WSACreateEvent();
  if (os.socketEvent == WSA_INVALID_EVENT ||
      ::WSAEventSelect(os.socket, os.socketEvent, nEvents) != 0) {
    return LastSocketError("cannot set up a socket for " + szAddress);
  }
  return {};
}

// 0 or an errno value; never blocks longer than nTimeOutMS.
int ConnectWithTimeOut(SOCKET socket, const sockaddr_in& remote, int nTimeOutMS) {
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0) return 0;
  const int nError = ::WSAGetLastError();
  if (nError != WSAEWOULDBLOCK && nError != WSAEINPROGRESS) {
    return ErrnoFromWin32(static_cast<unsigned long>(nError));
  }
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket, &writable);
  FD_SET(socket, &failed);
  const int nWaitMS = nTimeOutMS > 0 ? nTimeOutMS : 0;
  timeval timeOut{nWaitMS / 1000, (nWaitMS % 1000) * 1000};
  const int nReady = ::select(0, nullptr, &writable, &failed, &timeOut);
  if (nReady < 0) return ErrnoFromWin32(static_cast<unsigned long>(::WSAGetLastError()));
  if (nReady == 0) return ETIMEDOUT;
  if (FD_ISSET(socket, &writable)) return 0;
  int nSocketError = 0;
  int nLength = sizeof(nSocketError);
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&nSocketError),
                   &nLength) != 0 ||
      nSocketError == 0) {
    return ECONNREFUSED;
  }
  return ErrnoFromWin32(static_cast<unsigned long>(nSocketError));
}

}  // namespace

Result<Link> OpenDatagram(const std::string& szHost, std::uint16_t nRemotePort,
                          std::uint16_t nLocalPort) {
  const std::string szAddress = DescribeAddress(szHost, nRemotePort);
  Result<std::unique_ptr<Link::Os>> opened = NewSocket(LinkKind::Datagram, szAddress);
  if (!opened.Ok()) return {{}, opened.error};
  Link::Os& os = *opened.value;
  // Resolved after Winsock is up: getaddrinfo needs it.
  const Result<sockaddr_in> remote = ResolveIPv4(szHost, nRemotePort);
  if (!remote.Ok()) return {{}, remote.error};

  BOOL bReportReset = FALSE;
  DWORD nReturned = 0;
  ::WSAIoctl(os.socket, SIO_UDP_CONNRESET, &bReportReset, sizeof(bReportReset), nullptr, 0,
             &nReturned, nullptr, nullptr);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(nLocalPort);
  if (::bind(os.socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return {{},
            LastSocketError("cannot bind local port " + std::to_string(nLocalPort) + " for " +
                            szAddress)};
  }
  int nLength = sizeof(local);
  if (::getsockname(os.socket, reinterpret_cast<sockaddr*>(&local), &nLength) != 0) {
    return {{}, LastSocketError("cannot read the local port for " + szAddress)};
  }
  os.nLocalPort = ntohs(local.sin_port);
  // Connected: Winsock drops datagrams from anyone but the peer.
  if (::connect(os.socket, reinterpret_cast<const sockaddr*>(&remote.value),
                sizeof(remote.value)) != 0) {
    return {{}, LastSocketError("cannot target " + szAddress)};
  }
  if (Error error = ArmEvent(os, szAddress); error.Failed()) return {{}, error};
  return {Link(std::move(opened.value)), {}};
}

std::uint16_t LocalPort(const Link& link) {
  return link.IsOpen() && link.Handle()->kind == LinkKind::Datagram ? link.Handle()->nLocalPort : 0;
}

Result<Link> OpenStream(const std::string& szHost, std::uint16_t nPort, int nConnectTimeOutMS) {
  const std::string szAddress = DescribeAddress(szHost, nPort);
  Result<std::unique_ptr<Link::Os>> opened = NewSocket(LinkKind::Stream, szAddress);
  if (!opened.Ok()) return {{}, opened.error};
  Link::Os& os = *opened.value;
  const Result<sockaddr_in> remote = ResolveIPv4(szHost, nPort);
  if (!remote.Ok()) return {{}, remote.error};

  const int nError = ConnectWithTimeOut(os.socket, remote.value, nConnectTimeOutMS);
  if (nError != 0) return {{}, Error{nError, "cannot connect to " + szAddress}};
  // Frames are small and each waits for its answer: send them at once.
  const BOOL bOn = TRUE;
  ::setsockopt(os.socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn),
               sizeof(bOn));
  if (Error error = ArmEvent(os, szAddress); error.Failed()) return {{}, error};
  return {Link(std::move(opened.value)), {}};
}

}  // namespace Bootloader::Platform
