// UDP and TCP links over IPv4 and IPv6 Winsock sockets.
#include "platform/SocketAddress.h"
#include "platform/win32/Win32Link.h"

#include <ws2tcpip.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace Bootloader::Platform {

// SocketAddress.cpp sets and reads the port where both structures keep it.
static_assert(offsetof(sockaddr_in, sin_port) == kPortOffset &&
              offsetof(sockaddr_in6, sin6_port) == kPortOffset);

SocketAddress AnyAddress(int nFamily, std::uint16_t nPort) {
  SocketAddress address;
  address.nFamily = nFamily;
  address.bIPv6 = nFamily == AF_INET6;
  if (address.bIPv6) {
    auto* pIn6 = reinterpret_cast<sockaddr_in6*>(address.storage.data());
    pIn6->sin6_family = AF_INET6;
    pIn6->sin6_addr = in6addr_any;
    address.nLength = sizeof(sockaddr_in6);
  } else {
    auto* pIn = reinterpret_cast<sockaddr_in*>(address.storage.data());
    pIn->sin_family = AF_INET;
    pIn->sin_addr.s_addr = htonl(INADDR_ANY);
    address.nLength = sizeof(sockaddr_in);
  }
  SetPort(address, nPort);
  return address;
}

namespace {

// Winsock reports a datagram peer's ICMP "port unreachable" as a reset on the
// next recv unless this is switched off; on Linux it is one passing error.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

std::string ResolveReason(int nStatus) {
  switch (nStatus) {
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return "no such host name";
    case WSATRY_AGAIN:
      return "the name server did not answer";
    case WSAEAFNOSUPPORT:
      return "the name has no IPv4 or IPv6 address";
    default:
      return "the name does not resolve";
  }
}

// Every address of szHost, IPv4 first (see SocketAddress.h), with the port set.
Result<std::vector<SocketAddress>> Resolve(const std::string& szHost, std::uint16_t nPort,
                                           int nSocketType, const std::string& szAddress) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = nSocketType;
  addrinfo* pResult = nullptr;
  const int nStatus = ::getaddrinfo(szHost.c_str(), nullptr, &hints, &pResult);
  std::vector<SocketAddress> addresses;
  for (const addrinfo* p = pResult; nStatus == 0 && p != nullptr; p = p->ai_next) {
    if ((p->ai_family != AF_INET && p->ai_family != AF_INET6) ||
        p->ai_addrlen > sizeof(SocketAddress::storage)) {
      continue;
    }
    addresses.push_back(
        AddressOf(p->ai_addr, p->ai_addrlen, p->ai_family, p->ai_family == AF_INET6, nPort));
  }
  if (pResult != nullptr) ::freeaddrinfo(pResult);
  if (addresses.empty()) {
    return {{},
            UnknownHost(szAddress, nStatus != 0 ? ResolveReason(nStatus)
                                                : "the name has no IPv4 or IPv6 address")};
  }
  OrderForConnecting(addresses);
  return {std::move(addresses), {}};
}

