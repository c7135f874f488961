#include "Faults.h"

#include <charconv>

namespace Bootloader::Emulator {

namespace {

bool ParseCount(std::string_view sz, std::int32_t& n) {
  if (sz.empty()) return false;
  const auto* pEnd = sz.data() + sz.size();
  auto [p, ec] = std::from_chars(sz.data(), pEnd, n);
  return ec == std::errc() && p == pEnd && n >= 0;
}

bool ParsePercent(std::string_view sz, double& dProbability) {
  if (sz.size() < 2 || sz.back() != '%') return false;
  std::string_view szNumber = sz.substr(0, sz.size() - 1);
  // from_chars for double is missing in some standard libraries; digits and one point suffice.
  double dValue = 0.0;
  double dScale = 0.0;
  bool bDigit = false;
  for (char c : szNumber) {
    if (c == '.') {
      if (dScale != 0.0) return false;
      dScale = 1.0;
    } else if (c >= '0' && c <= '9') {
      bDigit = true;
      if (dScale == 0.0) {
        dValue = dValue * 10.0 + (c - '0');
      } else {
        dScale /= 10.0;
        dValue += (c - '0') * dScale;
      }
    } else {
      return false;
    }
  }
  if (!bDigit || dValue <= 0.0 || dValue > 100.0) return false;
  dProbability = dValue / 100.0;
  return true;
}

}  // namespace

bool ParseFaultRule(std::string_view szText, FaultRule& rule) {
  FaultRule parsed;
  if (!szText.empty() && szText.back() == '%') {
    if (!ParsePercent(szText, parsed.dProbability)) return false;
    rule = parsed;
    return true;
  }
  const auto nAt = szText.find('@');
  if (nAt == std::string_view::npos) {
    if (!ParseCount(szText, parsed.nCount)) return false;
  } else if (!ParseCount(szText.substr(0, nAt), parsed.nCount) ||
             !ParseCount(szText.substr(nAt + 1), parsed.nSkip)) {
    return false;
  }
  rule = parsed;
  return true;
}

bool ParseCloseRule(std::string_view szText, FaultRule& rule) {
  FaultRule parsed;
  if (!szText.empty() && szText.back() == '%') {
    if (!ParsePercent(szText, parsed.dProbability)) return false;
    rule = parsed;
    return true;
  }
  std::int32_t nAfter = 0;
  if (!ParseCount(szText, nAfter) || nAfter < 1) return false;
  parsed.nCount = 1;
  parsed.nSkip = nAfter - 1;
  rule = parsed;
  return true;
}

FaultInjector::FaultInjector(const FaultPlan& plan) : m_plan(plan), m_rng(plan.nSeed) {}

bool FaultInjector::Decide(const FaultRule& rule, Counter& counter) {
  if (!rule.Active()) return false;
  ++counter.nSeen;
  bool bFire = false;
  if (rule.dProbability > 0.0) {
    // The raw engine output is the same in every standard library; distributions are not.
    const auto nThreshold = static_cast<std::uint64_t>(rule.dProbability * 4294967296.0);
    bFire = static_cast<std::uint64_t>(m_rng()) < nThreshold;
  } else {
    bFire = counter.nSeen > rule.nSkip && counter.nFired < rule.nCount;
  }
  if (bFire) ++counter.nFired;
  return bFire;
}

bool FaultInjector::DropAnswer(bool bDataAnswer) {
  if (m_plan.bDataOnly && !bDataAnswer) return false;
  return Decide(m_plan.dropAnswer, m_drop);
}

bool FaultInjector::RejectRequest(bool bDataAnswer) {
  if (m_plan.bDataOnly && !bDataAnswer) return false;
  return Decide(m_plan.rejectRequest, m_reject);
}

bool FaultInjector::CorruptCrc(bool bDataAnswer) {
  if (m_plan.bDataOnly && !bDataAnswer) return false;
  return Decide(m_plan.corruptCrc, m_corrupt);
}

std::int32_t FaultInjector::AnswerDelayMS() {
  if (m_plan.nDelayMS <= 0) return 0;
  // A delay without a selection applies to every answer.
  if (!m_plan.delayAnswer.Active()) return m_plan.nDelayMS;
  return Decide(m_plan.delayAnswer, m_delay) ? m_plan.nDelayMS : 0;
}

bool FaultInjector::CloseLink() { return Decide(m_plan.closeLink, m_close); }

}  // namespace Bootloader::Emulator
