// AsynchronousNetworkClient: the device contract over a TCP connection to a
// unit. SendBreak and BaudRate are accepted and change nothing on the wire. A
// peer that resets or closes makes Transmit return false and ends reception
// quietly. It stands in namespace Kestrix, outside Kestrix::Communication.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kestrix {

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

 private:
  void Open();
  void ReceptionLoop();
  void StopReception();

  std::string m_szHost;
  std::uint16_t m_nPort;
  std::atomic<std::int32_t> m_nBaudRate{9600};
  std::atomic<int> m_fd{-1};
  int m_wakePipe[2] = {-1, -1};
  std::thread m_rxThread;
  mutable std::mutex m_subscribersMutex;
  std::vector<Communication::ReceiveData> m_subscribers;
};

}  // namespace Kestrix
