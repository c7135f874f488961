// UDP and TCP links over IPv4 and IPv6 sockets.
#include "platform/SocketAddress.h"
#include "platform/posix/PosixLink.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

std::string ResolveReason(int nStatus) {
  switch (nStatus) {
    case EAI_NONAME:
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return "no such host name";
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
    case EAI_FAMILY:
      return "the name has no IPv4 or IPv6 address";
    case EAI_AGAIN:
      return "the name server did not answer";
    default:
      return ::gai_strerror(nStatus);
  }
}

// Every address of szHost, IPv4 first (see SocketAddress.h), with the port set.
Result<std::vector<SocketAddress>> Resolve(const std::string& szHost, std::uint16_t nPort,
                                           int nSocketType, const std::string& szAddress) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = nSocketType;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* pResult = nullptr;
  int nStatus = ::getaddrinfo(szHost.c_str(), nullptr, &hints, &pResult);
  if (nStatus == EAI_NONAME || nStatus == EAI_BADFLAGS) {
    // A machine with loopback alone counts as having no address of either
    // family for AI_ADDRCONFIG: "::1" and "127.0.0.1" must resolve all the same.
    hints.ai_flags = 0;
    nStatus = ::getaddrinfo(szHost.c_str(), nullptr, &hints, &pResult);
  }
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
    const std::string szReason =
        nStatus != 0 ? ResolveReason(nStatus) : "the name has no IPv4 or IPv6 address";
    return {{}, UnknownHost(szAddress, szReason)};
  }
  OrderForConnecting(addresses);
  return {std::move(addresses), {}};
}

// 0 or an errno value; never blocks past `deadline`.
int ConnectBefore(int fd, const SocketAddress& remote,
                  std::chrono::steady_clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(remote.storage.data()), remote.nLength) ==
      0) {
    return 0;
  }
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  pollfd pfd{fd, POLLOUT, 0};
  int nReady;
  do {
    const auto nLeftMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
    nReady = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(nLeftMS, 0)));
  } while (nReady < 0 && errno == EINTR);
  if (nReady < 0) return errno;
  if (nReady == 0) return ETIMEDOUT;
  int nError = 0;
  socklen_t nLength = sizeof(nError);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0) return errno;
  return nError;
}

// Takes the error by value, so the close here cannot change what is reported.
Result<Link> Failure(int fd, int nError, std::string szWhat) {
  ::close(fd);
  return {{}, Error{nError, std::move(szWhat)}};
}

}  // namespace

Result<Link> OpenDatagram(const std::string& szHost, std::uint16_t nRemotePort,
                          std::uint16_t nLocalPort) {
  const std::string szAddress = DescribeAddress("udp", szHost, nRemotePort);
  const Result<std::vector<SocketAddress>> resolved =
      Resolve(szHost, nRemotePort, SOCK_DGRAM, szAddress);
  if (!resolved.Ok()) return {{}, resolved.error};
  // A datagram has no answer to try the next address by: the first one is it.
  const SocketAddress& remote = resolved.value.front();

  const int fd = ::socket(remote.nFamily, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{}, Error{errno, "cannot open a socket for " + szAddress}};

  SocketAddress local = AnyAddress(remote.nFamily, nLocalPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(local.storage.data()), local.nLength) != 0) {
    return Failure(
        fd, errno,
        "cannot take local UDP port " + std::to_string(nLocalPort) + " for " + szAddress);
  }
  socklen_t nLength = static_cast<socklen_t>(local.storage.size());
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(local.storage.data()), &nLength) != 0) {
    return Failure(fd, errno, "cannot read the local port for " + szAddress);
  }
  // Connected: the kernel drops datagrams from anyone but the peer.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(remote.storage.data()), remote.nLength) !=
      0) {
    return Failure(fd, errno, "cannot send to " + szAddress);
  }
  return {MakeLink(fd, LinkKind::Datagram, PortOf(local)), {}};
}

// 0 stands for "no port": a closed link or one that is not a datagram link.
std::uint16_t LocalPort(const Link& link) {
  return link.IsOpen() && link.Handle()->kind == LinkKind::Datagram ? link.Handle()->nLocalPort : 0;
}

Result<Link> OpenStream(const std::string& szHost, std::uint16_t nPort, int nConnectTimeOutMS) {
  const std::string szAddress = DescribeAddress("tcp", szHost, nPort);
  const Result<std::vector<SocketAddress>> resolved =
      Resolve(szHost, nPort, SOCK_STREAM, szAddress);
  if (!resolved.Ok()) return {{}, resolved.error};

  // One time-out for all addresses of the name, tried in turn.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(nConnectTimeOutMS, 0));
  int nFirstError = 0;
  for (const SocketAddress& remote : resolved.value) {
    const int fd = ::socket(remote.nFamily, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      if (nFirstError == 0) nFirstError = errno;
      continue;
    }
    const int nError = ConnectBefore(fd, remote, deadline);
    if (nError != 0) {
      ::close(fd);
      // A refusal says more than the unreachable address family tried after it.
      if (nFirstError == 0 || nFirstError == EAFNOSUPPORT || nFirstError == EADDRNOTAVAIL) {
        nFirstError = nError;
      }
      if (nError == ETIMEDOUT) break;
      continue;
    }
    // Frames are small and each waits for its answer: send them at once.
    const int nOn = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    return {MakeLink(fd, LinkKind::Stream), {}};
  }
  return {{},
          Error{nFirstError != 0 ? nFirstError : ECONNREFUSED, "cannot connect to " + szAddress}};
}

}  // namespace Bootloader::Platform
