// Fault selections narrowed to one request type of the packet protocol, and
// answers sent twice: which request of a fixed sequence each fault hits.
#include "emulator/PacketUnit.h"

#include <bootloader/core/Frame.h>
#include <bootloader/core/PacketProtocol.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
namespace P = Bootloader::Core;
using Bytes = std::vector<std::uint8_t>;

struct ScopeRow {
  const char* szText;
  bool bValid;
  bool bDataOnly;
  std::vector<std::uint8_t> types;
};

class FaultScopeParse : public ::testing::TestWithParam<ScopeRow> {};

TEST_P(FaultScopeParse, NameOrCode) {
  const ScopeRow& row = GetParam();
  // Both outputs start with values that differ from the expected ones: the flag is inverted and
  // the list holds 0x99. A parser that forgets to write one of them, or appends to the list
  // without clearing it, fails.
  bool bDataOnly = !row.bDataOnly;
  std::vector<std::uint8_t> types{0x99};
  ASSERT_EQ(E::ParseFaultScope(row.szText, bDataOnly, types), row.bValid) << row.szText;
  // For a refused text only the return value is checked; what the outputs then hold is left open.
  if (!row.bValid) return;
  EXPECT_EQ(bDataOnly, row.bDataOnly);
  EXPECT_EQ(types, row.types);
}

// "data" sets the flag and leaves the list empty, while the other names add type codes. The codes
// keep the order of the text, so "table-read,0x10,baud" gives 0x04, 0x10, 0x06. Names are
// case-sensitive, a code needs its 0x prefix and at most two digits, and neither empty parts nor
// "all" within a list are accepted.
INSTANTIATE_TEST_SUITE_P(
    Texts, FaultScopeParse,
    ::testing::Values(
        ScopeRow{"all", true, false, {}}, ScopeRow{"data", true, true, {}},
        ScopeRow{"init", true, false, {0x01}}, ScopeRow{"commit", true, false, {0x03}},
        ScopeRow{"table-read", true, false, {0x04}}, ScopeRow{"table-write", true, false, {0x05}},
        ScopeRow{"baud", true, false, {0x06}}, ScopeRow{"version", true, false, {0x07}},
        ScopeRow{"update-init", true, false, {0x10}},
        ScopeRow{"update-commit", true, false, {0x11}},
        ScopeRow{"extended-commit", true, false, {0x12}}, ScopeRow{"0x05", true, false, {0x05}},
        ScopeRow{"0X1f", true, false, {0x1F}},
        ScopeRow{"commit,table-write", true, false, {0x03, 0x05}},
        ScopeRow{"table-read,0x10,baud", true, false, {0x04, 0x10, 0x06}},
        ScopeRow{"commit,", false, false, {}}, ScopeRow{",commit", false, false, {}},
        ScopeRow{"all,data", false, false, {}}, ScopeRow{"", false, false, {}},
        ScopeRow{"table", false, false, {}}, ScopeRow{"Data", false, false, {}},
        ScopeRow{"5", false, false, {}}, ScopeRow{"0x", false, false, {}},
        ScopeRow{"0x123", false, false, {}}, ScopeRow{"0xZ1", false, false, {}}));

// The requests of the sequence, in order: 0 init, 1 table read, 2 data,
// 3 table write, 4 table read, 5 data, 6 table write.
std::vector<Bytes> Sequence() {
  const Bytes record(64, 0x20);
  // The order is fixed because the expected marks are positions in this list. Types occur twice,
  // except init, so a rule that skips one opportunity can still fire on the others.
  return {P::BuildFrame(P::kCrc8Table, P::kMsgProgrammingInit, Bytes{0, 1}),
          P::BuildFrame(P::kCrc8Table, P::kMsgGetApplicationDetails, Bytes{}),
          P::BuildFrame(P::kCrc8Table, P::kMsgData, Bytes{0, 0, 0, 0, 0x11}),
          P::BuildFrame(P::kCrc8Table, P::kMsgSetApplicationDetails, record),
          P::BuildFrame(P::kCrc8Table, P::kMsgGetApplicationDetails, Bytes{}),
          P::BuildFrame(P::kCrc8Table, P::kMsgData, Bytes{0, 0, 0, 1, 0x22}),
          P::BuildFrame(P::kCrc8Table, P::kMsgSetApplicationDetails, record)};
}

