#include "PacketTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace PacketTest {

UdpPeer::UdpPeer() {
  m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) throw std::runtime_error("peer socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("peer bind");
  socklen_t nLength = sizeof(addr);
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLength);
  m_nPort = ntohs(addr.sin_port);
}

UdpPeer::~UdpPeer() {
  if (m_fd >= 0) ::close(m_fd);
}

void UdpPeer::SendTo(std::uint16_t nToPort, const std::vector<std::uint8_t>& bytes) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(nToPort);
  ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

std::vector<std::uint8_t> UdpPeer::Receive(std::chrono::milliseconds timeout) const {
  pollfd pfd{m_fd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return {};
  std::vector<std::uint8_t> buffer(70000);
  const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buffer;
}

}  // namespace PacketTest
