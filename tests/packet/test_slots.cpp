#include "PacketTestSupport.h"

#include <gtest/gtest.h>

#include <bootloader/comms/UDPPort.h>
#include <bootloader/interface/SlotListing.h>

#include <chrono>
#include <thread>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::HexBytes;
using BootloaderTest::Reply;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::ToHex;
using BootloaderTest::VirtualClock;
using PacketTest::AckFrame;
using PacketTest::EventLog;
using PacketTest::Timeline;
using PacketTest::UnitFrame;
using Strings = std::vector<std::string>;

namespace {

// One 64-byte slot record as the unit stores it.
Bytes Record(std::uint32_t nLength, std::uint16_t nActive, std::uint16_t nCrc,
             const std::string& szName) {
  // Numbers are stored high byte first: length in bytes 0 to 3, its complement in 4 to 7, the
  // active flag in 8 and 9, the CRC in 10 and 11. A length of 1000 gives 00 00 03 E8 and FF FF FC
  // 17.
  Bytes r(64, 0);
  for (int i = 0; i < 4; ++i) {
    r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nLength >> (24 - 8 * i));
    r[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(~nLength >> (24 - 8 * i));
  }
  r[8] = static_cast<std::uint8_t>(nActive >> 8);
  r[9] = static_cast<std::uint8_t>(nActive);
  r[10] = static_cast<std::uint8_t>(nCrc >> 8);
  r[11] = static_cast<std::uint8_t>(nCrc);
  // The name has the 52 bytes left after the 12 before it. A longer name is cut there; a shorter
  // one keeps the zero fill.
  for (std::size_t i = 0; i < szName.size() && i < 52; ++i)
    r[12 + i] = static_cast<std::uint8_t>(szName[i]);
  return r;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A scripted unit: answers the version query, the table read and the table
// write from its state (an acknowledged write becomes the table unless
// `bStoreWrite` is off); a request type listed in `silent` goes unanswered.
struct FakeUnit {
  // Four 16-bit words, which the version text shows from last to first: 4, 3, 2, 1 here reads as
  // 1-2-3-4.
  Bytes version = HexBytes("00 04 00 03 00 02 00 01");
  Bytes table;
  bool bAckWrite = true;
  bool bStoreWrite = true;
  std::vector<std::uint8_t> silent;
  // Refused and unstored writes are kept here too, but not one whose type is in `silent`, because
  // the call returns before it gets here.
  std::vector<Bytes> writes;  // payloads of table writes

  Reply operator()(const Bytes& sent) {
    // The shortest frame is six bytes: AA BF, the type, a two-byte length and the CRC. Anything
    // else on the line gets no answer.
    if (sent.size() < 6 || sent[0] != 0xAA) return {};
    const std::uint8_t ucType = sent[2];
    for (std::uint8_t s : silent)
      if (s == ucType) return {};
    switch (ucType) {
      case 0x07:
        return {{20, UnitFrame(0x07, version)}};
      case 0x04:
        return {{20, UnitFrame(0x04, table)}};
      case 0x05:
        // Five header bytes come before the payload and one CRC byte after it.
        writes.emplace_back(sent.begin() + 5, sent.end() - 1);
        // Stored before the answer is handed back, so a table read that follows the write already
        // shows it.
        if (bAckWrite && bStoreWrite) table = writes.back();
        return {{20, bAckWrite ? AckFrame() : PacketTest::NackFrame()}};
      default:
        return {};
    }
  }
};

class Slots : public ::testing::Test {
 protected:
  Slots() : dev(clock), bl(true, &dev, false, 300, false, &clock), a(bl) {
    log.Attach(bl);
    // The lambda calls the member, so a test may change `unit` between calls and the next frame is
    // answered from the new state.
    dev.SetResponder([this](const Bytes& sent) { return unit(sent); });
  }
  bool ReadDetails() { return bl.GetApplicationDetails(names, lengths, crcs, nActive, &dev); }
  std::vector<std::uint8_t> SentTypes() const {
    std::vector<std::uint8_t> types;
    for (const Bytes& b : dev.Transmitted()) types.push_back(b.at(2));
    return types;
  }

  // The order of the members matters: `bl` is built from `clock` and `dev`, and `a` from `bl`, and
  // C++ initialises members in the order of their declaration.
  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess a;
  EventLog log;
  FakeUnit unit;
  std::vector<std::string> names;
  std::vector<std::int32_t> lengths;
  std::vector<std::int32_t> crcs;
  // Neither a slot number nor the -1 for no active slot, so a value left untouched can be told
  // from a result.
  std::int32_t nActive = 99;
};

}  // namespace

TEST_F(Slots, VersionDecoding) {
  // The 5000 expected below shows that the query sets the time-out itself and does not put back
  // the value it found.
  a.PacketTimeOutMS() = 1234;
  EXPECT_EQ(bl.GetBootLoaderVersion(&dev), "Bootloader firmware version 1-2-3-4");
  EXPECT_EQ(ToHex(dev.Transmitted().at(0)), "AA BF 07 00 00 7A");
  EXPECT_EQ(log.Status(), (Strings{"Getting bootloader version"}));
  EXPECT_EQ(a.PacketTimeOutMS(), 5000);
  EXPECT_EQ(dev.SubscriberCount(), 0U);
  SFirmwareVersionDetails sVersion;
  // The first word, FF FE, is taken as signed, -2, and ends up last. The ninth byte lies past the
  // four words and is ignored.
  unit.version = HexBytes("FF FE 00 03 00 02 00 01 77");
  a.Subscribe();
  EXPECT_EQ(a.GetBootloaderVersionInternal(&sVersion), 1);
  a.UnSubscribe();
  EXPECT_EQ(sVersion.nWord, (std::array<std::int16_t, 4>{1, 2, 3, -2}));
  EXPECT_EQ(a.BootLoaderVersion(), "Bootloader firmware version 1-2-3--2");
}

TEST_F(Slots, VersionRetryInOtherStyleKeepsItOnSuccess) {
  dev.QueueSilence();
  EXPECT_EQ(bl.GetBootLoaderVersion(&dev), "Bootloader firmware version 1-2-3-4");
  // The flush after each BREAK tells the styles apart: 750 - 200 is 550 ms for the old one, 5650 -
  // 4800 is 850 ms for the new one.
  EXPECT_TRUE(a.NewStyle());
  // 2000 ms time-out and the 1000 ms late-answer window, 1000 ms pause, then
  // the wake-up with the new style's pause.
  EXPECT_EQ(Timeline(dev),
            (Strings{"0 Subscribe", "0 Flush", "200 Baud 9600", "200 Break 300", "750 Flush",
                     "800 Tx AA BF 07 00 00 7A", "3800 Flush", "4800 Baud 9600", "4800 Break 300",
                     "5650 Flush", "5700 Tx AA BF 07 00 00 7A", "5720 UnSubscribe"}));
}

TEST_F(Slots, ShortVersionReplyFailsBothStyles) {
  // Six bytes hold three words, one too few. Such an answer fails the attempt as silence does, so
  // the other style is tried, and after the second failure the old style is back.
  unit.version = HexBytes("00 04 00 03 00 02");
  EXPECT_EQ(bl.GetBootLoaderVersion(&dev), "");
  EXPECT_FALSE(a.NewStyle());
  EXPECT_EQ(a.PacketTimeOutMS(), 5000);
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::Flush).size(),
            5U);  // subscribe, 2 wake-ups, 2 failures
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

