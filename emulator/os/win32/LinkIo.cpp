// UnitServer's links on Windows: Winsock sockets waited on with WSAPoll, and a
// UDP socket sending to itself as the stop signal, so that one WSAPoll sees
// everything. Windows has no pty: the unit serves UDP and TCP there.
#include "os/LinkIo.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <system_error>

namespace Bootloader::Emulator::Os {

namespace {

// The cast back to SOCKET is made here alone, so the rest of the file passes the neutral Handle
// around.
SOCKET Socket(Handle handle) { return static_cast<SOCKET>(handle); }

// A full send or an empty receive then fails at once with WSAEWOULDBLOCK, which Read and WriteAll
// depend on.
bool SetNonBlocking(SOCKET s) {
  u_long nOn = 1;
  return ::ioctlsocket(s, FIONBIO, &nOn) == 0;
}

// The port and address go in network byte order. Binding to the loopback address keeps the socket
// out of reach of other machines.
sockaddr_in Loopback(std::uint16_t nPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(nPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// Winsock counts startups per process and each needs its own cleanup, so an object of this type
// must live longer than every socket opened here.
NetworkUse::NetworkUse() {
  WSADATA data{};
  ::WSAStartup(MAKEWORD(2, 2), &data);
}

NetworkUse::~NetworkUse() { ::WSACleanup(); }

// Setting the handle to kNone makes a second Close do nothing, so it can't hit a socket that has
// since been given the same number.
void Close(Handle& handle) {
  if (handle != kNone) ::closesocket(Socket(handle));
  handle = kNone;
}

// Call this straight after the failing call: any later Winsock call, even a close, may replace the
// error code it reads.
std::string LastError(const char* szWhat) {
  return std::string(szWhat) + ": " + std::system_category().message(::WSAGetLastError());
}

bool OpenPty(PtyPair& /*pty*/, std::string& szError) {
  szError = "there are no ptys on Windows: serve --udp PORT or --tcp PORT";
  return false;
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
  const int nAddrLength = static_cast<int>(pLocal->ai_addrlen);
  const int nFamily = pLocal->ai_family;
  ::freeaddrinfo(pLocal);
  if (nFamily == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(nPort);
  } else {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(nPort);
  }

  const SOCKET s =
      ::socket(nFamily, bStream ? SOCK_STREAM : SOCK_DGRAM, bStream ? IPPROTO_TCP : IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    szError = LastError("socket");
    return kNone;
  }
  Handle handle = static_cast<Handle>(s);
  // No SO_REUSEADDR: on Windows it would let a second server take a bound
  // port. The port is this unit's alone.
  const BOOL bExclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bExclusive),
               sizeof bExclusive);
  if (nFamily == AF_INET6) {
    const DWORD nOnly = 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&nOnly), sizeof nOnly);
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), nAddrLength) != 0) {
    szError = ::WSAGetLastError() == WSAEADDRINUSE || ::WSAGetLastError() == WSAEACCES
                  ? std::string(bStream ? "TCP" : "UDP") + " port " + std::to_string(nPort) +
                        " on " + szAddress + " is taken by another program"
                  : LastError("bind");
    Close(handle);
    return kNone;
  }
  if ((bStream && ::listen(s, 4) != 0) || !SetNonBlocking(s)) {
    szError = LastError("listen");
    Close(handle);
    return kNone;
  }
  if (!bStream) {
    // A host that went away must not reset the unit's socket (ICMP port unreachable).
    BOOL bReport = FALSE;
    DWORD nReturned = 0;
    ::WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12), &bReport, sizeof bReport, nullptr, 0, &nReturned,
               nullptr, nullptr);
  }
  int nLength = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLength);
  nBound = ntohs(nFamily == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  return handle;
}

// The listener doesn't block, so kNone also covers the plain case of no connection waiting.
Handle Accept(Handle listener) {
  const SOCKET s = ::accept(Socket(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNone;
  SetNonBlocking(s);
  // Small writes leave at once instead of being held back to be joined with later ones.
  const BOOL bOn = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&bOn), sizeof bOn);
  return static_cast<Handle>(s);
}

