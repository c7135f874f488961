// AsynchronousNetworkClient: the device contract over a TCP connection to a
// unit. SendBreak and BaudRate are accepted and change nothing on the wire. A
// peer that resets or closes makes Transmit return false and ends reception
// quietly; Reconnect connects again. It stands in namespace Kestrix, outside
// Kestrix::Communication.
//
// Threads and ownership as for SerialPort: one reception thread, joined by
// Close and the destructor; an exception that leaves a callback is caught
// there and dropped, and reception and the other subscribers go on;
// subscriptions survive Close and Reconnect; once UnSubscribeForReception
// returns, that callback is not running and is not called again. The host
// owns the client.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Kestrix {

// A unit on TCP: the opening comment holds what differs from the device contract.
class AsynchronousNetworkClient : public Communication::ICommunicationDevice {
 public:
  // Connects to szHost:nPort; throws Communication::DeviceError naming the address.
  AsynchronousNetworkClient(std::string szHost, std::uint16_t nPort);
  ~AsynchronousNetworkClient() override;

  bool Transmit(std::span<const std::uint8_t> data) override;
  void Flush() override;
  bool SendBreak(std::int32_t lengthMS) override;
  void SetBreakState(bool bOn) override;
  bool Close() override;
  void Reconnect() override;
  [[nodiscard]] std::int32_t BaudRate() const override;
  void BaudRate(std::int32_t nBaudRate) override;
  bool SubscribeForReception(const Communication::ReceiveData& callback) override;
  bool UnSubscribeForReception(const Communication::ReceiveData& callback) override;
  // A stream network for an AsynchronousNetworkClient itself; a serial line for
  // a subclass.
  [[nodiscard]] Communication::TransportKind Transport() const override;

 private:
  // The connection of the OS and its reception thread with the subscribers.
  struct Connection;

  void Open();

  std::string m_host;
  std::uint16_t m_port;
  std::atomic<std::int32_t> m_baudRate{9600};
  std::unique_ptr<Connection> m_connection;
};

}  // namespace Kestrix