// A non-blocking socket of the family inside a fresh link that owns it and a Winsock use.
Result<std::unique_ptr<Link::Os>> NewSocket(LinkKind kind, int nFamily,
                                            const std::string& szAddress) {
  auto pOs = std::make_unique<Link::Os>();
  pOs->kind = kind;
  pOs->winsock.emplace();
  if (!pOs->winsock->Started()) {
    return {nullptr, Error{ErrnoFromWin32(static_cast<unsigned long>(pOs->winsock->StartError())),
                           "cannot start Winsock for " + szAddress}};
  }
  const bool bDatagram = kind == LinkKind::Datagram;
  pOs->socket = ::socket(nFamily, bDatagram ? SOCK_DGRAM : SOCK_STREAM,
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
int ConnectWithTimeOut(SOCKET socket, const SocketAddress& remote, int nTimeOutMS) {
  if (::connect(socket, reinterpret_cast<const sockaddr*>(remote.storage.data()),
                static_cast<int>(remote.nLength)) == 0) {
    return 0;
  }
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
  const std::string szAddress = DescribeAddress("udp", szHost, nRemotePort);
  // getaddrinfo needs Winsock up: a use of it spans the resolution.
  const WinsockUse resolving;
  const Result<std::vector<SocketAddress>> resolved =
      Resolve(szHost, nRemotePort, SOCK_DGRAM, szAddress);
  if (!resolved.Ok()) return {{}, resolved.error};
  // A datagram has no answer to try the next address by: the first one is it.
  const SocketAddress& remote = resolved.value.front();
  Result<std::unique_ptr<Link::Os>> opened =
      NewSocket(LinkKind::Datagram, remote.nFamily, szAddress);
  if (!opened.Ok()) return {{}, opened.error};
  Link::Os& os = *opened.value;

  BOOL bReportReset = FALSE;
  DWORD nReturned = 0;
  ::WSAIoctl(os.socket, SIO_UDP_CONNRESET, &bReportReset, sizeof(bReportReset), nullptr, 0,
             &nReturned, nullptr, nullptr);
  SocketAddress local = AnyAddress(remote.nFamily, nLocalPort);
  if (::bind(os.socket, reinterpret_cast<const sockaddr*>(local.storage.data()),
             static_cast<int>(local.nLength)) != 0) {
    return {{},
            LastSocketError("cannot take local UDP port " + std::to_string(nLocalPort) + " for " +
                            szAddress)};
  }
  int nLength = static_cast<int>(local.storage.size());
  if (::getsockname(os.socket, reinterpret_cast<sockaddr*>(local.storage.data()), &nLength) != 0) {
    return {{}, LastSocketError("cannot read the local port for " + szAddress)};
  }
  os.nLocalPort = PortOf(local);
  // Connected: Winsock drops datagrams from anyone but the peer.
  if (::connect(os.socket, reinterpret_cast<const sockaddr*>(remote.storage.data()),
                static_cast<int>(remote.nLength)) != 0) {
    return {{}, LastSocketError("cannot send to " + szAddress)};
  }
  if (Error error = ArmEvent(os, szAddress); error.Failed()) return {{}, error};
  return {Link(std::move(opened.value)), {}};
}

std::uint16_t LocalPort(const Link& link) {
  return link.IsOpen() && link.Handle()->kind == LinkKind::Datagram ? link.Handle()->nLocalPort : 0;
}

Result<Link> OpenStream(const std::string& szHost, std::uint16_t nPort, int nConnectTimeOutMS) {
  const std::string szAddress = DescribeAddress("tcp", szHost, nPort);
  const WinsockUse resolving;
  const Result<std::vector<SocketAddress>> resolved =
      Resolve(szHost, nPort, SOCK_STREAM, szAddress);
  if (!resolved.Ok()) return {{}, resolved.error};

  // One time-out for all addresses of the name, tried in turn.
  const ULONGLONG nDeadlineMS =
      ::GetTickCount64() + static_cast<ULONGLONG>(nConnectTimeOutMS > 0 ? nConnectTimeOutMS : 0);
  int nFirstError = 0;
  for (const SocketAddress& remote : resolved.value) {
    Result<std::unique_ptr<Link::Os>> opened =
        NewSocket(LinkKind::Stream, remote.nFamily, szAddress);
    if (!opened.Ok()) {
      if (nFirstError == 0) nFirstError = opened.error.nOsError;
      continue;
    }
    Link::Os& os = *opened.value;
    const ULONGLONG nNowMS = ::GetTickCount64();
    const int nLeftMS = nNowMS < nDeadlineMS ? static_cast<int>(nDeadlineMS - nNowMS) : 0;
    const int nError = ConnectWithTimeOut(os.socket, remote, nLeftMS);
    if (nError != 0) {
      // A refusal says more than the unreachable address family tried after it.
      if (nFirstError == 0 || nFirstError == EAFNOSUPPORT || nFirstError == EADDRNOTAVAIL) {
        nFirstError = nError;
      }
      if (nError == ETIMEDOUT) break;
      continue;
    }
    // Frames are small and each waits for its answer: send them at once.
    const BOOL bOn = TRUE;
    ::setsockopt(os.socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn),
                 sizeof(bOn));
    if (Error error = ArmEvent(os, szAddress); error.Failed()) return {{}, error};
    return {Link(std::move(opened.value)), {}};
  }
  return {{},
          Error{nFirstError != 0 ? nFirstError : ECONNREFUSED, "cannot connect to " + szAddress}};
}

}  // namespace Bootloader::Platform
