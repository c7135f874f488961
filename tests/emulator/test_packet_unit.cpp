// The emulated packet-protocol unit, fed frames built with the host's frame builder.
#include "emulator/PacketUnit.h"
#include "emulator/TextUnit.h"

#include <bootloader/core/Frame.h>
#include <bootloader/core/SlotRecord.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
namespace P = Bootloader::Core;
using Bytes = std::vector<std::uint8_t>;

// Uses the same CRC table as the parser in Replies; with different tables no frame built here
// would parse there.
Bytes Frame(std::uint8_t ucType, const Bytes& payload) {
  return P::BuildFrame(P::kCrc8Table, ucType, payload);
}

// The payloads of the complete frames in `bytes`, in order.
std::vector<Bytes> Replies(const Bytes& bytes) {
  // One parser serves the whole loop, because it carries its state from one Feed to the next.
  P::FrameParser parser(P::kCrc8Table);
  std::vector<Bytes> replies;
  std::span<const std::uint8_t> rest = bytes;
  while (!rest.empty()) {
    // Feed stops when a frame is complete and reports how many bytes it took, so two frames in one
    // buffer need two rounds. Other stops add nothing to the result, which is how noise and frames
    // with a bad CRC drop out. The loop ends only if each round consumes something.
    const auto result = parser.Feed(rest);
    if (result.eStop == P::FrameParser::Stop::Frame) {
      replies.emplace_back(parser.Payload().begin(), parser.Payload().end());
    }
    rest = rest.subspan(result.nConsumed);
  }
  return replies;
}

// The address goes first, high byte first: 65536 becomes 00 01 00 00, followed by the data.
Bytes DataPayload(std::uint32_t nAddress, const Bytes& data) {
  Bytes payload{static_cast<std::uint8_t>(nAddress >> 24),
                static_cast<std::uint8_t>(nAddress >> 16), static_cast<std::uint8_t>(nAddress >> 8),
                static_cast<std::uint8_t>(nAddress)};
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

const Bytes kAccepted{0x00};
const Bytes kRejected{0x01};

// Each test builds its own unit from m_config, so a test that wants other settings or faults must
// change m_config before it constructs the unit.
class PacketUnitTest : public ::testing::Test {
 protected:
  E::PacketUnitConfig m_config = MakeConfig();
  static E::PacketUnitConfig MakeConfig() {
    E::PacketUnitConfig config;
    // Two slots make slot 2 the first invalid one and the slot table 2 * 64 = 128 bytes long.
    config.nSlots = 2;
    // Four different words, so that a wrong order shows in the version reply.
    config.nVersionWord = {1, 2, 3, 4};
    config.ucUnlockMask = 0x5A;
    return config;
  }
  // The single answer to one request (empty when none or several came).
  static Bytes Ask(E::PacketUnit& unit, std::uint8_t ucType, const Bytes& payload) {
    // Feed hands back the answer bytes directly, so no waiting is needed. No answer, several
    // answers and an unparsable answer all give an empty result, which equals neither kAccepted
    // nor kRejected.
    const auto replies = Replies(unit.Feed(Frame(ucType, payload)));
    return replies.size() == 1 ? replies[0] : Bytes{};
  }
  // The bytes step by 13 modulo 256, so Sector(1) starts 01 0E 1B. Neighbouring bytes differ, and
  // so do sectors with different seeds, which exposes data stored at a shifted address.
  static Bytes Sector(std::uint8_t ucSeed) {
    Bytes sector(E::kSectorBytes);
    for (std::size_t i = 0; i < sector.size(); ++i)
      sector[i] = static_cast<std::uint8_t>(i * 13 + ucSeed);
    return sector;
  }
};

// The order of the words is reversed but not the bytes within them: 1, 2, 3, 4 goes out as 00 04,
// 00 03, 00 02, 00 01.
TEST_F(PacketUnitTest, VersionReplyCarriesTheWordsInReverseOrder) {
  E::PacketUnit unit(m_config);
  EXPECT_EQ(Ask(unit, P::kMsgGetBootloaderVersion, {}),
            (Bytes{0x00, 0x04, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01}));
}

TEST_F(PacketUnitTest, NoiseAndSplitFramesAreTakenAsTheHostSendsThem) {
  E::PacketUnit unit(m_config);
  Bytes line{'a', '\r', '\n', 'U', 'N', 'L', 'K', '\r', '\n', 0x00, 0xFF};
  const Bytes request = Frame(P::kMsgGetBootloaderVersion, {});
  // Pins the host's frame layout for an empty payload: AA BF, the type 07, two zero bytes and the
  // CRC 7A. These six bytes surround any payload.
  EXPECT_EQ(request, (Bytes{0xAA, 0xBF, 0x07, 0x00, 0x00, 0x7A}));
  line.insert(line.end(), request.begin(), request.end());
  Bytes out;
  // Feeding single bytes forces the unit to keep a partial frame between calls. The parts are
  // joined because a call may return nothing or a piece of the answer.
  for (std::uint8_t uc : line) {
    const Bytes part = unit.Feed(Bytes{uc});
    out.insert(out.end(), part.begin(), part.end());
  }
  const auto replies = Replies(out);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].size(), 8U);
  // Two requests in one chunk give two answers.
  Bytes both = Frame(P::kMsgGetBootloaderVersion, {});
  const Bytes table = Frame(P::kMsgGetApplicationDetails, {});
  both.insert(both.end(), table.begin(), table.end());
  // Both answers come back from one Feed call, one behind the other, and Replies separates them.
  EXPECT_EQ(Replies(unit.Feed(both)).size(), 2U);
}

