#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/core/LineSpeeds.h>

#include "comms/Reception.h"
#include "platform/Platform.h"

#include <array>
#include <cerrno>

namespace Kestrix::Communication {

namespace Platform = Bootloader::Platform;

namespace {

void CheckSpeed(const std::string& szPath, std::int32_t nBaudRate) {
  if (Bootloader::Core::IsLineSpeed(nBaudRate)) return;
  std::string szSupported;
  for (const std::int32_t nSupported : Bootloader::Core::kLineSpeeds) {
    szSupported += (szSupported.empty() ? "" : ", ") + std::to_string(nSupported);
  }
  throw DeviceError("serial line " + szPath + ": unsupported speed " + std::to_string(nBaudRate) +
                        " bit/s (supported: " + szSupported + ")",
                    EINVAL, DeviceErrorKind::Unsupported);
}

}  // namespace

struct SerialPort::Line {
  explicit Line(void* pSender) : reception(pSender) {}

  Platform::Link link;
  Reception reception;
};

SerialPort::SerialPort(std::string szPath, std::int32_t nBaudRate)
    : m_szPath(std::move(szPath)), m_nBaudRate(nBaudRate), m_pLine(std::make_unique<Line>(this)) {
  CheckSpeed(m_szPath, nBaudRate);
  Open();
}

SerialPort::~SerialPort() { Close(); }

void SerialPort::Open() {
  CheckSpeed(m_szPath, m_nBaudRate.load());
  Platform::Result<Platform::Link> opened = Platform::OpenSerialLine(m_szPath, m_nBaudRate.load());
  if (!opened.Ok()) ThrowDeviceError(opened.error);
  m_pLine->link = std::move(opened.value);
  try {
    m_pLine->reception.Start(m_pLine->link);
  } catch (...) {
    m_pLine->link.Close();
    throw;
  }
}

bool SerialPort::Transmit(std::span<const std::uint8_t> data) {
  if (!m_pLine->link.IsOpen() || m_pLine->reception.HasEnded()) return false;
  return Platform::WriteAll(m_pLine->link, data);
}

void SerialPort::Flush() { m_pLine->reception.Flush(m_pLine->link); }

bool SerialPort::SendBreak(std::int32_t lengthMS) {
  return Platform::HoldBreak(m_pLine->link, lengthMS);
}

void SerialPort::SetBreakState(bool bOn) { Platform::SetBreak(m_pLine->link, bOn); }

bool SerialPort::Close() { return m_pLine->reception.StopAndClose(m_pLine->link); }

void SerialPort::Reconnect() {
  Close();
  Open();
}

std::int32_t SerialPort::BaudRate() const { return m_nBaudRate.load(); }

void SerialPort::BaudRate(std::int32_t nBaudRate) {
  CheckSpeed(m_szPath, nBaudRate);
  m_nBaudRate = nBaudRate;
  if (!m_pLine->link.IsOpen()) return;  // applied by the next Open
  // At once: bytes already handed to the OS may leave at the new speed, so the
  // protocol switches only after the unit has answered. A line that refuses has
  // vanished, which Transmit reports.
  static_cast<void>(Platform::SetLineSpeed(m_pLine->link, nBaudRate));
}

bool SerialPort::SubscribeForReception(const ReceiveData& callback) {
  return m_pLine->reception.Subscribe(callback);
}

bool SerialPort::UnSubscribeForReception(const ReceiveData& callback) {
  return m_pLine->reception.UnSubscribe(callback);
}

}  // namespace Kestrix::Communication