struct TableCase {
  const char* szName;
  std::size_t nBytes;
  bool bOk;
  std::int32_t nCount;
  std::string szLastStatus;
};
[[maybe_unused]] void PrintTo(const TableCase& c, std::ostream* os) { *os << c.szName; }

class SlotTableSizes : public Slots, public ::testing::WithParamInterface<TableCase> {};

TEST_P(SlotTableSizes, Read) {
  const TableCase& c = GetParam();
  // Two slots read before, so a refused reply shows what it does to the count.
  unit.table = Bytes(128, 0x41);
  ASSERT_TRUE(ReadDetails());
  log.Clear();
  // With 0x41 throughout, length and inverse are equal instead of complements. The read does not
  // refuse that, so the size alone decides here.
  unit.table = Bytes(c.nBytes, 0x41);
  EXPECT_EQ(ReadDetails(), c.bOk);
  EXPECT_EQ(a.SystemDefinedApplications(), c.nCount);
  EXPECT_EQ(log.Status().back(), c.szLastStatus);
  if (c.bOk) {
    EXPECT_EQ(names.size(), static_cast<std::size_t>(c.nCount));
  } else {
    // Both styles were tried; the out-arguments kept the earlier read.
    EXPECT_EQ(dev.Transmitted().size(), 3U);
    EXPECT_EQ(names.size(), 2U);
  }
}