TEST_F(PacketUnitTest, InitDataAndCommitAreCheckedAndStoredByAddress) {
  E::PacketUnit unit(m_config);
  const Bytes sector0 = Sector(1);
  // The payload is the slot and the number of sectors: slot 1, two sectors. Data addresses then
  // count from the start of that slot, up to 2 * 65536.
  EXPECT_EQ(Ask(unit, P::kMsgProgrammingInit, {1, 2}), kAccepted);
  // Eight chunks of 8192 bytes fill the 65536-byte sector. ASSERT stops at the first refused
  // chunk, since the later CRC checks would fail as well.
  for (std::size_t o = 0; o < E::kSectorBytes; o += 8192) {
    const Bytes chunk(sector0.begin() + static_cast<std::ptrdiff_t>(o),
                      sector0.begin() + static_cast<std::ptrdiff_t>(o + 8192));
    ASSERT_EQ(Ask(unit, P::kMsgData, DataPayload(static_cast<std::uint32_t>(o), chunk)), kAccepted);
  }
  // Sector 1 gets only 100 bytes: the rest counts as erased flash.
  const Bytes tail(100, 0x42);
  EXPECT_EQ(Ask(unit, P::kMsgData, DataPayload(65536, tail)), kAccepted);

  const std::uint8_t ucCrc0 = P::Crc8(P::kCrc8Table, sector0);
  // The host's CRC has to cover the whole sector, so the 100 sent bytes are followed by 65436
  // bytes of FF, the value of erased flash.
  Bytes sector1(E::kSectorBytes, 0xFF);
  std::copy(tail.begin(), tail.end(), sector1.begin());
  const std::uint8_t ucCrc1 = P::Crc8(P::kCrc8Table, sector1);
  EXPECT_EQ(Ask(unit, P::kMsgCommit, {0, ucCrc0}), kAccepted);
  // Flipping one bit guarantees a wrong CRC. The refusal must leave the sector's data in place,
  // because the next line commits it without sending it again.
  EXPECT_EQ(Ask(unit, P::kMsgCommit, {1, static_cast<std::uint8_t>(ucCrc1 ^ 1)}), kRejected);
  EXPECT_EQ(Ask(unit, P::kMsgCommit, {1, ucCrc1}), kAccepted);

  const auto flash = unit.SlotFlash(1);
  ASSERT_EQ(flash.size(), E::kSlotFlashBytes);
  EXPECT_TRUE(std::equal(sector0.begin(), sector0.end(), flash.begin()));
  EXPECT_TRUE(std::equal(sector1.begin(), sector1.end(), flash.begin() + 65536));
  // The count stops at the last byte received and leaves out the FF fill of sector 1.
  EXPECT_EQ(unit.ReceivedBytes(1), 65536U + 100U);
  // Slot 0 had no programming init, so it has no flash image at all rather than an erased one.
  EXPECT_TRUE(unit.SlotFlash(0).empty());
  // The one entry comes from the commit with the flipped bit; accepted requests leave no trace
  // here.
  ASSERT_EQ(unit.FailedChecks().size(), 1U);
  EXPECT_EQ(unit.FailedChecks()[0].szCheck, "commit");
  EXPECT_NE(unit.FailedChecks()[0].szWhy.find("sector 1: CRC"), std::string::npos);
}