ReadStatus Read(Handle handle, bool /*bSocket*/, std::span<std::uint8_t> buffer,
                std::size_t& nRead) {
  const int n = ::recv(Socket(handle), reinterpret_cast<char*>(buffer.data()),
                       static_cast<int>(buffer.size()), 0);
  // nRead is set only together with Data; the other two results leave it alone.
  if (n > 0) {
    nRead = static_cast<std::size_t>(n);
    return ReadStatus::Data;
  }
  if (n < 0 && (::WSAGetLastError() == WSAEWOULDBLOCK || ::WSAGetLastError() == WSAEINTR)) {
    return ReadStatus::Nothing;
  }
  // Zero from recv is the peer's orderly close; it ends the link just as a real error does.
  return ReadStatus::End;
}

// The sender's address is kept as raw bytes of the length Winsock reported, ready for SendTo to
// pass back. On false, nRead and peer keep their old values.
bool ReceiveFrom(Handle socket, std::span<std::uint8_t> buffer, std::size_t& nRead,
                 std::vector<std::uint8_t>& peer) {
  sockaddr_storage from{};
  int nFromLength = sizeof from;
  const int n = ::recvfrom(Socket(socket), reinterpret_cast<char*>(buffer.data()),
                           static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from),
                           &nFromLength);
  if (n <= 0) return false;
  nRead = static_cast<std::size_t>(n);
  const auto* p = reinterpret_cast<const std::uint8_t*>(&from);
  peer.assign(p, p + nFromLength);
  return true;
}

// send may take only part: of 1000 bytes it may accept 600, and the next pass offers the other
// 400. When the send buffer is full it waits up to a second for room, afresh each time; after a
// timeout or another error the rest is dropped without a report.
void WriteAll(Handle handle, std::span<const std::uint8_t> bytes, bool /*bSocket*/) {
  const SOCKET s = Socket(handle);
  std::size_t nDone = 0;
  while (nDone < bytes.size()) {
    const int n = ::send(s, reinterpret_cast<const char*>(bytes.data() + nDone),
                         static_cast<int>(bytes.size() - nDone), 0);
    if (n > 0) {
      nDone += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD pfd{s, POLLWRNORM, 0};
      if (::WSAPoll(&pfd, 1, 1000) > 0) continue;
    }
    return;
  }
}

void SendTo(Handle socket, std::span<const std::uint8_t> bytes,
            const std::vector<std::uint8_t>& peer) {
  ::sendto(Socket(socket), reinterpret_cast<const char*>(bytes.data()),
           static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(peer.data()),
           static_cast<int>(peer.size()));
}

bool OpenStopSignal(StopSignal& signal) {
  std::string szIgnored;
  std::uint16_t nPort = 0;
  Handle handle = OpenLoopbackSocket(false, "127.0.0.1", 0, nPort, szIgnored);
  if (handle == kNone) return false;
  const sockaddr_in self = Loopback(nPort);
  if (::connect(Socket(handle), reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
    Close(handle);
    return false;
  }
  signal.readEnd = handle;
  signal.writeEnd = handle;
  return true;
}

// The byte's value means nothing; its arrival makes the socket readable, and it stays so until the
// datagram is read.
void RaiseStop(const StopSignal& signal) {
  const char c = 1;
  if (signal.writeEnd != kNone) ::send(Socket(signal.writeEnd), &c, 1, 0);
}

// Both ends name one socket, so it is closed once and the other end is merely forgotten.
void CloseStopSignal(StopSignal& signal) {
  Close(signal.readEnd);
  signal.writeEnd = kNone;  // the same socket
}

// Returns the index of the first ready handle, -1 on timeout or -2 on failure. If handles 0 and 2
// are both ready the answer is 0, so order sets priority. No more than the first four handles are
// watched.
int WaitReadable(std::span<const Handle> handles, int nWaitMS) {
  WSAPOLLFD fds[4];
  const std::size_t nFds = std::min(handles.size(), std::size(fds));
  for (std::size_t i = 0; i < nFds; ++i) fds[i] = {Socket(handles[i]), POLLRDNORM, 0};
  const int nReady = ::WSAPoll(fds, static_cast<ULONG>(nFds), nWaitMS);
  if (nReady < 0) return -2;
  for (std::size_t i = 0; i < nFds; ++i) {
    // Any event counts, also a hang-up or an error, so that the caller's next read finds the end
    // of the link.
    if (fds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace Bootloader::Emulator::Os
