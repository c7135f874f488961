// UDPPort: the device contract over UDP datagrams to one remote host and port.
// SendBreak and BaudRate are accepted and change nothing on the wire. Only
// datagrams from the configured remote address are delivered, one chunk per
// datagram; each Transmit is one datagram. A peer that is not listening does
// not end reception.
//
// Threads and ownership as for SerialPort: one reception thread, joined by
// Close and the destructor; an exception that leaves a callback is caught
// there and dropped, and reception and the other subscribers go on;
// subscriptions survive Close and Reconnect; once UnSubscribeForReception
// returns, that callback is not running and is not called again. The host
// owns the port.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Kestrix::Communication {

// A unit on UDP: the opening comment holds what differs from the device contract.
class UDPPort : public ICommunicationDevice {
 public:
  // Binds `nLocalPort` (0: any free port) and targets szHost:nRemotePort;
  // throws DeviceError naming the address.
  UDPPort(std::string szHost, std::uint16_t nRemotePort, std::uint16_t nLocalPort = 0);
  ~UDPPort() override;

  bool Transmit(std::span<const std::uint8_t> data) override;
  void Flush() override;
  bool SendBreak(std::int32_t lengthMS) override;
  void SetBreakState(bool bOn) override;
  bool Close() override;
  void Reconnect() override;
  [[nodiscard]] std::int32_t BaudRate() const override;
  void BaudRate(std::int32_t nBaudRate) override;
  bool SubscribeForReception(const ReceiveData& callback) override;
  bool UnSubscribeForReception(const ReceiveData& callback) override;
  // A datagram network for a UDPPort itself; a serial line for a subclass.
  [[nodiscard]] TransportKind Transport() const override;

  // The bound local port (useful when 0 was asked for).
  [[nodiscard]] std::uint16_t LocalPort() const { return m_localPort; }

 private:
  // The socket of the OS and its reception thread with the subscribers.
  struct Socket;

  void Open();

  std::string m_host;
  std::uint16_t m_remotePort;
  std::uint16_t m_localPort;
  std::atomic<std::int32_t> m_baudRate{9600};
  std::unique_ptr<Socket> m_socket;
};

}  // namespace Kestrix::Communication