enum class EKind { eDrop, eReject, eCorrupt, eDelay, eDuplicate };

struct NarrowRow {
  const char* szName;
  EKind eKind;
  const char* szScope;
  // One mark per request of the sequence: 'F' where the fault hit, '.' elsewhere.
  const char* szHits;
};

void PrintTo(const NarrowRow& row, std::ostream* os) { *os << row.szName; }

class FaultNarrowing : public ::testing::TestWithParam<NarrowRow> {};

TEST_P(FaultNarrowing, OnlyTheSelectedRequestOfTheSelectedType) {
  const NarrowRow& row = GetParam();
  E::PacketUnitConfig config;
  config.nSlots = 1;
  E::FaultPlan& plan = config.faults;
  ASSERT_TRUE(E::ParseFaultScope(row.szScope, plan.bDataOnly, plan.messageTypes));
  // Every kind skips its first opportunity in scope and fires on the second.
  E::FaultRule rule;
  // With the scope "table-read" the opportunities are requests 1 and 4. The first is skipped and
  // the second hit, which gives "....F..".
  ASSERT_TRUE(E::ParseFaultRule("1@1", rule));
  // Only one kind of fault is set for a row, so a mark can't stem from another. Delay and
  // duplicate need a time besides the rule.
  switch (row.eKind) {
    case EKind::eDrop:
      plan.dropAnswer = rule;
      break;
    case EKind::eReject:
      plan.rejectRequest = rule;
      break;
    case EKind::eCorrupt:
      plan.corruptCrc = rule;
      break;
    case EKind::eDelay:
      plan.delayAnswer = rule;
      plan.nDelayMS = 5600;
      break;
    case EKind::eDuplicate:
      plan.duplicateAnswer = rule;
      plan.nDuplicateAfterMS = 300;
      break;
  }
  E::PacketUnit unit(config);
  std::string szHits;
  for (const Bytes& request : Sequence()) {
    const Bytes out = unit.Feed(request);
    // A new parser for each answer, so that the remains of a corrupted frame can't spoil the
    // reading of the next one.
    P::FrameParser parser(P::kCrc8Table);
    const auto result = parser.Feed(out);
    const bool bFrame = result.eStop == P::FrameParser::Stop::Frame;
    // A refusal is an acknowledgement of one byte that isn't zero. The size check keeps longer
    // answers, whose first byte may be anything, from counting as refusals.
    const bool bRejected = bFrame && parser.Payload().size() == 1 && parser.Payload()[0] != 0;
    bool bHit = false;
    switch (row.eKind) {
      case EKind::eDrop:
        bHit = out.empty();
        break;
      case EKind::eReject:
        bHit = bRejected;
        break;
      case EKind::eCorrupt:
        // Bytes must have come without forming a frame; the check for an empty answer keeps a
        // dropped one from passing as corrupted.
        bHit = !out.empty() && !bFrame;
        break;
      case EKind::eDelay:
        bHit = unit.AnswerDelayMS() == 5600;
        break;
      case EKind::eDuplicate:
        // Asked after each request, so the mark belongs to the answer just given. The copy must
        // equal the first answer byte for byte.
        bHit = !unit.RepeatedAnswer().empty();
        if (bHit) {
          EXPECT_EQ(unit.RepeatedAnswer(), out);
          EXPECT_EQ(unit.RepeatAfterMS(), 300);
        }
        break;
    }
    szHits += bHit ? 'F' : '.';
  }
  EXPECT_EQ(szHits, row.szHits);
  // A rejected request is not applied: the second data byte never reached the flash.
  if (row.eKind == EKind::eReject && std::string(row.szScope) == "data") {
    // Two data bytes were sent in two requests, and the second request was refused, so one
    // remains.
    EXPECT_EQ(unit.ReceivedBytes(0), 1U);
  }
}