// One request that must be refused, with the name of the check expected to record it.
struct RefusedCase {
  const char* szName;
  std::uint8_t ucType;
  Bytes payload;
  const char* szCheck;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.szName; }

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class PacketUnitRefusals : public PacketUnitTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PacketUnitRefusals, AreRejectedAndRecorded) {
  E::PacketUnit unit(m_config);
  // A valid init of slot 0 with one sector comes first, so the data and commit cases are refused
  // for their own content and not for a missing init.
  ASSERT_EQ(Ask(unit, P::kMsgProgrammingInit, {0, 1}), kAccepted);
  EXPECT_EQ(Ask(unit, GetParam().ucType, GetParam().payload), kRejected);
  ASSERT_EQ(unit.FailedChecks().size(), 1U);
  EXPECT_EQ(unit.FailedChecks()[0].szCheck, GetParam().szCheck);
}

// The cases sit close to the limits. Slot 2 is the first beyond two slots. Two bytes at 65535
// start inside the announced sector and end one byte past it. A payload of two bytes cannot hold
// the four-byte address. A table write of 192 bytes is three records for two slots, and 65 bytes
// is one record and a stray byte. The lambda turns szName into the test name, so names must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Requests, PacketUnitRefusals,
    ::testing::Values(
        RefusedCase{"InitSlotBeyondTheUnit", P::kMsgProgrammingInit, {2, 1}, "programming init"},
        RefusedCase{"InitNoSectors", P::kMsgProgrammingInit, {0, 0}, "programming init"},
        RefusedCase{"InitTooManySectors", P::kMsgProgrammingInit, {0, 33}, "programming init"},
        RefusedCase{"DataBeyondTheAnnouncedSectors", P::kMsgData, DataPayload(65535, {1, 2}),
                    "data packet"},
        RefusedCase{"DataWithoutAddress", P::kMsgData, {0, 0}, "data packet"},
        RefusedCase{"CommitOfASectorNotAnnounced", P::kMsgCommit, {1, 0x00}, "commit"},
        RefusedCase{"TableWriteOfTooManyRecords", P::kMsgSetApplicationDetails, Bytes(192, 0),
                    "slot-table write"},
        RefusedCase{"TableWriteNotWholeRecords", P::kMsgSetApplicationDetails, Bytes(65, 0),
                    "slot-table write"},
        RefusedCase{"EmptyTableWrite", P::kMsgSetApplicationDetails, {}, "slot-table write"},
        RefusedCase{"ExtendedCommitWithoutUpdateInit",
                    P::kMsgExtendedBootloadCommit,
                    {0, 0, 0},
                    "extended commit"},
        RefusedCase{"UnknownType", 0x33, {0}, "message type"}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(PacketUnitTest, SlotTableStartsErasedAndRoundTrips) {
  E::PacketUnit unit(m_config);
  const Bytes erased = Ask(unit, P::kMsgGetApplicationDetails, {});
  EXPECT_EQ(erased, Bytes(128, 0xFF));

  Bootloader::Core::AppStruct app;
  app.nAppLength = 1000;
  // The inverse is the bitwise complement: 1000 is 000003E8, its inverse FFFFFC17.
  app.nAppLengthInverse = ~1000U;
  app.nActive = 1;
  app.nAppCRC = 0xA5;
  const std::string szName = "Demo 1.0";
  // The copy has no bound of its own, so the name must fit into szAppName.
  std::copy(szName.begin(), szName.end(), app.szAppName.begin());
  Bytes table(128, 0);
  // Records are 64 bytes each, in slot order, so slot 1 occupies bytes 64 to 127. Slot 0's record
  // stays all zero.
  P::EncodeSlotRecord(app, std::span<std::uint8_t, 64>(table.data() + 64, 64));
  EXPECT_EQ(Ask(unit, P::kMsgSetApplicationDetails, table), kAccepted);
  EXPECT_EQ(Ask(unit, P::kMsgGetApplicationDetails, {}), table);
  EXPECT_EQ(unit.SlotRecord(1).nAppLength, 1000);
  EXPECT_EQ(unit.SlotRecord(1).nActive, 1);
  // A shorter write replaces the first records only.
  EXPECT_EQ(Ask(unit, P::kMsgSetApplicationDetails, Bytes(64, 0x11)), kAccepted);
  // With four equal bytes the expected number does not depend on the byte order of the field.
  EXPECT_EQ(unit.SlotRecord(0).nAppLength, 0x11111111);
  EXPECT_EQ(unit.SlotRecord(1).nAppLength, 1000);
}

TEST_F(PacketUnitTest, SetBaudRateAnswersTheRepeatAtTheNewSpeedOnly) {
  E::PacketUnit unit(m_config);
  // The first request switches the speed without an answer; the host then repeats it at the new
  // speed, and that repeat is answered. Code 5 stands for 57600.
  EXPECT_TRUE(unit.Feed(Frame(P::kMsgSetBaudRate, {5})).empty());
  EXPECT_EQ(unit.BaudRate(), 57600);
  EXPECT_EQ(Ask(unit, P::kMsgSetBaudRate, {5}), kAccepted);
  // A rate code outside the table is refused at once.
  EXPECT_EQ(Ask(unit, P::kMsgSetBaudRate, {7}), kRejected);
  EXPECT_EQ(unit.BaudRate(), 57600);
}

TEST_F(PacketUnitTest, UnlockByteFollowsTheVersionWordsAndTheMask) {
  // Version reply 00 04 00 03 00 02 00 01: the steps run over its bytes 2, 3, 4, 5, 0, 1, 6, 7.
  const Bytes steps{0x00, 0x03, 0x00, 0x02, 0x00, 0x04, 0x00, 0x01};
  // The mask enters as one more CRC step after the eight version bytes, so the result depends on
  // both.
  const std::uint8_t ucExpected = P::Crc8Step(P::kCrc8Table, P::Crc8(P::kCrc8Table, steps), 0x5A);
  EXPECT_EQ(E::DeriveUnlockByte({1, 2, 3, 4}, 0x5A), ucExpected);
  EXPECT_NE(E::DeriveUnlockByte({1, 2, 3, 4}, 0x5B), ucExpected);
}

TEST_F(PacketUnitTest, BootloaderUpdateOldStyle) {
  E::PacketUnit unit(m_config);
  const std::uint8_t ucUnlock = unit.UnlockByte();
  // The init payload is the unlock byte alone; one flipped bit must be enough to refuse it.
  EXPECT_EQ(Ask(unit, P::kMsgBootloaderUpdateInit, {static_cast<std::uint8_t>(ucUnlock ^ 0x80)}),
            kRejected);
  EXPECT_EQ(unit.FailedChecks().at(0).szCheck, "bootloader-update init");
  EXPECT_EQ(Ask(unit, P::kMsgBootloaderUpdateInit, {ucUnlock}), kAccepted);

  const Bytes image(100, 0x3C);
  // After the accepted update init, the same data message fills the bootloader image instead of a
  // slot.
  EXPECT_EQ(Ask(unit, P::kMsgData, DataPayload(0, image)), kAccepted);
  // As with slots, the CRC covers the full sector: 100 image bytes, then FF.
  Bytes first(E::kSectorBytes, 0xFF);
  std::copy(image.begin(), image.end(), first.begin());
  const std::uint8_t ucCrc = P::Crc8(P::kCrc8Table, first);
  // The two refused commits each have one wrong field, first the unlock byte, then the CRC, so
  // each field is shown to be checked by itself. The cast wraps FF + 1 to 00.
  EXPECT_EQ(
      Ask(unit, P::kMsgBootloaderUpdateCommit, {ucCrc, static_cast<std::uint8_t>(ucUnlock + 1)}),
      kRejected);
  EXPECT_EQ(
      Ask(unit, P::kMsgBootloaderUpdateCommit, {static_cast<std::uint8_t>(ucCrc + 1), ucUnlock}),
      kRejected);
  EXPECT_EQ(unit.BootloaderUpdates(), 0);
  // The refused commits did not discard the image or end the update, so the right values still
  // succeed without a new init.
  EXPECT_EQ(Ask(unit, P::kMsgBootloaderUpdateCommit, {ucCrc, ucUnlock}), kAccepted);
  EXPECT_EQ(unit.BootloaderUpdates(), 1);
  // The image has the 100 bytes received, without the fill that the CRC included.
  EXPECT_EQ(Bytes(unit.BootloaderImage().begin(), unit.BootloaderImage().end()), image);
  // The application slots are untouched.
  EXPECT_TRUE(unit.SlotFlash(0).empty());
}

TEST_F(PacketUnitTest, BootloaderUpdateNewStyleCommitsEachSectorWithTheUnlockByte) {
  E::PacketUnit unit(m_config);
  const std::uint8_t ucUnlock = unit.UnlockByte();
  ASSERT_EQ(Ask(unit, P::kMsgBootloaderUpdateInit, {ucUnlock}), kAccepted);
  const Bytes sector = Sector(9);
  // Two halves of 32768 bytes go to 65536 and 98304, which is sector 1; sector 0 gets no data.
  for (std::size_t o = 0; o < sector.size(); o += 32768) {
    const Bytes half(sector.begin() + static_cast<std::ptrdiff_t>(o),
                     sector.begin() + static_cast<std::ptrdiff_t>(o + 32768));
    ASSERT_EQ(Ask(unit, P::kMsgData, DataPayload(static_cast<std::uint32_t>(65536 + o), half)),
              kAccepted);
  }
  const std::uint8_t ucCrc = P::Crc8(P::kCrc8Table, sector);
  // The payload is CRC, unlock byte and sector. Here only the unlock byte is wrong, with all its
  // bits inverted.
  EXPECT_EQ(
      Ask(unit, P::kMsgExtendedBootloadCommit, {ucCrc, static_cast<std::uint8_t>(~ucUnlock), 1}),
      kRejected);
  // Names sector 0, which received nothing, with the CRC of sector 1: the CRC must match the
  // sector that is named.
  EXPECT_EQ(Ask(unit, P::kMsgExtendedBootloadCommit, {ucCrc, ucUnlock, 0}), kRejected);
  EXPECT_EQ(Ask(unit, P::kMsgExtendedBootloadCommit, {ucCrc, ucUnlock, 1}), kAccepted);
  EXPECT_EQ(unit.BootloaderSectorsCommitted(), 1);
  EXPECT_EQ(unit.FailedChecks().size(), 2U);
}

TEST_F(PacketUnitTest, AFrameWithAWrongCrcIsRecordedAndNotAnswered) {
  E::PacketUnit unit(m_config);
  Bytes request = Frame(P::kMsgProgrammingInit, {0, 1});
  // The last byte is the CRC, so the frame keeps its length and type and fails in its check alone.
  request.back() ^= 0x01;
  // Silence differs from a refusal: no answer frame comes back, not even kRejected.
  EXPECT_TRUE(unit.Feed(request).empty());
  ASSERT_EQ(unit.FailedChecks().size(), 1U);
  EXPECT_EQ(unit.FailedChecks()[0].szCheck, "frame CRC");
}

TEST_F(PacketUnitTest, StateJsonHoldsTheTableImagesAndFailedChecks) {
  E::PacketUnit unit(m_config);
  ASSERT_EQ(Ask(unit, P::kMsgProgrammingInit, {0, 1}), kAccepted);
  ASSERT_EQ(Ask(unit, P::kMsgData, DataPayload(0, {'a', 'b', 'c'})), kAccepted);
  Bootloader::Core::AppStruct app;
  app.nAppLength = 3;
  unit.SetSlotRecord(0, app);
  // The commit is sent for its failed check, so its answer is ignored. This relies on 0 not being
  // the CRC of "abc" followed by FF.
  Ask(unit, P::kMsgCommit, {0, 0});
  std::ostringstream os;
  unit.WriteStateJson(os);
  const std::string szJson = os.str();
  EXPECT_NE(szJson.find("\"version\": \"1.2.3.4\""), std::string::npos);
  // The comma belongs to the search text, so that a length such as 30 would not match.
  EXPECT_NE(szJson.find("\"nAppLength\": 3,"), std::string::npos);
  // This is the SHA-256 of "abc": the hash covers the three image bytes and not the erased rest of
  // the slot.
  EXPECT_NE(szJson.find("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            std::string::npos);
  EXPECT_NE(szJson.find("\"check\": \"commit\""), std::string::npos);
}

// Faults, each by count or by seeded probability.
class PacketFaultTest : public PacketUnitTest {
 protected:
  // Answers to `nRequests` data packets in a row: 'A' accepted, 'R' rejected,
  // 'C' CRC corrupted (no frame parses), '-' none.
  std::string Pattern(E::PacketUnit& unit, int nRequests) {
    std::string szPattern;
    // The init is an answer too. Unless bDataOnly is set, it uses up one count or one random draw
    // before the first data packet.
    Ask(unit, P::kMsgProgrammingInit, {0, 1});
    for (int i = 0; i < nRequests; ++i) {
      const Bytes out =
          unit.Feed(Frame(P::kMsgData, DataPayload(static_cast<std::uint32_t>(i), {1})));
      const auto replies = Replies(out);
      // The order of these tests matters: a corrupted answer has bytes but no valid frame, while a
      // dropped one has no bytes. Both leave `replies` empty.
      if (out.empty()) {
        szPattern += '-';
      } else if (replies.empty()) {
        szPattern += 'C';
      } else {
        szPattern += replies[0] == kAccepted ? 'A' : 'R';
      }
    }
    return szPattern;
  }
};

TEST_F(PacketFaultTest, CountsSelectWhichAnswers) {
  m_config.faults.bDataOnly = true;
  ASSERT_TRUE(E::ParseFaultRule("2@1", m_config.faults.dropAnswer));
  {
    E::PacketUnit unit(m_config);
    // "2@1" lets one answer pass and then drops two, hence A--AA.
    EXPECT_EQ(Pattern(unit, 5), "A--AA");
  }
  // Clearing the plan also clears bDataOnly, so it is set again. Otherwise the init would take the
  // corrupted answer.
  m_config.faults = {};
  m_config.faults.bDataOnly = true;
  ASSERT_TRUE(E::ParseFaultRule("1@3", m_config.faults.rejectRequest));
  ASSERT_TRUE(E::ParseFaultRule("1", m_config.faults.corruptCrc));
  E::PacketUnit unit(m_config);
  // The rules count independently: "1" corrupts the first answer, "1@3" lets three requests pass
  // and rejects the fourth.
  EXPECT_EQ(Pattern(unit, 5), "CAARA");
  // A rejected packet was not stored.
  EXPECT_EQ(unit.ReceivedBytes(0), 5U);
  EXPECT_EQ(unit.SlotFlash(0)[3], 0xFF);
}

TEST_F(PacketFaultTest, AllAnswersCountUnlessDataOnly) {
  ASSERT_TRUE(E::ParseFaultRule("1", m_config.faults.dropAnswer));
  E::PacketUnit unit(m_config);
  EXPECT_TRUE(unit.Feed(Frame(P::kMsgGetBootloaderVersion, {})).empty());
  EXPECT_EQ(Ask(unit, P::kMsgGetBootloaderVersion, {}).size(), 8U);
}

TEST_F(PacketFaultTest, ProbabilitiesRepeatWithTheSeed) {
  ASSERT_TRUE(E::ParseFaultRule("30%", m_config.faults.dropAnswer));
  m_config.faults.nSeed = 7;
  E::PacketUnit first(m_config);
  E::PacketUnit second(m_config);
  const std::string szFirst = Pattern(first, 200);
  EXPECT_EQ(szFirst, Pattern(second, 200));
  const auto nDropped = std::count(szFirst.begin(), szFirst.end(), '-');
  EXPECT_GT(nDropped, 30);
  // At 30% about 60 of 200 answers are dropped. The wide limits of 30 and 90 check the rate
  // without depending on the exact random sequence.
  EXPECT_LT(nDropped, 90);
  m_config.faults.nSeed = 8;
  E::PacketUnit other(m_config);
  EXPECT_NE(szFirst, Pattern(other, 200));
}

TEST_F(PacketFaultTest, LinkClosesAtTheNthDataPacket) {
  ASSERT_TRUE(E::ParseCloseRule("3", m_config.faults.closeLink));
  E::PacketUnit unit(m_config);
  // The init sent by Pattern does not count; the rule "3" waits for the third data packet, which
  // follows below.
  EXPECT_EQ(Pattern(unit, 2), "AA");
  EXPECT_FALSE(unit.TakeLinkCloseRequest());
  EXPECT_TRUE(unit.Feed(Frame(P::kMsgData, DataPayload(2, {1}))).empty());
  EXPECT_TRUE(unit.TakeLinkCloseRequest());
  // Taking the request clears it, so one fault closes the link once.
  EXPECT_FALSE(unit.TakeLinkCloseRequest());
  // On the next link the unit answers again.
  unit.OnLinkOpened();
  // The same packet is accepted without a new init, so the programming state outlives the link,
  // and the close rule does not strike again.
  EXPECT_EQ(Ask(unit, P::kMsgData, DataPayload(2, {1})), kAccepted);
}

TEST_F(PacketFaultTest, DelayIsToldToTheTransport) {
  m_config.faults.nDelayMS = 250;
  ASSERT_TRUE(E::ParseFaultRule("1@1", m_config.faults.delayAnswer));
  E::PacketUnit unit(m_config);
  unit.Feed(Frame(P::kMsgGetBootloaderVersion, {}));
  // The unit does not wait itself. AnswerDelayMS describes the latest Feed, so a transport has to
  // read it before the next one. "1@1" delays the second answer alone.
  EXPECT_EQ(unit.AnswerDelayMS(), 0);
  unit.Feed(Frame(P::kMsgGetBootloaderVersion, {}));
  EXPECT_EQ(unit.AnswerDelayMS(), 250);
  unit.Feed(Frame(P::kMsgGetBootloaderVersion, {}));
  EXPECT_EQ(unit.AnswerDelayMS(), 0);
}

TEST(FaultRuleParsing, Forms) {
  E::FaultRule rule;
  EXPECT_TRUE(E::ParseFaultRule("3", rule));
  EXPECT_EQ(rule.nCount, 3);
  EXPECT_TRUE(E::ParseFaultRule("2@5", rule));
  EXPECT_EQ(rule.nSkip, 5);
  EXPECT_TRUE(E::ParseFaultRule("12.5%", rule));
  // A percentage is stored as a fraction: 12.5% becomes 0.125.
  EXPECT_DOUBLE_EQ(rule.dProbability, 0.125);
  for (const char* sz : {"", "x", "-1", "0%", "101%", "1@", "@2", "5%%", "1.2.3%"}) {
    EXPECT_FALSE(E::ParseFaultRule(sz, rule)) << sz;
  }
  // A close rule numbers packets from 1, so 0 names none. "4" becomes skip 3, count 1.
  EXPECT_FALSE(E::ParseCloseRule("0", rule));
  EXPECT_TRUE(E::ParseCloseRule("4", rule));
  EXPECT_EQ(rule.nSkip, 3);
  EXPECT_EQ(rule.nCount, 1);
}

}  // namespace

namespace {

TEST(UnitSettings, UnitsTakeTheSharedValuesOfTheBuildOrOfASettingsObject) {
  Bootloader::BootloaderSettings settings;
  E::PacketUnitConfig packetDefaults;
  E::TextUnitConfig textDefaults;
  // A default config takes its values from default settings, so both sides agree without repeating
  // the number here.
  EXPECT_EQ(packetDefaults.ucUnlockMask, settings.UnlockMask());
  EXPECT_EQ(textDefaults.ucEraseConfirm, settings.EraseConfirm());
  settings.UnlockMask(0x11);
  settings.EraseConfirm(0x22);
  EXPECT_EQ(E::PacketUnitConfig::FromSettings(settings).ucUnlockMask, 0x11);
  EXPECT_EQ(E::TextUnitConfig::FromSettings(settings).ucEraseConfirm, 0x22);
  E::PacketUnit unit(E::PacketUnitConfig::FromSettings(settings));
  EXPECT_EQ(unit.UnlockByte(), E::DeriveUnlockByte(E::PacketUnitConfig{}.nVersionWord, 0x11));
}

TEST(VersionWords, ParseFourSixteenBitNumbers) {
  std::array<std::int16_t, 4> nWord{};
  // Both notations of a 16-bit word are taken: 65534 is FFFE and is stored as -2, the same way -3
  // is stored as itself. 65536 needs a 17th bit and is refused below.
  ASSERT_TRUE(E::ParseVersionWords("1.2.65534.-3", nWord));
  EXPECT_EQ(nWord, (std::array<std::int16_t, 4>{1, 2, -2, -3}));
  for (const char* sz : {"", "1.2.3", "1.2.3.4.5", "1.2.3.x", "1.2.3.65536", "1..3.4"}) {
    EXPECT_FALSE(E::ParseVersionWords(sz, nWord)) << sz;
  }
}

}  // namespace
