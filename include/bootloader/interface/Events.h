// Waitable events in the manner of the protocol's hand-overs: a ManualResetEvent
// stays set until reset (the abort event of a download); an AutoResetEvent lets
// exactly one wait through and then clears itself (a finished frame).
//
// Set and Reset may be called from any thread. Timed waits go through a Clock
// (Clock.h), never directly, so that tests can run them in virtual time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Bootloader {

// The common part of the two events; see the opening comment.
class WaitableEvent {
 public:
  // Not copyable: waiting threads hold it by reference.
  //@{
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  virtual ~WaitableEvent() = default;
  //@}

  // Sets the event; returns true.
  bool Set();
  // Clears the event.
  void Reset();
  // True when the event is set now. An AutoResetEvent that is found set is
  // consumed (cleared) by this call.
  bool TryWait();
  // Blocks for at most `timeout` in real time; true when the event was set
  // (and, for an AutoResetEvent, consumed). Used by SystemClock.
  bool WaitFor(std::chrono::milliseconds timeout);

 protected:
  // bAutoReset: a wait that finds the event set clears it.
  explicit WaitableEvent(bool bAutoReset) : m_autoReset(bAutoReset) {}

 private:
  friend class SystemClock;
  // SystemClock's wait with a pause after the set (Clock::WaitThenPauseMS):
  // while one is registered, Set leaves waking it to the waiter's timer at
  // the pause's end (other waits on the event then see the set no sooner).
  struct PausedWait;

  const bool m_autoReset;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_set = false;
  PausedWait* m_pausedWait = nullptr;  // guarded by m_mutex
};

// An event that stays set until Reset.
class ManualResetEvent final : public WaitableEvent {
 public:
  // Clear, or set when bInitiallySet.
  explicit ManualResetEvent(bool bInitiallySet = false) : WaitableEvent(false) {
    if (bInitiallySet) Set();
  }
};

// An event that lets exactly one wait through and then clears itself.
class AutoResetEvent final : public WaitableEvent {
 public:
  // Clear, or set when bInitiallySet.
  explicit AutoResetEvent(bool bInitiallySet = false) : WaitableEvent(true) {
    if (bInitiallySet) Set();
  }
};

}  // namespace Bootloader
