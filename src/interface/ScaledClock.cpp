/*
 * Advances a millisecond count that runs m_dSpeed times as fast as real time; at a speed of zero
 * or below, nothing really waits and the count simply jumps.
 */
#include <bootloader/interface/ScaledClock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace Bootloader {

// Needs a speed above 0. Rounding up keeps a short wait from vanishing: 5 ms at speed 10 is 0.5,
// so 1 real millisecond.
std::int64_t ScaledClock::RealMS(std::int64_t nMS) const {
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(nMS) / m_dSpeed));
}

void ScaledClock::SleepMS(std::int64_t nMS) {
  if (nMS <= 0) return;
  if (m_dSpeed > 0) std::this_thread::sleep_for(std::chrono::milliseconds(RealMS(nMS)));
  m_nNowMS += nMS;
}

bool ScaledClock::WaitMS(WaitableEvent& event, std::int64_t nTimeOutMS) {
  const std::int64_t nTimeOut = std::max<std::int64_t>(nTimeOutMS, 0);
  if (m_dSpeed <= 0) {
    if (event.TryWait()) return true;
    m_nNowMS += nTimeOut;
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool bSet = event.WaitFor(std::chrono::milliseconds(RealMS(nTimeOut)));
  if (!bSet) {
    m_nNowMS += nTimeOut;
    return false;
  }
  const auto nRealMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // Capped at the time-out: 30 real ms at speed 10 make 300, but a 250 ms wait adds 250.
  m_nNowMS +=
      std::min(nTimeOut, static_cast<std::int64_t>(static_cast<double>(nRealMS) * m_dSpeed));
  return true;
}

}  // namespace Bootloader
