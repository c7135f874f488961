// What the real-time link benchmarks count of a download: the pauses that the
// bootloader asks of its clock, and on its serial line the time that every byte
// sent and received needs on a wire at the speed set when it passed (10 bits a
// byte), and how long its BREAKs hold.
#pragma once

#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/interface/Clock.h>

#include "packet/PacketConstants.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace BootloaderBench {

inline std::int64_t NowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The real clock, summing the pauses that the bootloader asks for.
class PauseCountingClock final : public Bootloader::Clock {
 public:
  void SleepMS(std::int64_t nMS) override {
    m_nSleptMS += nMS;
    m_clock.SleepMS(nMS);
  }
  bool WaitMS(Bootloader::WaitableEvent& event, std::int64_t nTimeOutMS) override {
    const std::int64_t t0 = NowNS();
    const bool bSet = m_clock.WaitMS(event, nTimeOutMS);
    m_nWaitedNS += NowNS() - t0;
    return bSet;
  }
  std::int64_t NowMS() override { return m_clock.NowMS(); }

  std::int64_t m_nSleptMS = 0;
  std::int64_t m_nWaitedNS = 0;

 private:
  Bootloader::SystemClock m_clock;
};

// A serial line that counts its wire time both ways and its BREAKs; onBreak,
// when given, hears of each BREAK as it starts.
class WireCountingPort final : public Kestrix::Communication::SerialPort {
 public:
  explicit WireCountingPort(const std::string& szPath,
                            std::function<void(std::int32_t)> onBreak = nullptr)
      : SerialPort(szPath),
        m_onBreak(std::move(onBreak)),
        m_counter(Kestrix::Communication::ReceiveData::FromFunction(
            [this](void*, const Kestrix::Communication::EventArgs& args) {
              if (const auto* p =
                      dynamic_cast<const Kestrix::Communication::ReceivedDataEventArgs*>(&args)) {
                AddWire(p->DataPkt.RawData.size());
              }
            })) {
    SubscribeForReception(m_counter);
  }
  ~WireCountingPort() override { UnSubscribeForReception(m_counter); }
  bool Transmit(std::span<const std::uint8_t> data) override {
    AddWire(data.size());
    return SerialPort::Transmit(data);
  }
  bool SendBreak(std::int32_t lengthMS) override {
    if (m_onBreak) m_onBreak(lengthMS);
    const std::int64_t t0 = NowNS();
    const bool bSent = SerialPort::SendBreak(lengthMS);
    m_nBreakNS += NowNS() - t0;
    return bSent;
  }
  [[nodiscard]] double WireMS() const { return static_cast<double>(m_nWireBitNS.load()) / 1e6; }
  [[nodiscard]] double BreakMS() const { return static_cast<double>(m_nBreakNS.load()) / 1e6; }

 private:
  void AddWire(std::size_t nBytes) {
    const std::int32_t nBaud = BaudRate();
    if (nBaud > 0) {
      m_nWireBitNS += static_cast<std::int64_t>(nBytes) * Bootloader::Packet::kLineBitsPerByte *
                      1000000000LL / nBaud;
    }
  }
  std::function<void(std::int32_t)> m_onBreak;
  Kestrix::Communication::ReceiveData m_counter;
  std::atomic<std::int64_t> m_nWireBitNS{0};
  std::atomic<std::int64_t> m_nBreakNS{0};
};

}  // namespace BootloaderBench