// An opportunity counts only if the request is in scope and the fault can apply to it. For
// "RejectAll" the acknowledged requests begin with 0 and 2, so the second is request 2, "..F....".
// For "DropAll" any answer counts, so it is request 1, ".F.....". "DropInitHasNoSecond" has one
// opportunity, which is skipped, and shows no hit.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FaultNarrowing,
    ::testing::Values(
        NarrowRow{"DropAll", EKind::eDrop, "all", ".F....."},
        NarrowRow{"DropTableRead", EKind::eDrop, "table-read", "....F.."},
        NarrowRow{"DropTableWrite", EKind::eDrop, "table-write", "......F"},
        NarrowRow{"DropData", EKind::eDrop, "data", ".....F."},
        NarrowRow{"DropInitHasNoSecond", EKind::eDrop, "init", "......."},
        // Only requests answered by an acknowledgement can be refused.
        NarrowRow{"RejectAll", EKind::eReject, "all", "..F...."},
        NarrowRow{"RejectTableWrite", EKind::eReject, "0x05", "......F"},
        NarrowRow{"RejectData", EKind::eReject, "data", ".....F."},
        NarrowRow{"RejectTableReadNever", EKind::eReject, "table-read", "......."},
        NarrowRow{"CorruptAll", EKind::eCorrupt, "all", ".F....."},
        NarrowRow{"CorruptTableWrite", EKind::eCorrupt, "table-write", "......F"},
        NarrowRow{"DelayAll", EKind::eDelay, "all", ".F....."},
        NarrowRow{"DelayTableRead", EKind::eDelay, "table-read", "....F.."},
        NarrowRow{"DelayData", EKind::eDelay, "data", ".....F."},
        NarrowRow{"DuplicateAll", EKind::eDuplicate, "all", ".F....."},
        NarrowRow{"DuplicateTableWrite", EKind::eDuplicate, "table-write", "......F"},
        NarrowRow{"DuplicateData", EKind::eDuplicate, "data", ".....F."},
        // Two types share one count: the second of them in the sequence is a table read.
        NarrowRow{"DropInitOrTableRead", EKind::eDrop, "init,table-read", ".F....."},
        NarrowRow{"RejectDataOrTableWrite", EKind::eReject, "data,table-write", "...F..."}),
    [](const auto& info) { return std::string(info.param.szName); });

// Only the delay time is set and no rule, so nothing is skipped: both table reads, requests 1 and
// 4, are delayed.
TEST(FaultNarrowing, DelayWithoutSelectionHitsEveryRequestInScope) {
  E::PacketUnitConfig config;
  config.nSlots = 1;
  config.faults.nDelayMS = 700;
  ASSERT_TRUE(
      E::ParseFaultScope("table-read", config.faults.bDataOnly, config.faults.messageTypes));
  E::PacketUnit unit(config);
  std::string szHits;
  for (const Bytes& request : Sequence()) {
    unit.Feed(request);
    // Read directly after Feed(), because the delay belongs to the latest request; for requests
    // out of scope it must not keep the earlier 700.
    szHits += unit.AnswerDelayMS() == 700 ? 'F' : '.';
  }
  EXPECT_EQ(szHits, ".F..F..");
}

TEST(FaultNarrowing, TheTestsOwnRejectChoiceComesFirst) {
  E::PacketUnitConfig config;
  config.nSlots = 1;
  int nAsked = 0;
  // The increment comes before the comparison, so the third question is answered with yes and the
  // count also records the questions answered with no.
  config.faults.fnRejectNow = [&nAsked] { return ++nAsked == 3; };
  E::PacketUnit unit(config);
  std::string szHits;
  for (const Bytes& request : Sequence()) {
    P::FrameParser parser(P::kCrc8Table);
    const bool bFrame = parser.Feed(unit.Feed(request)).eStop == P::FrameParser::Stop::Frame;
    // The frame test comes first, so the payload is looked at only if a complete frame was read.
    szHits += bFrame && parser.Payload().size() == 1 && parser.Payload()[0] != 0 ? 'F' : '.';
  }
  // Asked at init, data, table write, data, table write: the third is the first table write.
  EXPECT_EQ(szHits, "...F...");
  // Seven requests less the two table reads, which have no acknowledgement to refuse, leave five
  // questions.
  EXPECT_EQ(nAsked, 5);
}

}  // namespace
