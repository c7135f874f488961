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

  // Declared before reception and so destroyed after it: Reception's destructor stops its thread
  // while the link still exists.
  Platform::Link link;
  Reception reception;
};

AsynchronousNetworkClient::AsynchronousNetworkClient(std::string szHost, std::uint16_t nPort)
    : m_host(std::move(szHost)), m_port(nPort), m_connection(std::make_unique<Connection>(this)) {
  Open();
}

AsynchronousNetworkClient::~AsynchronousNetworkClient() { Close(); }

void AsynchronousNetworkClient::Open() {
  Platform::Result<Platform::Link> opened =
      Platform::OpenStream(m_host, m_port, Communication::kConnectTimeOutMS);
  if (!opened.Ok()) Communication::ThrowDeviceError(opened.error);
  m_connection->link = std::move(opened.value);
  try {
    m_connection->reception.Start(m_connection->link);
  } catch (...) {
    m_connection->link.Close();
    throw;
  }
}

bool AsynchronousNetworkClient::Transmit(std::span<const std::uint8_t> data) {
  // A peer that closed or reset has ended reception: its answers cannot come.
  if (!m_connection->link.IsOpen() || m_connection->reception.HasEnded()) return false;
  return Platform::WriteAll(m_connection->link, data);
}

void AsynchronousNetworkClient::Flush() { m_connection->reception.Flush(m_connection->link); }

bool AsynchronousNetworkClient::SendBreak(std::int32_t /*lengthMS*/) {
  return m_connection->link.IsOpen();
}

void AsynchronousNetworkClient::SetBreakState(bool /*bOn*/) {}

bool AsynchronousNetworkClient::Close() {
  return m_connection->reception.StopAndClose(m_connection->link);
}

void AsynchronousNetworkClient::Reconnect() {
  Close();
  Open();
}

std::int32_t AsynchronousNetworkClient::BaudRate() const { return m_baudRate.load(); }

void AsynchronousNetworkClient::BaudRate(std::int32_t nBaudRate) { m_baudRate = nBaudRate; }

bool AsynchronousNetworkClient::SubscribeForReception(const Communication::ReceiveData& callback) {
  return m_connection->reception.Subscribe(callback);
}

bool AsynchronousNetworkClient::UnSubscribeForReception(
    const Communication::ReceiveData& callback) {
  return m_connection->reception.UnSubscribe(callback);
}

}  // namespace Kestrix
