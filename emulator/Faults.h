// Fault injection for the emulated units: which answers to drop, which requests
// to reject, which answers get a wrong CRC, which answers are delayed or sent
// twice and when the link closes. Each fault is chosen by a count or by a probability; the
// random draws come from one std::mt19937 seeded explicitly, so a run is
// repeatable from its seed.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader::Emulator {

// One fault's selection. Count form: fire on `nCount` opportunities after
// skipping the first `nSkip` ones. Probability form (`dProbability` > 0): fire
// on each opportunity with that probability.
struct FaultRule {
  std::int32_t nCount = 0;
  std::int32_t nSkip = 0;
  double dProbability = 0.0;

  [[nodiscard]] bool Active() const { return nCount > 0 || dProbability > 0.0; }
};

// Parses "N" (the first N), "N@K" (N of them after skipping K) or "P%" (each
// with probability P percent, 0 < P <= 100). False on anything else.
bool ParseFaultRule(std::string_view szText, FaultRule& rule);
// "--close-after N": the link closes at the N-th data packet or block (N >= 1),
// or "P%" per data packet.
bool ParseCloseRule(std::string_view szText, FaultRule& rule);

// "--faults-on": "all", "data", or a comma-separated list of packet request
// types, each by name (init, data, commit, table-read, table-write, baud,
// version, update-init, update-commit, extended-commit) or by code ("0x05").
// `messageTypes` is empty for all and data.
bool ParseFaultScope(std::string_view szText, bool& bDataOnly,
                     std::vector<std::uint8_t>& messageTypes);

struct FaultPlan {
  FaultRule dropAnswer;
  FaultRule rejectRequest;
  FaultRule corruptCrc;
  FaultRule delayAnswer;
  std::int32_t nDelayMS = 0;
  FaultRule duplicateAnswer;
  std::int32_t nDuplicateAfterMS = 0;
  FaultRule closeLink;
  // Only the answers to data packets (packet protocol) or the checksum answer
  // after a download (text protocol) are opportunities for the faults (the text
  // unit's delays aside); otherwise every answer is.
  bool bDataOnly = false;
  // Packet protocol: only the requests of these types (and their answers) are
  // opportunities for every fault kind, delay and duplicate included; empty: no
  // narrowing by type. The type-blind calls of the text unit never fire then.
  std::vector<std::uint8_t> messageTypes;
  // A test's own choice, asked at each reject opportunity that the narrowing
  // lets through before the rule is; true rejects. It does not count for the rule.
  std::function<bool()> fnRejectNow;
  std::uint32_t nSeed = 0;
};

class FaultInjector {
 public:
  explicit FaultInjector(const FaultPlan& plan);

  // Each call is one opportunity for that fault; true when it fires. Drop and
  // corrupt count every answer, reject only the requests that a unit answers
  // with an acknowledgement (packet) or a refusal (text).
  bool DropAnswer(bool bDataAnswer);
  bool RejectRequest(bool bDataAnswer);
  bool CorruptCrc(bool bDataAnswer);
  // The delay for the next answer in ms, 0 when it goes at once. Every answer
  // is an opportunity, whatever the narrowing.
  std::int32_t AnswerDelayMS();
  // The same opportunities for the request or answer of a packet-protocol
  // message type, narrowed by `bDataOnly` and `messageTypes`.
  bool DropAnswerTo(std::uint8_t ucType);
  bool RejectRequestOf(std::uint8_t ucType);
  bool CorruptCrcOf(std::uint8_t ucType);
  std::int32_t AnswerDelayMSFor(std::uint8_t ucType);
  // After how many ms behind the first the answer goes a second time; -1: once.
  std::int32_t DuplicateAfterMSFor(std::uint8_t ucType);
  // One data packet or block received.
  bool CloseLink();

  [[nodiscard]] const FaultPlan& Plan() const { return m_plan; }

 private:
  struct Counter {
    std::int32_t nSeen = 0;
    std::int32_t nFired = 0;
  };
  bool Decide(const FaultRule& rule, Counter& counter);
  [[nodiscard]] bool InScope(bool bData, std::int32_t nType) const;
  bool Reject(bool bData, std::int32_t nType);
  std::int32_t Delay(bool bNarrowed, bool bData, std::int32_t nType);

  FaultPlan m_plan;
  std::mt19937 m_rng;
  Counter m_drop;
  Counter m_reject;
  Counter m_corrupt;
  Counter m_delay;
  Counter m_duplicate;
  Counter m_close;
};

}  // namespace Bootloader::Emulator