// A slot is 64 bytes: 256 gives 4, and 130 gives 2 with the last 2 bytes ignored. 63 bytes hold no
// whole slot and set the count to 0; 320 would be 5, which is refused and leaves the earlier 2.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SlotTableSizes,
    ::testing::Values(
        TableCase{"Four", 256, true, 4, "Number of application slots on system = 4"},
        TableCase{"TwoWithRest", 130, true, 2, "Number of application slots on system = 2"},
        TableCase{"TooShort", 63, false, 0, "Error - No applications on system"},
        TableCase{"TooMany", 320, false, 2, "Invalid number of applications on system"}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.szName); });

TEST_F(Slots, PublicReadCleansNamesAndHandsOutSlots) {
  // Slot 0's name is cut at the tab and filled up with spaces. Slot 2's two-letter name is
  // reported as an empty slot, although its length and CRC are still handed out; the three letters
  // of slot 3 are enough.
  unit.table = Join({Record(1000, 2, 0x00A5, "App one\tx"), Bytes(64, 0xFF),
                     Record(3000, 1, 0xFF00, "AB"), Record(4000, 1, 7, "ABC")});
  // Old contents, one name and six lengths, show that the read replaces the vectors and does not
  // append to them.
  names = {"stale"};
  lengths = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(ReadDetails());
  EXPECT_EQ(names, (Strings{"App one" + std::string(45, ' '), "Application Slot Empty",
                            "Application Slot Empty", "ABC" + std::string(49, ' ')}));
  EXPECT_EQ(lengths, (std::vector<std::int32_t>{1000, -1, 3000, 4000}));
  // The 16-bit CRC is handed out as signed: 0x00A5 stays 165, but 0xFF00 becomes 65280 - 65536 =
  // -256.
  EXPECT_EQ(crcs, (std::vector<std::int32_t>{165, -1, -256, 7}));
  // Flag 2 does not count, 0xFFFF (-1) neither; the highest flagged slot wins.
  EXPECT_EQ(nActive, 3);
  // The table itself keeps the cleaned names.
  const auto& name0 = a.AppDetails()[0].szAppName;
  EXPECT_EQ(std::string(name0.begin(), name0.end()), "App one" + std::string(45, ' '));
  EXPECT_TRUE(a.GotAppDetails());
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

// The table the object holds, as a listing: the rows of a read, without
// another exchange (what a download shows of the table it read back).
TEST_F(Slots, HeldTableListsWhatTheLastReadFoundWithoutAnExchange) {
  EXPECT_FALSE(HeldSlotTable(bl).bOk) << "nothing read yet";
  unit.table =
      Join({Record(1000, 2, 0x00A5, "App one\tx"), Bytes(64, 0xFF), Record(3000, 1, 0xFF00, "AB")});
  const SlotTable read = ReadSlotTable(bl, &dev, false);
  ASSERT_TRUE(read.bOk);
  const std::size_t nSent = dev.Transmitted().size();
  const SlotTable held = HeldSlotTable(bl);
  EXPECT_EQ(dev.Transmitted().size(), nSent);
  ASSERT_TRUE(held.bOk);
  EXPECT_EQ(held.nActive, read.nActive);
  ASSERT_EQ(held.rows.size(), read.rows.size());
  for (std::size_t i = 0; i < held.rows.size(); ++i) {
    EXPECT_EQ(held.rows[i].nSlot, read.rows[i].nSlot);
    EXPECT_EQ(held.rows[i].szName, read.rows[i].szName) << i;
    EXPECT_EQ(held.rows[i].nLength, read.rows[i].nLength) << i;
    EXPECT_EQ(held.rows[i].nCrc, read.rows[i].nCrc) << i;
  }
}

TEST_F(Slots, NoActiveSlotGivesMinusOne) {
  // Only a flag of exactly 1 counts, so 0 and 2 leave no slot active.
  unit.table = Join({Record(1, 0, 0, "A"), Record(2, 2, 0, "B")});
  ASSERT_TRUE(ReadDetails());
  EXPECT_EQ(nActive, -1);
}

TEST_F(Slots, FailedReadLeavesOutArgumentsAndRestoresStyle) {
  unit.silent = {0x04};
  names = {"keep"};
  EXPECT_FALSE(ReadDetails());
  EXPECT_EQ(names, (Strings{"keep"}));
  EXPECT_EQ(nActive, 99);
  EXPECT_FALSE(a.NewStyle());
  EXPECT_FALSE(a.GotAppDetails());
  // The retry comes at once: 5000 ms time-out and the late-answer window, then
  // straight into the next wake-up.
  const auto tx = dev.CallsOf(ScriptedDevice::CallKind::Transmit);
  ASSERT_EQ(tx.size(), 2U);
  // 300 + 550 is the new style's 850 ms after the BREAK, and 50 ms more pass before sending: 6900
  // ms in all. The version query differs in that it pauses 1000 ms before its second wake-up.
  EXPECT_EQ(tx[1].nAtMS - tx[0].nAtMS, 5000 + 1000 + 300 + 550 + 50);
}

TEST_F(Slots, FourSlotWriteIsOneFrame) {
  unit.table = Bytes(256, 0x30);
  a.Subscribe();
  ASSERT_TRUE(a.ReadSlotTable());
  dev.ClearCalls();
  EXPECT_EQ(a.SetAppDetails(), 1);
  const Bytes frame = dev.Transmitted().at(0);
  // 5 header bytes, 4 * 64 = 256 bytes of table and 1 CRC byte; the length field 01 00 is 256.
  EXPECT_EQ(frame.size(), 262U);
  EXPECT_EQ(ToHex(Bytes(frame.begin(), frame.begin() + 5)), "AA BF 05 01 00");
  EXPECT_EQ(Bytes(frame.begin() + 5, frame.end() - 1), unit.table);
  EXPECT_EQ(log.Status().back(), "Setting Application Details");
  a.UnSubscribe();
}

TEST_F(Slots, SetRunningApplicationWritesTheFlag) {
  unit.table = Join({Record(1, 1, 0, "A"), Record(2, 0, 0, "B"), Record(3, 1, 0, "C")});
  // Without this read the object knows no slot count and refuses the request, as
  // SetRunningApplicationRefusals shows.
  ASSERT_TRUE(ReadDetails());
  dev.ClearCalls();
  EXPECT_TRUE(bl.SetRunningApplication(1, &dev));
  ASSERT_EQ(unit.writes.size(), 1U);
  const Bytes& w = unit.writes[0];
  EXPECT_EQ(w.size(), 192U);
  // Bytes 8 and 9 of a record are its flag. Slots 0 and 2 were both flagged before; both are
  // cleared, so slot 1 is left as the only one running.
  EXPECT_EQ(ToHex(Bytes{w[8], w[9], w[64 + 8], w[64 + 9], w[128 + 8], w[128 + 9]}),
            "00 00 00 01 00 00");
  // Read, write, and the read-back within the same exchange: one wake-up.
  EXPECT_EQ(SentTypes(), (std::vector<std::uint8_t>{0x04, 0x05, 0x04}));
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::SendBreak).size(), 1U);
  EXPECT_FALSE(a.BreakTempDisable());
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

