#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/DeviceError.h>

#include "comms/CommsConstants.h"
#include "comms/Reception.h"
#include "platform/Platform.h"

namespace Kestrix {

namespace Platform = Bootloader::Platform;
using Communication::Reception;

struct AsynchronousNetworkClient::Connection {
  explicit Connection(void* pSender) : reception(pSender) {}

  Platform::Link link;
  Reception reception;
};

AsynchronousNetworkClient::AsynchronousNetworkClient(std::string szHost, std::uint16_t nPort)
    : m_szHost(std::move(szHost)),
      m_nPort(nPort),
      m_pConnection(std::make_unique<Connection>(this)) {
  Open();
}

AsynchronousNetworkClient::~AsynchronousNetworkClient() { Close(); }

void AsynchronousNetworkClient::Open() {
  Platform::Result<Platform::Link> opened =
      Platform::OpenStream(m_szHost, m_nPort, Communication::kConnectTimeOutMS);
  if (!opened.Ok()) Communication::ThrowDeviceError(opened.error);
  m_pConnection->link = std::move(opened.value);
  try {
    m_pConnection->reception.Start(m_pConnection->link);
  } catch (...) {
    m_pConnection->link.Close();
    throw;
  }
}

bool AsynchronousNetworkClient::Transmit(std::span<const std::uint8_t> data) {
  // A peer that closed or reset has ended reception: its answers cannot come.
  if (!m_pConnection->link.IsOpen() || m_pConnection->reception.HasEnded()) return false;
  return Platform::WriteAll(m_pConnection->link, data);
}

void AsynchronousNetworkClient::Flush() { m_pConnection->reception.Flush(m_pConnection->link); }

bool AsynchronousNetworkClient::SendBreak(std::int32_t /*lengthMS*/) {
  return m_pConnection->link.IsOpen();
}

void AsynchronousNetworkClient::SetBreakState(bool /*bOn*/) {}

bool AsynchronousNetworkClient::Close() {
  return m_pConnection->reception.StopAndClose(m_pConnection->link);
}

void AsynchronousNetworkClient::Reconnect() {
  Close();
  Open();
}

std::int32_t AsynchronousNetworkClient::BaudRate() const { return m_nBaudRate.load(); }

void AsynchronousNetworkClient::BaudRate(std::int32_t nBaudRate) { m_nBaudRate = nBaudRate; }

bool AsynchronousNetworkClient::SubscribeForReception(const Communication::ReceiveData& callback) {
  return m_pConnection->reception.Subscribe(callback);
}

bool AsynchronousNetworkClient::UnSubscribeForReception(
    const Communication::ReceiveData& callback) {
  return m_pConnection->reception.UnSubscribe(callback);
}

}  // namespace Kestrix
