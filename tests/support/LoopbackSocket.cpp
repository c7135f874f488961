#include "support/LoopbackSocket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace BootloaderTest {

namespace {

#ifdef _WIN32
using Native = SOCKET;
using Length = int;
// Tests own their Winsock start: the library starts and ends its own per link.
struct WinsockForTests {
  WinsockForTests() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockForTests() { ::WSACleanup(); }
};
void CloseNative(Native s) { ::closesocket(s); }
int PollIn(Native s, int nTimeOutMS) {
  WSAPOLLFD pfd{s, POLLRDNORM, 0};
  return ::WSAPoll(&pfd, 1, nTimeOutMS);
}
#else
using Native = int;
using Length = socklen_t;
struct WinsockForTests {};
void CloseNative(Native s) { ::close(s); }
int PollIn(Native s, int nTimeOutMS) {
  pollfd pfd{s, POLLIN, 0};
  return ::poll(&pfd, 1, nTimeOutMS);
}
#endif

// The local static starts Winsock once, when the first socket is made, and ends it at program
// exit. On POSIX the struct is empty and nothing happens.
void StartSockets() { [[maybe_unused]] static const WinsockForTests winsock; }

Native AsNative(std::intptr_t s) { return static_cast<Native>(s); }

sockaddr_in Loopback(std::uint16_t nPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(nPort);
  return addr;
}

}  // namespace

LoopbackSocket::LoopbackSocket(Kind kind, bool bIPv6) {
  StartSockets();
  const Native s =
      ::socket(bIPv6 ? AF_INET6 : AF_INET, kind == Kind::Datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
  m_socket = static_cast<std::intptr_t>(s);
  sockaddr_storage storage{};
  Length nLength = 0;
  if (bIPv6) {
    auto* p = reinterpret_cast<sockaddr_in6*>(&storage);
    p->sin6_family = AF_INET6;
    p->sin6_addr = in6addr_loopback;
    nLength = sizeof(sockaddr_in6);
  } else {
    *reinterpret_cast<sockaddr_in*>(&storage) = Loopback(0);
    nLength = sizeof(sockaddr_in);
  }
  auto* pAddr = reinterpret_cast<sockaddr*>(&storage);
  if (m_socket < 0 || ::bind(s, pAddr, nLength) != 0 || ::getsockname(s, pAddr, &nLength) != 0 ||
      (kind == Kind::Listener && ::listen(s, 4) != 0)) {
    if (m_socket >= 0) CloseNative(s);
    throw std::runtime_error("cannot set up a loopback socket");
  }
  m_nPort = ntohs(bIPv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  if (m_connection >= 0) CloseNative(AsNative(m_connection));
  CloseNative(AsNative(m_socket));
}

bool LoopbackSocket::Accept(int nTimeOutMS) {
  if (PollIn(AsNative(m_socket), nTimeOutMS) <= 0) return false;
  const Native s = ::accept(AsNative(m_socket), nullptr, nullptr);
  m_connection = static_cast<std::intptr_t>(s);
  return m_connection >= 0;
}

void LoopbackSocket::Send(std::span<const std::uint8_t> bytes) const {
  std::size_t nDone = 0;
  while (nDone < bytes.size()) {
    const auto n =
        ::send(AsNative(m_connection), reinterpret_cast<const char*>(bytes.data()) + nDone,
               static_cast<int>(bytes.size() - nDone), 0);
    if (n <= 0) return;
    nDone += static_cast<std::size_t>(n);
  }
}

std::optional<std::vector<std::uint8_t>> LoopbackSocket::ReceiveStream(int nTimeOutMS) const {
  if (m_connection < 0 || PollIn(AsNative(m_connection), nTimeOutMS) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buffer(70000);
  const auto n = ::recv(AsNative(m_connection), reinterpret_cast<char*>(buffer.data()),
                        static_cast<int>(buffer.size()), 0);
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

void LoopbackSocket::SendTo(std::uint16_t nToPort, std::span<const std::uint8_t> bytes) const {
  const sockaddr_in to = Loopback(nToPort);
  ::sendto(AsNative(m_socket), reinterpret_cast<const char*>(bytes.data()),
           static_cast<int>(bytes.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<std::vector<std::uint8_t>> LoopbackSocket::Receive(int nTimeOutMS,
                                                                 std::uint16_t* pFromPort) const {
  // Polling gives 0 on time-out and a negative value on failure. Both end here, before recvfrom
  // could block.
  if (PollIn(AsNative(m_socket), nTimeOutMS) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  std::vector<std::uint8_t> buffer(70000);
  sockaddr_in from{};
  Length nLength = sizeof from;
  const auto n =
      ::recvfrom(AsNative(m_socket), reinterpret_cast<char*>(buffer.data()),
                 static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &nLength);
  if (n < 0) return std::nullopt;
  // An empty datagram gives n = 0 and comes back as an empty vector, which a caller can tell from
  // the nullopt of a time-out.
  buffer.resize(static_cast<std::size_t>(n));
  if (pFromPort != nullptr) *pFromPort = ntohs(from.sin_port);
  return buffer;
}

}  // namespace BootloaderTest
