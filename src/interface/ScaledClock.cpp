#include <bootloader/interface/ScaledClock.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace Bootloader {

std::int64_t ScaledClock::RealMS(std::int64_t nMS) const {
  return static_cast<std::int64_t>(std::ceil(static_cast<double>(nMS) / m_speed));
}

void ScaledClock::SleepMS(std::int64_t nMS) {
  if (nMS <= 0) return;
  if (m_speed > 0) std::this_thread::sleep_for(std::chrono::milliseconds(RealMS(nMS)));
  m_nowMS += nMS;
}

bool ScaledClock::WaitMS(WaitableEvent& event, std::int64_t nTimeOutMS) {
  const std::int64_t nTimeOut = std::max<std::int64_t>(nTimeOutMS, 0);
  if (m_speed <= 0) {
    if (event.TryWait()) return true;
    m_nowMS += nTimeOut;
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool bSet = event.WaitFor(std::chrono::milliseconds(RealMS(nTimeOut)));
  if (!bSet) {
    m_nowMS += nTimeOut;
    return false;
  }
  const auto nRealMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  m_nowMS += std::min(nTimeOut, static_cast<std::int64_t>(static_cast<double>(nRealMS) * m_speed));
  return true;
}

}  // namespace Bootloader
