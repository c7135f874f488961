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
  // A hand-over and the pause after it: waits as WaitMS and, when the event
  // was set, returns only nPauseMS after the wait saw it (a set that comes
  // within the time-out is waited for to its end). nSeenAtMS gets the moment
  // the wait saw the set, or its end without one. This one: WaitMS, then
  // SleepMS when set; SystemClock wakes the caller once, at the pause's end.
  virtual bool WaitThenPauseMS(WaitableEvent& event, std::int64_t nTimeOutMS, std::int64_t nPauseMS,
                               std::int64_t& nSeenAtMS);
};

// Real time: std::chrono::steady_clock and the events' condition variables.
class SystemClock final : public Clock {
 public:
  void SleepMS(std::int64_t nMS) override;
  bool WaitMS(WaitableEvent& event, std::int64_t nTimeOutMS) override;
  [[nodiscard]] std::int64_t NowMS() override;
  bool WaitThenPauseMS(WaitableEvent& event, std::int64_t nTimeOutMS, std::int64_t nPauseMS,
                       std::int64_t& nSeenAtMS) override;
};

}  // namespace Bootloader