TEST_F(Slots, SetRunningApplicationFailsWhenWriteNotAcknowledged) {
  unit.table = Join({Record(1, 1, 0, "A"), Record(2, 0, 0, "B")});
  ASSERT_TRUE(ReadDetails());
  unit.silent = {0x05};
  log.Clear();
  EXPECT_FALSE(bl.SetRunningApplication(1, &dev));
  const char* szNotAcked =
      "Error - Application details not acknowledged, running application not known to be set";
  // An unanswered write may still have landed: the table read back shows that
  // this one did not.
  const Strings status = log.Status();
  ASSERT_GE(status.size(), 6U);
  EXPECT_EQ(Strings(status.end() - 6, status.end() - 2),
            (Strings{"Setting Application Details", "Comms timeout", "Getting application details",
                     "Number of application slots on system = 2"}));
  // Searching at position 0 only makes this a prefix test, which leaves the reported values open.
  EXPECT_EQ(status.end()[-2].rfind("Error - Unit's entry for slot 1 holds", 0), 0U);
  EXPECT_EQ(status.back(), szNotAcked);
  unit.silent.clear();
  // A NACK is a definite refusal: the log goes from the checksum error straight to the final
  // message, with no table read in between.
  unit.bAckWrite = false;
  log.Clear();
  EXPECT_FALSE(bl.SetRunningApplication(1, &dev));
  const Strings rejected = log.Status();
  EXPECT_EQ(Strings(rejected.end() - 2, rejected.end()),
            (Strings{"Downlink comms checksum error", szNotAcked}));
}

