// TracingDevice: any device, with every byte sent and received written to a
// trace sink.
//
// It wraps a device that the host keeps owning and forwards every call to it,
// so a bootloader talks through it as through the device itself (a wrapped
// UDPPort or AsynchronousNetworkClient still counts as a network device). Each
// record is one line: the time in microseconds since the TracingDevice was
// made (steady, never set back), the direction and what happened:
//
//   000000012345 TX 7 bytes
//   000000012345 TX +0000 AA BF 07 00 00 7A
//   000000012345 TX frame type 0x07 size 0 payload crc 7A good
//   000000015012 RX line "Bootloader 1.0"
//   000000016000 EV break 300 ms
//   000000016000 EV speed 9600 -> 57600
//
// Sent and received bytes are dumped 16 a line, each line with the offset of
// its first byte in the chunk ("+" and four or more hex digits). With TraceProtocol::Packet the
// frames of both directions are decoded (type, size, the first 16 payload bytes, CRC and whether it
// is good), with TraceProtocol::Text the lines (bytes up to CR or LF). Events: break (a timed
// BREAK), break on/off (a lasting one), speed, flush, close, reconnect, a Transmit the device
// refused ("EV transmit refused") and a device error of a forwarded call ("EV error <text>", the
// error then passes on).
//
// Secrets: the unlock byte of the bootloader update (in the Bootloader-update
// init and commit and in the Extended bootload commit) and the CRC of those
// frames are shown as "**", in the dump and in the decoded frame, whatever the
// protocol setting. The update access text itself never reaches a device.
//
// Threads: records of received bytes come on the wrapped device's reception
// thread, all others on the caller's; the sink is called under the
// TracingDevice's own lock, one whole record at a time, so a sink needs no lock
// of its own and must not call back into the device. Reception callbacks
// subscribed here get this TracingDevice as their sender, with the guarantees
// of the wrapped device (once UnSubscribeForReception returns, the callback is
// not running and not called again). The wrapped device and the sink must
// outlive the TracingDevice.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Kestrix::Communication {

// Where the trace goes: one call per line, without the line end.
class ITraceSink {
 public:
  ITraceSink() = default;
  ITraceSink(const ITraceSink&) = delete;
  ITraceSink& operator=(const ITraceSink&) = delete;
  virtual ~ITraceSink() = default;
  // One line of the trace, without its line end.
  virtual void TraceLine(std::string_view szLine) = 0;
};

// A sink that writes each line to a stream and flushes it, so a trace ends
// with the last record even when the program does not.
class StreamTraceSink : public ITraceSink {
 public:
  // Writes to `out`, which must outlive the sink.
  explicit StreamTraceSink(std::ostream& out) : m_out(out) {}
  // Writes the line and a line end, and flushes.
  void TraceLine(std::string_view szLine) override;

 private:
  std::ostream& m_out;
};

// How the trace decodes the bytes: not at all, as packet frames, or as text
// protocol lines.
enum class TraceProtocol { Bytes, Packet, Text };

// A device that passes everything to another device and traces it: every byte
// sent and received with its time, the decoded frames or lines, and the
// line's events (BREAK, speed, flush, close); the update's unlock byte is
// marked, never shown.
class TracingDevice : public ICommunicationDevice {
 public:
  // Microseconds of a steady clock; the trace counts from its first value.
  using MicrosecondClock = std::function<std::int64_t()>;

  // Subscribes to `device` at once, so the trace also shows what arrives while
  // nobody listens. `clock` empty: std::chrono::steady_clock.
  TracingDevice(ICommunicationDevice& device, ITraceSink& sink,
                TraceProtocol eProtocol = TraceProtocol::Bytes, MicrosecondClock clock = {});
  ~TracingDevice() override;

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
  // A trace changes nothing of the transport: that of the device it wraps.
  [[nodiscard]] TransportKind Transport() const override { return m_device.Transport(); }

  // The device it wraps.
  [[nodiscard]] ICommunicationDevice& Inner() const { return m_device; }

 private:
  struct Decoders;

  void OnReceived(void* sender, const EventArgs& args);
  void Bytes(const char* szDirection, std::span<const std::uint8_t> bytes, bool bHostToUnit);
  void Event(const std::string& szText);
  void LineLocked(std::int64_t nAtUS, const char* szDirection, const std::string& szText);
  [[nodiscard]] std::int64_t NowUS() const;

  ICommunicationDevice& m_device;
  ITraceSink& m_sink;
  MicrosecondClock m_clock;
  std::int64_t m_originUS = 0;
  std::mutex m_traceMutex;
  std::unique_ptr<Decoders> m_decoders;  // under m_traceMutex
  ReceiveData m_tap;
  // The host's callbacks and the forwarders subscribed for them on the device.
  std::mutex m_subscriberMutex;
  std::vector<std::pair<ReceiveData, ReceiveData>> m_forwarders;  // under m_subscriberMutex
};

}  // namespace Kestrix::Communication
