#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/comms/TracingDevice.h>

#include "core/WireTrace.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <ostream>
#include <utility>

namespace Kestrix::Communication {

namespace Core = Bootloader::Core;

namespace {

constexpr std::size_t kDumpBytesPerLine = 16;

}  // namespace

void StreamTraceSink::TraceLine(std::string_view szLine) {
  m_out << szLine << '\n';
  m_out.flush();
}

// A decoder per direction: the two streams interleave but never mix.
struct TracingDevice::Decoders {
  Core::FrameTraceDecoder sent{true};
  Core::FrameTraceDecoder received{false};
  Core::LineTraceDecoder sentLines;
  Core::LineTraceDecoder receivedLines;
  TraceProtocol eProtocol;
};

TracingDevice::TracingDevice(ICommunicationDevice& device, ITraceSink& sink,
                             TraceProtocol eProtocol, MicrosecondClock clock)
    : m_device(device),
      m_sink(sink),
      m_clock(std::move(clock)),
      m_decoders(std::make_unique<Decoders>()),
      m_tap(this, &TracingDevice::OnReceived) {
  m_decoders->eProtocol = eProtocol;
  m_originUS = NowUS();
  m_device.SubscribeForReception(m_tap);
}

TracingDevice::~TracingDevice() {
  std::vector<std::pair<ReceiveData, ReceiveData>> forwarders;
  {
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    // Swapped out under the lock so that the device is called without it; a callback on another
    // thread may be waiting for this mutex in a subscribe call.
    forwarders.swap(m_forwarders);
  }
  // Forwarders point at callbacks the host may be releasing now.
  for (const auto& entry : forwarders) m_device.UnSubscribeForReception(entry.second);
  m_device.UnSubscribeForReception(m_tap);
}

std::int64_t TracingDevice::NowUS() const {
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TracingDevice::LineLocked(std::int64_t nAtUS, const char* szDirection,
                               const std::string& szText) {
  char sz[40];
  std::snprintf(sz, sizeof sz, "%012lld %s ", static_cast<long long>(nAtUS - m_originUS),
                szDirection);
  m_sink.TraceLine(std::string(sz) + szText);
}

void TracingDevice::Event(const std::string& szText) {
  std::lock_guard<std::mutex> lock(m_traceMutex);
  const std::int64_t nAtUS = NowUS();
  if (m_decoders->eProtocol == TraceProtocol::Text) {
    // A BREAK, a flush or a new speed ends what either side was saying.
    for (auto [pLines, szDirection] :
         {std::pair{&m_decoders->sentLines, "TX"}, std::pair{&m_decoders->receivedLines, "RX"}}) {
      pLines->EndLine();
      for (const std::string& szLine : pLines->TakeLines()) {
        LineLocked(nAtUS, szDirection, "line " + Core::QuotedTraceText(szLine));
      }
    }
  }
  LineLocked(nAtUS, "EV", szText);
}

void TracingDevice::Bytes(const char* szDirection, std::span<const std::uint8_t> bytes,
                          bool bHostToUnit) {
  std::lock_guard<std::mutex> lock(m_traceMutex);
  // One time for the whole chunk: its lines are one record.
  const std::int64_t nAtUS = NowUS();
  Decoders& d = *m_decoders;
  Core::FrameTraceDecoder& frames = bHostToUnit ? d.sent : d.received;
  // Every direction is run through the frame decoder, whatever the protocol:
  // the marks of the unlock byte must not depend on a setting.
  std::vector<bool> bSecret(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) bSecret[i] = frames.Feed(bytes[i]);
  LineLocked(nAtUS, szDirection, std::to_string(bytes.size()) + " bytes");
  for (std::size_t nAt = 0; nAt < bytes.size(); nAt += kDumpBytesPerLine) {
    const std::size_t n = std::min(kDumpBytesPerLine, bytes.size() - nAt);
    char sz[24];
    std::snprintf(sz, sizeof sz, "+%04zX ", nAt);
    LineLocked(nAtUS, szDirection, sz + Core::TraceHex(bytes.subspan(nAt, n), bSecret, nAt));
  }
  const std::vector<Core::TracedFrame> done = frames.TakeFrames();
  if (d.eProtocol == TraceProtocol::Packet) {
    for (const Core::TracedFrame& frame : done) {
      LineLocked(nAtUS, szDirection, "frame " + Core::TraceFrameText(frame));
    }
  } else if (d.eProtocol == TraceProtocol::Text) {
    Core::LineTraceDecoder& lines = bHostToUnit ? d.sentLines : d.receivedLines;
    Core::LineTraceDecoder& other = bHostToUnit ? d.receivedLines : d.sentLines;
    // The other side's last line is over once this side speaks.
    other.EndLine();
    for (const std::string& szLine : other.TakeLines()) {
      LineLocked(nAtUS, bHostToUnit ? "RX" : "TX", "line " + Core::QuotedTraceText(szLine));
    }
    lines.Feed(bytes);
    for (const std::string& szLine : lines.TakeLines()) {
      LineLocked(nAtUS, szDirection, "line " + Core::QuotedTraceText(szLine));
    }
  }
}

bool TracingDevice::Transmit(std::span<const std::uint8_t> data) {
  // Traced before the send, so a fast answer cannot be logged ahead of the bytes that caused it.
  // The trace lock is free during the send itself, and a refusal gets its own line afterwards.
  Bytes("TX", data, true);
  const bool bSent = m_device.Transmit(data);
  if (!bSent) Event("transmit refused");
  return bSent;
}

void TracingDevice::OnReceived(void* /*sender*/, const EventArgs& args) {
  const auto* pArgs = dynamic_cast<const ReceivedDataEventArgs*>(&args);
  if (pArgs == nullptr) return;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(pArgs->DataPkt.RawData.size());
  for (const DataByte& b : pArgs->DataPkt.RawData) bytes.push_back(b.Data);
  Bytes("RX", bytes, false);
}

void TracingDevice::Flush() {
  Event("flush");
  m_device.Flush();
}

bool TracingDevice::SendBreak(std::int32_t lengthMS) {
  Event("break " + std::to_string(lengthMS) + " ms");
  return m_device.SendBreak(lengthMS);
}

void TracingDevice::SetBreakState(bool bOn) {
  Event(bOn ? "break on" : "break off");
  // The attempt is already in the trace; a failure adds its reason and still reaches the caller.
  try {
    m_device.SetBreakState(bOn);
  } catch (const std::exception& e) {
    Event(std::string("error ") + e.what());
    throw;
  }
}

bool TracingDevice::Close() {
  Event("close");
  return m_device.Close();
}

void TracingDevice::Reconnect() {
  Event("reconnect");
  try {
    m_device.Reconnect();
  } catch (const std::exception& e) {
    Event(std::string("error ") + e.what());
    throw;
  }
}

std::int32_t TracingDevice::BaudRate() const { return m_device.BaudRate(); }

void TracingDevice::BaudRate(std::int32_t nBaudRate) {
  // Read first, since the old speed is gone once the device accepts the new one. Unlike the other
  // control calls, this one is traced afterwards, when its outcome is known.
  const std::int32_t nBefore = m_device.BaudRate();
  try {
    m_device.BaudRate(nBaudRate);
  } catch (const std::exception& e) {
    Event("speed " + std::to_string(nBefore) + " -> " + std::to_string(nBaudRate) +
          " refused: " + e.what());
    throw;
  }
  // A speed set again to its value changes nothing on the line.
  if (nBefore != nBaudRate) {
    Event("speed " + std::to_string(nBefore) + " -> " + std::to_string(nBaudRate));
  }
}

bool TracingDevice::SubscribeForReception(const ReceiveData& callback) {
  {
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    for (const auto& entry : m_forwarders) {
      // A callback already in the list is refused, as UnSubscribeForReception looks up and removes
      // a single pair.
      if (entry.first == callback) return false;
    }
  }
  // The host's callback sees this device as the sender, as if it had no wrapper.
  ReceiveData forwarder = ReceiveData::FromFunction(
      [this, callback](void* /*sender*/, const EventArgs& args) { callback(this, args); });
  if (!m_device.SubscribeForReception(forwarder)) return false;
  std::lock_guard<std::mutex> lock(m_subscriberMutex);
  // Both are kept: the host will name its own callback, but the device knows only the forwarder.
  m_forwarders.emplace_back(callback, forwarder);
  return true;
}

bool TracingDevice::UnSubscribeForReception(const ReceiveData& callback) {
  ReceiveData forwarder;
  {
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    const auto it = std::find_if(m_forwarders.begin(), m_forwarders.end(),
                                 [&](const auto& entry) { return entry.first == callback; });
    if (it == m_forwarders.end()) return false;
    // Copied out before the erase invalidates the iterator; the device is called once the lock is
    // released.
    forwarder = it->second;
    m_forwarders.erase(it);
  }
  return m_device.UnSubscribeForReception(forwarder);
}

}  // namespace Kestrix::Communication
