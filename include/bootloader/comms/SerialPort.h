// SerialPort: a serial line (a tty on POSIX) in raw mode, 8N1, no flow control,
// with one reception thread that delivers each chunk as soon as it is read.
//
// The speeds of Bootloader::Core::kLineSpeeds (<bootloader/core/LineSpeeds.h>)
// are accepted; any other raises DeviceError. Transmit returns once the OS has taken every byte,
// not when they have left the line. A port that vanishes makes Transmit return
// false and ends the reception thread quietly.
//
// Threads: the reception thread is joined by Close and by the destructor.
// An exception that leaves a callback is caught there and dropped; reception
// and the other subscribers go on. Subscriptions survive Close and Reconnect. Once
// UnSubscribeForReception returns, that callback is not running and is not called again, so it
// waits for a running callback: do not hold a lock there that the callback takes. A callback may
// subscribe and unsubscribe; it must not close, reconnect or destroy its device. The host owns the
// port.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Kestrix::Communication {

// A serial line: the opening comment holds what differs from the device contract.
class SerialPort : public ICommunicationDevice {
 public:
  // Opens `szPath` at `nBaudRate`; throws DeviceError naming the path, or for
  // a speed outside the seven.
  explicit SerialPort(std::string szPath, std::int32_t nBaudRate = 9600);
  ~SerialPort() override;

  bool Transmit(std::span<const std::uint8_t> data) override;
  void Flush() override;
  bool SendBreak(std::int32_t lengthMS) override;
  void SetBreakState(bool bOn) override;
  bool Close() override;
  void Reconnect() override;
  [[nodiscard]] std::int32_t BaudRate() const override;
  // Throws DeviceError for a speed outside the seven; the line keeps its speed.
  void BaudRate(std::int32_t nBaudRate) override;
  bool SubscribeForReception(const ReceiveData& callback) override;
  bool UnSubscribeForReception(const ReceiveData& callback) override;

  // The path the port was opened with.
  [[nodiscard]] const std::string& Path() const { return m_path; }

 private:
  // The open line of the OS and its reception thread with the subscribers.
  struct Line;

  void Open();

  std::string m_path;
  std::atomic<std::int32_t> m_baudRate;
  std::unique_ptr<Line> m_line;
};

}  // namespace Kestrix::Communication
