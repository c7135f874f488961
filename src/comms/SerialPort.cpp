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

// The reception is declared after the link, so it is destroyed first, while the link it was
// started on still exists.
struct SerialPort::Line {
  explicit Line(void* pSender) : reception(pSender) {}

  Platform::Link link;
  Reception reception;
};

SerialPort::SerialPort(std::string szPath, std::int32_t nBaudRate)
    : m_path(std::move(szPath)), m_baudRate(nBaudRate), m_line(std::make_unique<Line>(this)) {
  CheckSpeed(m_path, nBaudRate);
  Open();
}

SerialPort::~SerialPort() { Close(); }

void SerialPort::Open() {
  CheckSpeed(m_path, m_baudRate.load());
  Platform::Result<Platform::Link> opened = Platform::OpenSerialLine(m_path, m_baudRate.load());
  if (!opened.Ok()) ThrowDeviceError(opened.error);
  m_line->link = std::move(opened.value);
  try {
    m_line->reception.Start(m_line->link);
  } catch (...) {
    m_line->link.Close();
    throw;
  }
}

bool SerialPort::Transmit(std::span<const std::uint8_t> data) {
  if (!m_line->link.IsOpen() || m_line->reception.HasEnded()) return false;
  return Platform::WriteAll(m_line->link, data);
}

void SerialPort::Flush() { m_line->reception.Flush(m_line->link); }

bool SerialPort::SendBreak(std::int32_t lengthMS) {
  return Platform::HoldBreak(m_line->link, lengthMS);
}

void SerialPort::SetBreakState(bool bOn) { Platform::SetBreak(m_line->link, bOn); }

bool SerialPort::Close() { return m_line->reception.StopAndClose(m_line->link); }

void SerialPort::Reconnect() {
  Close();
  Open();
}

std::int32_t SerialPort::BaudRate() const { return m_baudRate.load(); }

void SerialPort::BaudRate(std::int32_t nBaudRate) {
  CheckSpeed(m_path, nBaudRate);
  m_baudRate = nBaudRate;
  if (!m_line->link.IsOpen()) return;  // applied by the next Open
  // At once: bytes already handed to the OS may leave at the new speed, so the
  // protocol switches only after the unit has answered. A line that refuses has
  // vanished, which Transmit reports.
  static_cast<void>(Platform::SetLineSpeed(m_line->link, nBaudRate));
}

bool SerialPort::SubscribeForReception(const ReceiveData& callback) {
  return m_line->reception.Subscribe(callback);
}

bool SerialPort::UnSubscribeForReception(const ReceiveData& callback) {
  return m_line->reception.UnSubscribe(callback);
}

}  // namespace Kestrix::Communication