TEST_F(Slots, SetRunningApplicationFailsWhenTheUnitKeepsItsOldTable) {
  // The write is acknowledged but the read-back shows slot 0 still running.
  unit.table = Join({Record(1, 1, 0, "A"), Record(2, 0, 0, "B")});
  ASSERT_TRUE(ReadDetails());
  unit.bStoreWrite = false;
  log.Clear();
  EXPECT_FALSE(bl.SetRunningApplication(1, &dev));
  // The inverse of 2 is 4294967295 - 2 = 4294967293, so length and inverse agree; the active 0 is
  // what shows that the write did not take.
  EXPECT_EQ(log.Status().back(),
            "Error - Unit's entry for slot 1 holds length 2, length inverse 4294967293, CRC 0, "
            "active 0");
}

TEST_F(Slots, SetRunningApplicationRefusals) {
  // Not read yet: every slot is refused, nothing sent.
  EXPECT_FALSE(bl.SetRunningApplication(0, &dev));
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_EQ(
      log.Status(),
      (Strings{"Error - Application details not read yet, the unit's slot count is unknown"}));
  unit.table = Join({Record(1, 1, 0, "A"), Record(2, 0, 0, "B")});
  ASSERT_TRUE(ReadDetails());
  dev.ClearCalls();
  log.Clear();
  EXPECT_FALSE(bl.SetRunningApplication(2, &dev));
  EXPECT_FALSE(bl.SetRunningApplication(-1, &dev));
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_EQ(log.Status(),
            (Strings{"Error - Application slot 2 not on system, which has 2 slots",
                     "Error - Application slot -1 not on system, which has 2 slots"}));
  // The unit now announces one slot: slot 1 is no longer there to run.
  unit.table = Record(1, 1, 0, "A");
  // The object still counts two slots, so slot 1 passes the first check. The fresh table read
  // before the write finds only one, and the request stops there.
  EXPECT_FALSE(bl.SetRunningApplication(1, &dev));
  EXPECT_TRUE(unit.writes.empty());
  EXPECT_EQ(log.Status().back(), "Error - Application slot 1 not on system, which has 1 slots");
}

