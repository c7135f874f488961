/*
 * Sends and receives a test peer's datagrams, turning a wait that yields no value into an empty
 * byte vector.
 */
#include "PacketTestSupport.h"

namespace PacketTest {

void UdpPeer::SendTo(std::uint16_t nToPort, const std::vector<std::uint8_t>& bytes) const {
  m_socket.SendTo(nToPort, bytes);
}

std::vector<std::uint8_t> UdpPeer::Receive(std::chrono::milliseconds timeout) const {
  return m_socket.Receive(static_cast<int>(timeout.count())).value_or(std::vector<std::uint8_t>{});
}

}  // namespace PacketTest
