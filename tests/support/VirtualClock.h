// VirtualClock: a small discrete-event scheduler standing in for real time.
//
// Tests schedule actions at virtual times. A sleep runs every action due before
// its end, in time order (ties in scheduling order), then sets the time to its
// end. A wait does the same but ends at the first moment its event is set, or
// at its time-out. Everything runs on the calling thread, so timings are exact.
#pragma once

#include <bootloader/interface/Clock.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace BootloaderTest {

class VirtualClock final : public Bootloader::Clock {
 public:
  explicit VirtualClock(std::int64_t nStartMS = 0) : m_nNowMS(nStartMS) {}

  void SleepMS(std::int64_t nMS) override;
  bool WaitMS(Bootloader::WaitableEvent& event, std::int64_t nTimeOutMS) override;
  [[nodiscard]] std::int64_t NowMS() override;

  // Runs `action` at the absolute virtual time `nAtMS` (now, if that has passed).
  void ScheduleAt(std::int64_t nAtMS, std::function<void()> action);
  void ScheduleAfter(std::int64_t nDelayMS, std::function<void()> action);
  // Runs every action due up to and including now, without moving time.
  void RunDue();
  [[nodiscard]] std::size_t PendingActions() const;

 private:
  struct Action {
    std::int64_t nAtMS;
    std::uint64_t nSeq;
    std::function<void()> fn;
  };
  // Takes the earliest action due before `nEndMS` (or at it, when bInclusive).
  bool PopDue(std::int64_t nEndMS, bool bInclusive, Action& out);

  mutable std::mutex m_mutex;
  std::int64_t m_nNowMS;
  std::uint64_t m_nNextSeq = 0;
  std::vector<Action> m_actions;
};

}  // namespace BootloaderTest
