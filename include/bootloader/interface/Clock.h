// The clock seam: every sleep and timed wait of the bootloaders goes through a
// Clock. SystemClock is the real one; tests give the variants a virtual clock
// so that protocol pauses of seconds take no time and timings are exact.
#pragma once

#include <bootloader/interface/Events.h>

#include <cstdint>

namespace Bootloader {

// The clock seam of the opening comment.
class Clock {
 public:
  // Not copyable: the variants hold their clock by reference.
  //@{
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  //@}

  // Pauses for nMS milliseconds.
  virtual void SleepMS(std::int64_t nMS) = 0;
  // Waits until `event` is set or `nTimeOutMS` have passed; true when it was
  // set (an AutoResetEvent is consumed).
  virtual bool WaitMS(WaitableEvent& event, std::int64_t nTimeOutMS) = 0;
  // A monotonic time in milliseconds.
  [[nodiscard]] virtual std::int64_t NowMS() = 0;
};

// Real time: std::chrono::steady_clock and the events' condition variables.
class SystemClock final : public Clock {
 public:
  void SleepMS(std::int64_t nMS) override;
  bool WaitMS(WaitableEvent& event, std::int64_t nTimeOutMS) override;
  [[nodiscard]] std::int64_t NowMS() override;
};

}  // namespace Bootloader
