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

class WaitableEvent {
 public:
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  virtual ~WaitableEvent() = default;

  // Sets the event; returns true.
  bool Set();
  void Reset();
  // True when the event is set now. An AutoResetEvent that is found set is
  // consumed (cleared) by this call.
  bool TryWait();
  // Blocks for at most `timeout` in real time; true when the event was set
  // (and, for an AutoResetEvent, consumed). Used by SystemClock.
  bool WaitFor(std::chrono::milliseconds timeout);

 protected:
  explicit WaitableEvent(bool bAutoReset) : m_bAutoReset(bAutoReset) {}

 private:
  const bool m_bAutoReset;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bSet = false;
};

class ManualResetEvent final : public WaitableEvent {
 public:
  explicit ManualResetEvent(bool bInitiallySet = false) : WaitableEvent(false) {
    if (bInitiallySet) Set();
  }
};

class AutoResetEvent final : public WaitableEvent {
 public:
  explicit AutoResetEvent(bool bInitiallySet = false) : WaitableEvent(true) {
    if (bInitiallySet) Set();
  }
};

}  // namespace Bootloader