TEST_F(Slots, EraseOnFreshObjectReadsTheTableFirst) {
  unit.table = Join({Record(100, 1, 5, "First"), Record(200, 0, 6, "Second")});
  EXPECT_TRUE(bl.EraseApplication(1, &dev));
  EXPECT_EQ(SentTypes(), (std::vector<std::uint8_t>{0x04, 0x05, 0x04}));
  ASSERT_EQ(unit.writes.size(), 1U);
  const Bytes& w = unit.writes[0];
  ASSERT_EQ(w.size(), 128U);
  // The erase's own read leaves names as the unit sent them, so slot 0 goes back with its zero
  // fill. After a public read it would go back filled with spaces.
  EXPECT_EQ(Bytes(w.begin(), w.begin() + 64), Record(100, 1, 5, "First"));
  Bytes blank(64, 0);
  // An erased entry has zeros in its first 12 bytes, the length inverse included, and 52 spaces as
  // its name.
  std::fill(blank.begin() + 12, blank.end(), ' ');
  EXPECT_EQ(Bytes(w.begin() + 64, w.end()), blank);
  // Wake-ups: before the read, before the write, none before the read-back, one at the end.
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::SendBreak).size(), 3U);
  EXPECT_FALSE(a.BreakTempDisable());
  EXPECT_EQ(log.Status().back(), "Application erased");
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

TEST_F(Slots, EraseTimelineAfterEarlierRead) {
  unit.table = Join({Record(100, 1, 5, "First"), Record(200, 0, 6, "Second")});
  ASSERT_TRUE(ReadDetails());
  dev.ClearCalls();
  const std::int64_t t = clock.NowMS();
  EXPECT_TRUE(bl.EraseApplication(0, &dev));
  auto at = [t](std::int64_t n, const std::string& s) { return std::to_string(t + n) + " " + s; };
  const Bytes write = dev.Transmitted().at(0);
  // The write's acceptance counts after the quiet that follows it.
  const std::int64_t k = Bootloader::Packet::kAckSettleSerialMS;
  EXPECT_EQ(
      Timeline(dev),
      (Strings{at(0, "Subscribe"), at(0, "Flush"), at(200, "Baud 9600"), at(200, "Break 300"),
               at(750, "Flush"), at(800, "Tx " + ToHex(write)), at(870 + k, "Tx AA BF 04 00 00 9E"),
               at(890 + k, "Baud 9600"), at(890 + k, "Break 300"), at(1440 + k, "Flush"),
               at(1490 + k, "UnSubscribe")}));
}

TEST_F(Slots, EraseRefusals) {
  // A table holds at most four slots, so 4 is refused before the unit's own count is known. Slot 3
  // below can only be refused after a read.
  EXPECT_FALSE(bl.EraseApplication(4, &dev));
  EXPECT_FALSE(bl.EraseApplication(-1, &dev));
  EXPECT_TRUE(dev.Calls().empty());
  // A slot the unit does not have: refused after the read, nothing written.
  unit.table = Join({Record(100, 1, 5, "First"), Record(200, 0, 6, "Second")});
  EXPECT_FALSE(bl.EraseApplication(3, &dev));
  EXPECT_EQ(SentTypes(), (std::vector<std::uint8_t>{0x04}));
  Strings status = log.Status();
  EXPECT_EQ(Strings(status.end() - 2, status.end()),
            (Strings{"Error - Application slot 3 not on system, which has 2 slots",
                     "Failed to erase application"}));
  // The exchange still ends with its wake-up.
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::SendBreak).size(), 2U);
  // Once the table is known, refused before anything is sent.
  dev.ClearCalls();
  log.Clear();
  EXPECT_FALSE(bl.EraseApplication(2, &dev));
  EXPECT_TRUE(dev.Calls().empty());
  EXPECT_EQ(log.Status(), (Strings{"Error - Application slot 2 not on system, which has 2 slots",
                                   "Failed to erase application"}));
  EXPECT_TRUE(unit.writes.empty());
  EXPECT_EQ(a.AppDetails()[3].nAppLength, 0);
}

