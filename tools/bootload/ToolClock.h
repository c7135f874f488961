// The clock of the simulated unit in the tool: real time, faster time for
// tests (`--sim-speed N`: N times as fast), or instant (`--sim-instant`:
// sleeps return at once, a wait looks at its event once). Its time only moves
// forward, by what the unit's pauses ask.
#pragma once

#include <bootloader/interface/Clock.h>

#include <atomic>
#include <cstdint>

namespace Bootload {

class ScaledClock final : public Bootloader::Clock {
 public:
  // dSpeed 0: instant.
  explicit ScaledClock(double dSpeed) : m_dSpeed(dSpeed) {}

  void SleepMS(std::int64_t nMS) override;
  bool WaitMS(Bootloader::WaitableEvent& event, std::int64_t nTimeOutMS) override;
  [[nodiscard]] std::int64_t NowMS() override { return m_nNowMS.load(); }

 private:
  [[nodiscard]] std::int64_t RealMS(std::int64_t nMS) const;

  double m_dSpeed;
  std::atomic<std::int64_t> m_nNowMS{0};
};

}  // namespace Bootload
