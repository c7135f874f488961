// UDP and TCP links over IPv4 sockets.
#include "platform/posix/PosixLink.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Bootloader::Platform {

namespace {

// Turns a host and port into a connected, non-blocking IPv4 socket owned by a Link. Both open
// functions resolve the name first, so a failed lookup leaves no descriptor to close; once the
// socket exists, a failing step goes through Failure, which closes it. Datagram links also bind a
// local port and record the number the kernel really gave them. Stream links wait for the TCP
// handshake under the caller's time-out.
std::string DescribeAddress(const std::string& szHost, std::uint16_t nPort) {
  return szHost + ":" + std::to_string(nPort);
}

Result<sockaddr_in> ResolveIPv4(const std::string& szHost, std::uint16_t nPort) {
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what lets the result be copied as a sockaddr_in below.
  hints.ai_family = AF_INET;
  addrinfo* pResult = nullptr;
  const int nStatus = ::getaddrinfo(szHost.c_str(), nullptr, &hints, &pResult);
  if (nStatus != 0 || pResult == nullptr) {
    // Only EAI_SYSTEM leaves its cause in errno; the other resolver codes are a separate
    // numbering, so they become EINVAL and survive as text.
    const int nOsError = nStatus == EAI_SYSTEM ? errno : EINVAL;
    const std::string szReason = nStatus != 0 ? ::gai_strerror(nStatus) : "no address";
    if (pResult != nullptr) ::freeaddrinfo(pResult);
    return {{},
            Error{nOsError,
                  "cannot resolve " + DescribeAddress(szHost, nPort) + " (" + szReason + ")"}};
  }
  sockaddr_in address{};
  // Takes the first address of the list; later ones are not tried.
  std::memcpy(&address, pResult->ai_addr, sizeof(address));
  ::freeaddrinfo(pResult);
  address.sin_family = AF_INET;
  address.sin_port = htons(nPort);
  return {address, {}};
}

// 0 or an errno value; never blocks longer than nTimeOutMS.
int ConnectWithTimeOut(int fd, const sockaddr_in& remote, int nTimeOutMS) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0) return 0;
  // After EINTR the connection attempt goes on in the background, so it is waited for like
  // EINPROGRESS rather than started again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  pollfd pfd{fd, POLLOUT, 0};
  int nReady;
  do {
    nReady = ::poll(&pfd, 1, nTimeOutMS);
  } while (nReady < 0 && errno == EINTR);
  if (nReady < 0) return errno;
  if (nReady == 0) return ETIMEDOUT;
  // A socket also turns writable when the attempt fails, so SO_ERROR decides: 0 means connected,
  // ECONNREFUSED for instance means the peer said no.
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
  const std::string szAddress = DescribeAddress(szHost, nRemotePort);
  const Result<sockaddr_in> remote = ResolveIPv4(szHost, nRemotePort);
  if (!remote.Ok()) return {{}, remote.error};

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{}, Error{errno, "cannot create a socket for " + szAddress}};

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free port, which is why the address is read back after bind.
  local.sin_port = htons(nLocalPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return Failure(fd, errno,
                   "cannot bind local port " + std::to_string(nLocalPort) + " for " + szAddress);
  }
  socklen_t nLength = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &nLength) != 0) {
    return Failure(fd, errno, "cannot read the local port for " + szAddress);
  }
  // Connected: the kernel drops datagrams from anyone but the peer.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote.value), sizeof(remote.value)) != 0) {
    return Failure(fd, errno, "cannot target " + szAddress);
  }
  return {MakeLink(fd, LinkKind::Datagram, ntohs(local.sin_port)), {}};
}

// 0 stands for "no port": a closed link or one that is not a datagram link.
std::uint16_t LocalPort(const Link& link) {
  return link.IsOpen() && link.Handle()->kind == LinkKind::Datagram ? link.Handle()->nLocalPort : 0;
}

Result<Link> OpenStream(const std::string& szHost, std::uint16_t nPort, int nConnectTimeOutMS) {
  const std::string szAddress = DescribeAddress(szHost, nPort);
  const Result<sockaddr_in> remote = ResolveIPv4(szHost, nPort);
  if (!remote.Ok()) return {{}, remote.error};

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{}, Error{errno, "cannot create a socket for " + szAddress}};
  // The time-out covers the connection only; the name lookup above has already run and is not
  // counted in it.
  const int nError = ConnectWithTimeOut(fd, remote.value, nConnectTimeOutMS);
  if (nError != 0) return Failure(fd, nError, "cannot connect to " + szAddress);
  // Frames are small and each waits for its answer: send them at once.
  const int nOn = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
  return {MakeLink(fd, LinkKind::Stream), {}};
}

}  // namespace Bootloader::Platform