TEST_F(Slots, EraseFailsWhenTableCannotBeRead) {
  unit.silent = {0x04};
  EXPECT_FALSE(bl.EraseApplication(0, &dev));
  EXPECT_TRUE(unit.writes.empty());
  EXPECT_EQ(log.Status().back(), "Failed to erase application");
  EXPECT_EQ(dev.SubscriberCount(), 0U);
  // Both reads and the closing wake-up, which puts the line back to 9600.
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::SendBreak).size(), 3U);
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::SetBaudRate).back().nValue, 9600);
}

TEST_F(Slots, EraseFailsWhenWriteRejected) {
  unit.table = Record(100, 1, 5, "First");
  unit.bAckWrite = false;
  EXPECT_FALSE(bl.EraseApplication(0, &dev));
  // The refusal ends the exchange without a read-back: the write is the last request sent.
  EXPECT_EQ(SentTypes(), (std::vector<std::uint8_t>{0x04, 0x05}));
  const Strings status = log.Status();
  EXPECT_EQ(Strings(status.end() - 2, status.end()),
            (Strings{"Downlink comms checksum error", "Failed to erase application"}));
  // The closing wake-up still goes out.
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::SendBreak).size(), 3U);
}

TEST_F(Slots, EraseFailsWhenTheUnitKeepsTheEntry) {
  unit.table = Record(100, 1, 5, "First");
  ASSERT_TRUE(ReadDetails());
  // The write is still acknowledged, so only the read-back can show that the entry stayed. The
  // inverse of 100 is 4294967295 - 100 = 4294967195.
  unit.bStoreWrite = false;
  log.Clear();
  EXPECT_FALSE(bl.EraseApplication(0, &dev));
  const Strings status = log.Status();
  EXPECT_EQ(Strings(status.end() - 2, status.end()),
            (Strings{"Error - Unit's entry for slot 0 holds length 100, length inverse 4294967195, "
                     "CRC 5, active 1",
                     "Failed to erase application"}));
}

TEST_F(Slots, EraseFailsWhenReadBackFails) {
  unit.table = Record(100, 1, 5, "First");
  ASSERT_TRUE(ReadDetails());
  // Set after the first read, so only the read-back fails. The write is acknowledged and stored,
  // yet an erase that cannot be confirmed counts as failed.
  unit.silent = {0x04};
  EXPECT_FALSE(bl.EraseApplication(0, &dev));
  EXPECT_EQ(log.Status().back(), "Failed to erase application");
}

