// ScaledClock: a Clock for the simulated unit (SimulationBootloader) that
// runs its pauses in real time, N times as fast (for demos and tests), or
// instantly (speed 0: sleeps return at once, a wait looks at its event once).
// Its time only moves forward, by what the pauses ask. Every call may come
// from any thread.
#pragma once

#include <bootloader/interface/Clock.h>

#include <atomic>
#include <cstdint>

namespace Bootloader {

// A clock whose pauses take 1/dSpeed of their time, or none at speed 0.
class ScaledClock final : public Clock {
 public:
  // dSpeed 0: instant.
  explicit ScaledClock(double dSpeed) : m_speed(dSpeed) {}

  void SleepMS(std::int64_t nMS) override;
  bool WaitMS(WaitableEvent& event, std::int64_t nTimeOutMS) override;
  [[nodiscard]] std::int64_t NowMS() override { return m_nowMS.load(); }

 private:
  [[nodiscard]] std::int64_t RealMS(std::int64_t nMS) const;

  double m_speed;
  std::atomic<std::int64_t> m_nowMS{0};
};

}  // namespace Bootloader
