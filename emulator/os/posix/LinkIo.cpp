// UnitServer's links on POSIX: openpty, BSD sockets, poll and a stop pipe.
#include "os/LinkIo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace Bootloader::Emulator::Os {

namespace {
// A Handle is as wide as a pointer, but a POSIX descriptor is an int, so nothing is lost in the
// cast.
int Fd(Handle handle) { return static_cast<int>(handle); }
}  // namespace

NetworkUse::NetworkUse() = default;
NetworkUse::~NetworkUse() = default;

// Takes the handle by reference and leaves kNone in it, so closing twice does nothing the second
// time.
void Close(Handle& handle) {
  if (handle >= 0) ::close(Fd(handle));
  handle = kNone;
}

// Must run before any other call that may set errno, which is why the error paths below build
// their message first and close afterwards.
std::string LastError(const char* szWhat) {
  return std::string(szWhat) + ": " + std::strerror(errno);
}

bool OpenPty(PtyPair& pty, std::string& szError) {
  int nMaster = -1;
  int nSlave = -1;
  char szName[256] = {};
  // On failure pty keeps its former contents, since its fields are assigned only after the pair is
  // open.
  if (::openpty(&nMaster, &nSlave, szName, nullptr, nullptr) != 0) {
    szError = LastError("openpty");
    return false;
  }
  // Raw on both sides: no echo of the unit's answers, no CR translation.
  termios tio{};
  // The settings are made on the slave before its path is handed out, so a host opening it finds
  // the line already raw.
  if (::tcgetattr(nSlave, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(nSlave, TCSANOW, &tio);
  }
  ::fcntl(nMaster, F_SETFL, ::fcntl(nMaster, F_GETFL) | O_NONBLOCK);
  pty.master = nMaster;
  pty.slave = nSlave;
  pty.szSlavePath = szName;
  return true;
}

Handle OpenLoopbackSocket(bool bStream, const std::string& szAddress, std::uint16_t nPort,
                          std::uint16_t& nBound, std::string& szError) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  hints.ai_socktype = bStream ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* pLocal = nullptr;
  if (::getaddrinfo(szAddress.c_str(), nullptr, &hints, &pLocal) != 0 || pLocal == nullptr) {
    if (pLocal != nullptr) ::freeaddrinfo(pLocal);
    szError = "'" + szAddress + "' is not an IPv4 or IPv6 address";
    return kNone;
  }
  sockaddr_storage addr{};
  std::memcpy(&addr, pLocal->ai_addr, pLocal->ai_addrlen);
  const auto nAddrLength = static_cast<socklen_t>(pLocal->ai_addrlen);
  const int nFamily = pLocal->ai_family;
  ::freeaddrinfo(pLocal);
  if (nFamily == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(nPort);
  } else {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(nPort);
  }

  const int fd = ::socket(nFamily, (bStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    szError = LastError("socket");
    return kNone;
  }
  Handle handle = fd;
  int nOn = 1;
  // Each unit owns its port: no SO_REUSEADDR on UDP, where it would let a
  // second socket share the port (and the kernel hand out one port twice).
  // A listener takes it only for a port asked for by number, so that a port
  // whose last connection still lingers can be served again.
  if (bStream && nPort != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  // "::1" serves IPv6 alone, whatever the system's default.
  if (nFamily == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &nOn, sizeof nOn);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), nAddrLength) != 0) {
    szError = errno == EADDRINUSE
                  ? std::string(bStream ? "TCP" : "UDP") + " port " + std::to_string(nPort) +
                        " on " + szAddress + " is taken by another program"
                  : LastError("bind");
    Close(handle);
    return kNone;
  }
  if (bStream && ::listen(fd, 4) != 0) {
    szError = errno == EADDRINUSE ? "TCP port " + std::to_string(nPort) + " on " + szAddress +
                                        " is taken by another program"
                                  : LastError("listen");
    Close(handle);
    return kNone;
  }
  socklen_t nLength = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLength);
  nBound = ntohs(nFamily == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return handle;
}

