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
    : m_szHost(std::move(szHost)),
      m_nRemotePort(nRemotePort),
      m_nLocalPort(nLocalPort),
      m_pSocket(std::make_unique<Socket>(this)) {
  Open();
}

UDPPort::~UDPPort() { Close(); }

void UDPPort::Open() {
  // Reopening binds the port that was bound before, so the unit keeps its target.
  Platform::Result<Platform::Link> opened =
      Platform::OpenDatagram(m_szHost, m_nRemotePort, m_nLocalPort);
  if (!opened.Ok()) ThrowDeviceError(opened.error);
  m_pSocket->link = std::move(opened.value);
  try {
    m_pSocket->reception.Start(m_pSocket->link);
  } catch (...) {
    m_pSocket->link.Close();
    throw;
  }
  m_nLocalPort = Platform::LocalPort(m_pSocket->link);
}

bool UDPPort::Transmit(std::span<const std::uint8_t> data) {
  if (!m_pSocket->link.IsOpen()) return false;
  if (data.empty()) return true;
  return Platform::WriteAll(m_pSocket->link, data);
}

void UDPPort::Flush() { m_pSocket->reception.Flush(m_pSocket->link); }

bool UDPPort::SendBreak(std::int32_t /*lengthMS*/) { return m_pSocket->link.IsOpen(); }

void UDPPort::SetBreakState(bool /*bOn*/) {}

bool UDPPort::Close() { return m_pSocket->reception.StopAndClose(m_pSocket->link); }

void UDPPort::Reconnect() {
  Close();
  Open();
}

std::int32_t UDPPort::BaudRate() const { return m_nBaudRate.load(); }

void UDPPort::BaudRate(std::int32_t nBaudRate) { m_nBaudRate = nBaudRate; }

bool UDPPort::SubscribeForReception(const ReceiveData& callback) {
  return m_pSocket->reception.Subscribe(callback);
}

bool UDPPort::UnSubscribeForReception(const ReceiveData& callback) {
  return m_pSocket->reception.UnSubscribe(callback);
}

}  // namespace Kestrix::Communication
