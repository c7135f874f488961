// A device and a clock for fuzzing whole host operations without threads or
// real time: the clock never sleeps and a wait sees at once whether its event
// is set; the device answers each request frame with the next reply that the
// fuzz input describes, delivered on the calling thread before Transmit
// returns. A reply is a frame built around fuzz bytes (so that its CRC is
// right and the host reads it) or raw fuzz bytes, in one or two chunks.
#pragma once

#include "FuzzSupport.h"

#include <bootloader/core/Frame.h>

#include <bootloader/comms/ICommunicationDevice.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/interface/Clock.h>

#include <functional>
#include <vector>

namespace BootloaderFuzz {

class InstantClock final : public Bootloader::Clock {
 public:
  void SleepMS(std::int64_t nMS) override { m_nNowMS += nMS; }
  bool WaitMS(Bootloader::WaitableEvent& event, std::int64_t nTimeOutMS) override {
    if (event.TryWait()) return true;
    m_nNowMS += nTimeOutMS;
    return false;
  }
  [[nodiscard]] std::int64_t NowMS() override { return m_nNowMS; }

 private:
  std::int64_t m_nNowMS = 0;
};

class FuzzDevice final : public Kestrix::Communication::ICommunicationDevice {
 public:
  // Sees every transmitted frame (for invariants on what the host sends).
  using Observer = std::function<void(std::span<const std::uint8_t>)>;

  // `bFramed`: the fuzz input may ask for a frame around its bytes (packet
  // protocol); otherwise every reply is raw bytes (text protocol).
  FuzzDevice(FuzzInput& input, bool bFramed, Observer observer = {})
      : m_input(input), m_bFramed(bFramed), m_observer(std::move(observer)) {}

  bool Transmit(std::span<const std::uint8_t> data) override {
    if (m_observer) m_observer(data);
    // Only frames are requests of the packet protocol; its wake-up texts get
    // no answer.
    if (m_bFramed && (data.empty() || data[0] != Bootloader::Core::kSyncByte1)) return true;
    const std::uint8_t ucMode = m_input.Byte();
    const std::uint8_t ucType = m_input.Byte();
    const std::size_t nLength = ((std::size_t{m_input.Byte()} << 8) | m_input.Byte()) % 1024;
    const auto body = m_input.Take(nLength);
    std::vector<std::uint8_t> reply;
    if (!m_bFramed || (ucMode & 1U) != 0) {
      reply.assign(body.begin(), body.end());
    } else {
      reply = Bootloader::Core::BuildFrame(Bootloader::Core::kCrc8Table, ucType, body);
    }
    const std::size_t nSplit = reply.empty() ? 0 : (ucMode >> 1) % (reply.size() + 1);
    m_pending.emplace_back(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(nSplit));
    m_pending.emplace_back(reply.begin() + static_cast<std::ptrdiff_t>(nSplit), reply.end());
    // A host that subscribes only after its request (text protocol) gets the
    // answer when it subscribes.
    if (!m_subscribers.empty()) DeliverPending();
    return true;
  }
  // Replies are still on their way when the host flushes: they stay.
  void Flush() override {}
  bool SendBreak(std::int32_t) override { return true; }
  void SetBreakState(bool) override {}
  bool Close() override { return true; }
  void Reconnect() override {}
  [[nodiscard]] std::int32_t BaudRate() const override { return m_nBaudRate; }
  void BaudRate(std::int32_t nBaudRate) override { m_nBaudRate = nBaudRate; }
  bool SubscribeForReception(const Kestrix::Communication::ReceiveData& callback) override {
    m_subscribers.push_back(callback);
    DeliverPending();
    return true;
  }
  bool UnSubscribeForReception(const Kestrix::Communication::ReceiveData& callback) override {
    for (auto it = m_subscribers.begin(); it != m_subscribers.end(); ++it) {
      if (*it == callback) {
        m_subscribers.erase(it);
        return true;
      }
    }
    return false;
  }
  [[nodiscard]] std::size_t Subscribers() const { return m_subscribers.size(); }

 private:
  void DeliverPending() {
    std::vector<std::vector<std::uint8_t>> chunks;
    chunks.swap(m_pending);
    for (const auto& chunk : chunks) Deliver(chunk);
  }
  void Deliver(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const Kestrix::Communication::ReceivedDataEventArgs args{
        Kestrix::Communication::DataPacket(bytes)};
    const auto subscribers = m_subscribers;
    for (const auto& callback : subscribers) callback(this, args);
  }

  FuzzInput& m_input;
  bool m_bFramed;
  std::vector<std::vector<std::uint8_t>> m_pending;
  Observer m_observer;
  std::int32_t m_nBaudRate = 9600;
  std::vector<Kestrix::Communication::ReceiveData> m_subscribers;
};

}  // namespace BootloaderFuzz