Handle Accept(Handle listener) {
  const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK);
  // The listener does not block, so a client that vanished between the wait and this call ends
  // here as kNone instead of hanging the caller.
  if (fd < 0) return kNone;
  int nOn = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
  return fd;
}

ReadStatus Read(Handle handle, bool /*bSocket*/, std::span<std::uint8_t> buffer,
                std::size_t& nRead) {
  const ssize_t n = ::read(Fd(handle), buffer.data(), buffer.size());
  if (n > 0) {
    nRead = static_cast<std::size_t>(n);
    return ReadStatus::Data;
  }
  // Neither error says anything about the peer, so the caller should simply wait again. A result
  // of 0 and every other error count as End; nRead is set for Data alone.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ReadStatus::Nothing;
  return ReadStatus::End;
}

bool ReceiveFrom(Handle socket, std::span<std::uint8_t> buffer, std::size_t& nRead,
                 std::vector<std::uint8_t>& peer) {
  sockaddr_storage from{};
  socklen_t nFromLength = sizeof from;
  const ssize_t n = ::recvfrom(Fd(socket), buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &nFromLength);
  // An empty datagram gives 0 and is treated like none at all, but it has been taken from the
  // queue.
  if (n <= 0) return false;
  nRead = static_cast<std::size_t>(n);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&from);
  // Only the bytes the kernel filled in are kept, 16 for an IPv4 sender, so the vector's size can
  // serve as the address length in SendTo.
  peer.assign(p, p + nFromLength);
  return true;
}

void WriteAll(Handle handle, std::span<const std::uint8_t> bytes, bool bSocket) {
  const int fd = Fd(handle);
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE;
    // write is used for a pty, where send does not work.
    const ssize_t nWritten = bSocket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (nWritten > 0) {
      p += nWritten;
      n -= static_cast<std::size_t>(nWritten);
      continue;
    }
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      // Waits at most 1000 ms for room. When that passes without any, the rest of the bytes is
      // given up.
      if (::poll(&pfd, 1, 1000) > 0) continue;
    }
    return;
  }
}

void SendTo(Handle socket, std::span<const std::uint8_t> bytes,
            const std::vector<std::uint8_t>& peer) {
  ::sendto(Fd(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(peer.data()), static_cast<socklen_t>(peer.size()));
}

bool OpenStopSignal(StopSignal& signal) {
  int fds[2] = {-1, -1};
  // The signal is left unchanged when no pipe could be made.
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  signal.readEnd = fds[0];
  signal.writeEnd = fds[1];
  return true;
}

void RaiseStop(const StopSignal& signal) {
  const std::uint8_t uc = 1;
  // The write end does not block, so a full pipe drops the byte; those already in it keep the read
  // end readable, and the stop still shows.
  if (signal.writeEnd >= 0) [[maybe_unused]]
    auto n = ::write(Fd(signal.writeEnd), &uc, 1);
}

void CloseStopSignal(StopSignal& signal) {
  Close(signal.readEnd);
  Close(signal.writeEnd);
}

int WaitReadable(std::span<const Handle> handles, int nWaitMS) {
  pollfd fds[4];
  // At most four handles are watched, the size of the fixed array.
  const std::size_t nFds = std::min(handles.size(), std::size(fds));
  for (std::size_t i = 0; i < nFds; ++i) fds[i] = {Fd(handles[i]), POLLIN, 0};
  const int nReady = ::poll(fds, nFds, nWaitMS);
  // An interrupted wait looks like a time-out to the caller, who can loop and recompute its
  // deadlines; -2 is kept for real failures.
  if (nReady < 0) return errno == EINTR ? -1 : -2;
  // The lowest ready index wins, so the caller's order sets the priority. Any event counts,
  // including a hang-up or error that was not asked for. A kNone entry is skipped by poll and
  // keeps the other positions intact.
  for (std::size_t i = 0; i < nFds; ++i) {
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace Bootloader::Emulator::Os
