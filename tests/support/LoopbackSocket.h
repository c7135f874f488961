// A UDP socket or a TCP listener on 127.0.0.1 for tests, the same on POSIX and
// Winsock: the peer end of a host's UDPPort, or something for a client to
// connect to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace BootloaderTest {

class LoopbackSocket {
 public:
  enum class Kind { Datagram, Listener };
  // Bound to a free port of 127.0.0.1, or of ::1 with bIPv6 (a listener also
  // listens); throws when it cannot be. Datagrams (SendTo, Receive) are IPv4 only.
  explicit LoopbackSocket(Kind kind, bool bIPv6 = false);
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  ~LoopbackSocket();

  [[nodiscard]] std::uint16_t Port() const { return m_nPort; }
  // One datagram to 127.0.0.1:nToPort.
  void SendTo(std::uint16_t nToPort, std::span<const std::uint8_t> bytes) const;
  // One datagram, waiting at most nTimeOutMS (0: only what is there); the
  // sender's port in *pFromPort. Nothing on time-out.
  std::optional<std::vector<std::uint8_t>> Receive(int nTimeOutMS,
                                                   std::uint16_t* pFromPort = nullptr) const;

  // A listener's one connection: takes the next client, waiting at most
  // nTimeOutMS (false when none came); then sends on it, and reads what it
  // holds (waiting at most nTimeOutMS for the first byte; nothing on time-out
  // or when the client closed).
  //@{
  bool Accept(int nTimeOutMS);
  void Send(std::span<const std::uint8_t> bytes) const;
  std::optional<std::vector<std::uint8_t>> ReceiveStream(int nTimeOutMS) const;
  //@}

 private:
  std::intptr_t m_socket = -1;
  std::intptr_t m_connection = -1;
  std::uint16_t m_nPort = 0;
};

}  // namespace BootloaderTest
