/*
 * Turns the text of fault options into rules, then decides at run time, one opportunity at a time,
 * whether a fault fires. The public parsers fill a local value and hand it over on success, so a
 * refused text leaves the caller's settings alone. In the injector, the drop, reject, corrupt and
 * duplicate calls first pass the narrowing in InScope and then go to Decide, which keeps a
 * separate counter for each fault kind. All probability rules draw from one shared generator, so a
 * repeatable run needs the same calls in the same order as well as the same seed.
 */
#include "Faults.h"

#include <bootloader/core/PacketProtocol.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace Bootloader::Emulator {

namespace {

// The whole text must be a number: "3x" fails because parsing stops before the end, and "-1" fails
// the sign test. n may be overwritten even then, so callers pass a local.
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
  // 0 means that no point has been seen; after the point it is the weight of the last decimal
  // place. For "12.5%" the value reaches 12, the scale drops from 1 to 0.1, and 5 * 0.1 makes
  // 12.5, stored as 0.125.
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
  // A lone point has no digit and is refused. Zero is refused too, since it would give a rule that
  // is not active.
  if (!bDigit || dValue <= 0.0 || dValue > 100.0) return false;
  dProbability = dValue / 100.0;
  return true;
}

namespace P = Bootloader::Core;

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 10> kTypeNames{{
    {"init", P::kMsgProgrammingInit},
    {"data", P::kMsgData},
    {"commit", P::kMsgCommit},
    {"table-read", P::kMsgGetApplicationDetails},
    {"table-write", P::kMsgSetApplicationDetails},
    {"baud", P::kMsgSetBaudRate},
    {"version", P::kMsgGetBootloaderVersion},
    {"update-init", P::kMsgBootloaderUpdateInit},
    {"update-commit", P::kMsgBootloaderUpdateCommit},
    {"extended-commit", P::kMsgExtendedBootloadCommit},
}};

}  // namespace

bool ParseFaultScope(std::string_view szText, bool& bDataOnly,
                     std::vector<std::uint8_t>& messageTypes) {
  if (szText == "all" || szText == "data") {
    bDataOnly = szText == "data";
    messageTypes.clear();
    return true;
  }
  std::vector<std::uint8_t> types;
  while (true) {
    const auto nComma = szText.find(',');
    // Without a comma substr takes the whole rest. An empty item, as in "init,", matches no name
    // and is too short for a code, so the list is refused.
    const std::string_view szItem = szText.substr(0, nComma);
    const auto it = std::find_if(kTypeNames.begin(), kTypeNames.end(),
                                 [szItem](const auto& entry) { return entry.first == szItem; });
    // "data" alone sets bDataOnly above, but inside a list such as "data,commit" it is a type name
    // like the others.
    if (it != kTypeNames.end()) {
      types.push_back(it->second);
    } else {
      // The length limit allows one or two hex digits, so the code is at most 0xFF and the
      // narrowing below loses nothing.
      if (szItem.size() < 3 || szItem.size() > 4 || szItem[0] != '0' ||
          (szItem[1] != 'x' && szItem[1] != 'X')) {
        return false;
      }
      std::uint32_t nCode = 0;
      const auto* pEnd = szItem.data() + szItem.size();
      auto [p, ec] = std::from_chars(szItem.data() + 2, pEnd, nCode, 16);
      if (ec != std::errc() || p != pEnd) return false;
      types.push_back(static_cast<std::uint8_t>(nCode));
    }
    if (nComma == std::string_view::npos) break;
    szText.remove_prefix(nComma + 1);
  }
  bDataOnly = false;
  messageTypes = std::move(types);
  return true;
}

// "3@2" gives nCount 3 and nSkip 2, which fires on opportunities 3, 4 and 5. "0" is accepted and
// gives a rule that never fires.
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
  // Closing at packet N is one firing after N - 1 skips: "5" skips 4 and fires on the fifth.
  parsed.nCount = 1;
  parsed.nSkip = nAfter - 1;
  rule = parsed;
  return true;
}

FaultInjector::FaultInjector(const FaultPlan& plan) : m_plan(plan), m_rng(plan.nSeed) {}

// An inactive rule returns before it counts or draws, so it does not shift the random sequence of
// the other faults. When a rule has both forms set, the probability wins.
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

bool FaultInjector::InScope(bool bData, std::int32_t nType) const {
  if (m_plan.bDataOnly && !bData) return false;
  return m_plan.messageTypes.empty() ||
         std::find(m_plan.messageTypes.begin(), m_plan.messageTypes.end(), nType) !=
             m_plan.messageTypes.end();
}

bool FaultInjector::Reject(bool bData, std::int32_t nType) {
  if (!InScope(bData, nType)) return false;
  // The test's own choice comes first and returns without touching the counter.
  if (m_plan.fnRejectNow && m_plan.fnRejectNow()) return true;
  return Decide(m_plan.rejectRequest, m_reject);
}

std::int32_t FaultInjector::Delay(bool bNarrowed, bool bData, std::int32_t nType) {
  if (m_plan.nDelayMS <= 0) return 0;
  if (bNarrowed && !InScope(bData, nType)) return 0;
  // A delay without a selection applies to every answer in scope.
  if (!m_plan.delayAnswer.Active()) return m_plan.nDelayMS;
  return Decide(m_plan.delayAnswer, m_delay) ? m_plan.nDelayMS : 0;
}

// The type-blind calls of the text unit: a type narrowing leaves them nothing (-2
// is no message type).
bool FaultInjector::DropAnswer(bool bDataAnswer) {
  if (!InScope(bDataAnswer, -2)) return false;
  return Decide(m_plan.dropAnswer, m_drop);
}

bool FaultInjector::RejectRequest(bool bDataAnswer) { return Reject(bDataAnswer, -2); }

bool FaultInjector::CorruptCrc(bool bDataAnswer) {
  if (!InScope(bDataAnswer, -2)) return false;
  return Decide(m_plan.corruptCrc, m_corrupt);
}

// Not narrowed, so the two other arguments have no effect.
std::int32_t FaultInjector::AnswerDelayMS() { return Delay(false, false, -2); }

bool FaultInjector::DropAnswerTo(std::uint8_t ucType) {
  if (!InScope(ucType == P::kMsgData, ucType)) return false;
  return Decide(m_plan.dropAnswer, m_drop);
}

bool FaultInjector::RejectRequestOf(std::uint8_t ucType) {
  return Reject(ucType == P::kMsgData, ucType);
}

bool FaultInjector::CorruptCrcOf(std::uint8_t ucType) {
  if (!InScope(ucType == P::kMsgData, ucType)) return false;
  return Decide(m_plan.corruptCrc, m_corrupt);
}

std::int32_t FaultInjector::AnswerDelayMSFor(std::uint8_t ucType) {
  return Delay(true, ucType == P::kMsgData, ucType);
}

std::int32_t FaultInjector::DuplicateAfterMSFor(std::uint8_t ucType) {
  if (!InScope(ucType == P::kMsgData, ucType)) return -1;
  // -1 is kept for "no repeat", so a negative setting is raised to 0, which means a repeat without
  // delay.
  return Decide(m_plan.duplicateAnswer, m_duplicate) ? std::max(m_plan.nDuplicateAfterMS, 0) : -1;
}

// Looks at no scope: the caller must ask just once for each data packet or block.
bool FaultInjector::CloseLink() { return Decide(m_plan.closeLink, m_close); }

}  // namespace Bootloader::Emulator
