#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/UDPPort.h>

#include "comms/Reception.h"
#include "platform/Platform.h"

namespace Kestrix::Communication {

namespace Platform = Bootloader::Platform;

struct UDPPort::Socket {
  explicit Socket(void* pSender) : reception(pSender) {}

  Platform::Link link;
  Reception reception;
};

UDPPort::UDPPort(std::string szHost, std::uint16_t nRemotePort, std::uint16_t nLocalPort)
    : m_host(std::move(szHost)),
      m_remotePort(nRemotePort),
      m_localPort(nLocalPort),
      m_socket(std::make_unique<Socket>(this)) {
  Open();
}

UDPPort::~UDPPort() { Close(); }

void UDPPort::Open() {
  // Reopening binds the port that was bound before, so the unit keeps its target.
  Platform::Result<Platform::Link> opened =
      Platform::OpenDatagram(m_host, m_remotePort, m_localPort);
  if (!opened.Ok()) ThrowDeviceError(opened.error);
  m_socket->link = std::move(opened.value);
  try {
    m_socket->reception.Start(m_socket->link);
  } catch (...) {
    m_socket->link.Close();
    throw;
  }
  m_localPort = Platform::LocalPort(m_socket->link);
}

bool UDPPort::Transmit(std::span<const std::uint8_t> data) {
  if (!m_socket->link.IsOpen()) return false;
  if (data.empty()) return true;
  return Platform::WriteAll(m_socket->link, data);
}

void UDPPort::Flush() { m_socket->reception.Flush(m_socket->link); }

bool UDPPort::SendBreak(std::int32_t /*lengthMS*/) { return m_socket->link.IsOpen(); }

void UDPPort::SetBreakState(bool /*bOn*/) {}

bool UDPPort::Close() { return m_socket->reception.StopAndClose(m_socket->link); }

void UDPPort::Reconnect() {
  Close();
  Open();
}

std::int32_t UDPPort::BaudRate() const { return m_baudRate.load(); }

void UDPPort::BaudRate(std::int32_t nBaudRate) { m_baudRate = nBaudRate; }

bool UDPPort::SubscribeForReception(const ReceiveData& callback) {
  return m_socket->reception.Subscribe(callback);
}

bool UDPPort::UnSubscribeForReception(const ReceiveData& callback) {
  return m_socket->reception.UnSubscribe(callback);
}

}  // namespace Kestrix::Communication