TEST(SlotTablePerObject, TwoObjectsOnTwoUnitsKeepTheirTables) {
  VirtualClock clock;
  ScriptedDevice devA(clock);
  ScriptedDevice devB(clock);
  FakeUnit unitA;
  FakeUnit unitB;
  unitA.table = Join({Record(10, 1, 1, "AAA"), Record(11, 0, 1, "AAA2")});
  unitB.table = Join({Record(20, 1, 2, "BBB"), Record(21, 0, 2, "BBB2")});
  devA.SetResponder([&](const Bytes& s) { return unitA(s); });
  devB.SetResponder([&](const Bytes& s) { return unitB(s); });
  CQVDBootLoader blA(true, &devA, false, 300, false, &clock);
  CQVDBootLoader blB(true, &devB, false, 300, false, &clock);
  std::vector<std::string> names;
  std::vector<std::int32_t> lengths;
  std::vector<std::int32_t> crcs;
  std::int32_t nActive = 0;
  ASSERT_TRUE(blA.GetApplicationDetails(names, lengths, crcs, nActive, &devA));
  ASSERT_TRUE(blB.GetApplicationDetails(names, lengths, crcs, nActive, &devB));
  // Erasing slot 1 on unit A writes unit A's own slot 0 back, not unit B's.
  ASSERT_TRUE(blA.EraseApplication(1, &devA));
  ASSERT_EQ(unitA.writes.size(), 1U);
  Bytes expected = Record(10, 1, 1, "AAA");
  // 12 bytes of fields and 3 letters come first, so the fill starts at byte 15.
  std::fill(expected.begin() + 15, expected.end(), ' ');  // as cleaned by the read
  EXPECT_EQ(Bytes(unitA.writes[0].begin(), unitA.writes[0].begin() + 64), expected);
  EXPECT_TRUE(unitB.writes.empty());
  CQVDBootLoaderTestAccess b(blB);
  // The erase of slot 1 went through the other object; a table shared by the two would not show 21
  // here.
  EXPECT_EQ(b.AppDetails()[1].nAppLength, 21);
}

TEST_F(Slots, TableReadRetryKeepsTheStyleThatWorked) {
  unit.table = Record(1, 1, 0, "A");
  dev.QueueSilence();
  ASSERT_TRUE(ReadDetails());
  EXPECT_TRUE(a.NewStyle());
  EXPECT_EQ(names.size(), 1U);
}

TEST(SlotsOnNetwork, VersionAndTableOverUdpWithoutWakeUp) {
  // Real time over loopback: the unit answers each request at once.
  PacketTest::UdpPeer peer;
  Kestrix::Communication::UDPPort udp("127.0.0.1", peer.Port());
  // No clock is passed, so the waits take real time. The first argument is true as in the fixture,
  // yet no wake-up goes out on this port.
  CQVDBootLoader bl(true, &udp, false, 300, false);
  CQVDBootLoaderTestAccess a(bl);
  std::vector<Bytes> requests;
  // Answers two requests by their type and gives up on a receive that brings no full frame.
  // `requests` is read only after the join, so it needs no lock.
  std::thread unit([&] {
    for (int i = 0; i < 2; ++i) {
      const Bytes request = peer.Receive(std::chrono::seconds(3));
      if (request.size() < 6) return;
      requests.push_back(request);
      const Bytes reply = request[2] == 0x07 ? UnitFrame(0x07, HexBytes("00 04 00 03 00 02 00 01"))
                                             : UnitFrame(0x04, Join({Record(9, 1, 3, "Net app")}));
      peer.SendTo(udp.LocalPort(), reply);
    }
  });
  // EXPECT and not ASSERT until the join: an ASSERT would leave the test while the thread is still
  // joinable, and the thread's destructor would then end the program.
  EXPECT_EQ(bl.GetBootLoaderVersion(&udp), "Bootloader firmware version 1-2-3-4");
  EXPECT_EQ(a.PacketTimeOutMS(), 2000);
  std::vector<std::string> names;
  std::vector<std::int32_t> lengths;
  std::vector<std::int32_t> crcs;
  std::int32_t nActive = -5;
  EXPECT_TRUE(bl.GetApplicationDetails(names, lengths, crcs, nActive, &udp));
  unit.join();
  // The requests were the first datagrams: no unlock text, no speed change.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(ToHex(requests[0]), "AA BF 07 00 00 7A");
  EXPECT_EQ(ToHex(requests[1]), "AA BF 04 00 00 9E");
  EXPECT_EQ(names, (Strings{"Net app" + std::string(45, ' ')}));
  EXPECT_EQ(nActive, 0);
  EXPECT_FALSE(a.NewStyle());
}
