// Answers that come twice or late must never be taken as the answer to a
// different request, and an operation's result must agree with what the unit
// holds: each row lets the unit answer one request oddly and reject (or not
// take) the step after it.
#include "DownloadTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::Reply;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::ToHex;
using BootloaderTest::VirtualClock;
using PacketTest::AckFrame;
using PacketTest::NackFrame;
using PacketTest::UnitFrame;
using Strings = std::vector<std::string>;

namespace {

constexpr std::uint8_t kData = 0x02;
constexpr std::uint8_t kInit = 0x01;
constexpr std::uint8_t kCommit = 0x03;
constexpr std::uint8_t kTableRead = 0x04;
constexpr std::uint8_t kTableWrite = 0x05;

// A Data packet's wait at 57600 baud: the reply time-out and 8202 bytes on the line.
constexpr std::int64_t kDataWaitMS = 5000 + 1424;

const std::vector<std::uint8_t>& Image() {
  static const std::vector<std::uint8_t> image = BootloaderTest::MakeImage(1000, "Pairing");
  return image;
}

Bytes Twice(const Bytes& frame) {
  Bytes both = frame;
  both.insert(both.end(), frame.begin(), frame.end());
  return both;
}

// The transmitted frames: a Data packet as "02@<address>", a table write as
// "05 x<records>", any other as its type and payload.
Strings Sent(const ScriptedDevice& dev) {
  Strings out;
  for (const Bytes& f : dev.Transmitted()) {
    if (f.size() < 6) continue;
    if (f[2] == kData) {
      out.push_back("02@" + std::to_string((std::uint32_t{f[5]} << 24) |
                                           (std::uint32_t{f[6]} << 16) |
                                           (std::uint32_t{f[7]} << 8) | f[8]));
    } else if (f[2] == kTableWrite) {
      out.push_back("05 x" + std::to_string((f.size() - 6) / 64));
    } else {
      out.push_back(ToHex(Bytes(f.begin() + 2, f.begin() + 3)) +
                    (f.size() > 6 ? " " + ToHex(Bytes(f.begin() + 5, f.end() - 1)) : ""));
    }
  }
  return out;
}

Strings Join(std::initializer_list<Strings> parts) {
  Strings out;
  for (const Strings& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The frames of a one-sector download to slot 0, up to and including the
// Set baud rate pair, and the Data packets at the given addresses.
const Strings kDownloadHead = {"04", "01 00 01", "06 05", "06 05"};
Strings Data(std::initializer_list<std::uint32_t> addresses) {
  Strings out;
  for (std::uint32_t n : addresses) out.push_back("02@" + std::to_string(n));
  return out;
}
const Strings kAllData = Data({0, 8192, 16384, 24576, 32768, 40960, 49152, 57344});
std::string Commit() {
  return "03 00 " + ToHex(Bytes{PacketTest::SectorCrc(PacketTest::Padded(Image(), 1), 0)});
}

enum class Operation { Download, SetRunning };

// The unit's answer to the n-th request of a type, when the row changes it.
using ReplyRule = std::function<std::optional<Reply>(std::uint8_t ucType, int n)>;

struct Row {
  const char* szName;
  Operation eOperation;
  ReplyRule fnReply;
  bool bResult;
  std::function<Strings()> fnFrames;
  Strings tail;  // the last status reports
};
[[maybe_unused]] void PrintTo(const Row& row, std::ostream* os) { *os << row.szName; }

const char* kRunningNotAcked =
    "Error - Application details not acknowledged, running application not known to be set";

class AnswerPairing : public ::testing::TestWithParam<Row> {
 protected:
  AnswerPairing() : dev(clock), bl(true, &dev, false, 300, false, &clock), unit(dev) {
    log.Attach(bl);
    dev.SetResponder([this](const Bytes& sent) -> Reply {
      if (sent.size() >= 6 && fnReply) {
        if (auto reply = fnReply(sent[2], counts[sent[2]]++)) return *reply;
      }
      return unit(sent);
    });
  }

  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  PacketTest::EventLog log;
  PacketTest::FakeUnit unit;
  ReplyRule fnReply;
  std::map<std::uint8_t, int> counts;
};

TEST_P(AnswerPairing, ResultAndFrames) {
  const Row& row = GetParam();
  bool bResult = false;
  if (row.eOperation == Operation::Download) {
    fnReply = row.fnReply;
    const auto file = PacketTest::ImageFile(Image());
    bResult = bl.DownloadApplication(0, file->Path(), &dev);
  } else {
    std::vector<std::string> names;
    std::vector<std::int32_t> lengths;
    std::vector<std::int32_t> crcs;
    std::int32_t nActive = -1;
    ASSERT_TRUE(bl.GetApplicationDetails(names, lengths, crcs, nActive, &dev));
    dev.ClearCalls();
    log.Clear();
    fnReply = row.fnReply;
    bResult = bl.SetRunningApplication(1, &dev);
  }
  EXPECT_EQ(bResult, row.bResult);
  EXPECT_EQ(Sent(dev), row.fnFrames());
  const Strings status = log.Status();
  ASSERT_GE(status.size(), row.tail.size());
  EXPECT_EQ(Strings(status.end() - static_cast<std::ptrdiff_t>(row.tail.size()), status.end()),
            row.tail);
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AnswerPairing,
    ::testing::Values(
        // The second ack of the chunk goes with the rest of it.
        Row{"CommitAckedTwiceInOneChunkThenTableWriteRejected",
            Operation::Download,
            [](std::uint8_t t, int) -> std::optional<Reply> {
              if (t == kCommit) return Reply{{10, Twice(AckFrame())}};
              if (t == kTableWrite) return Reply{{10, NackFrame()}};
              return std::nullopt;
            },
            false,
            [] {
              return Join({kDownloadHead, kAllData, {Commit(), "05 x2"}});
            },
            {"Downlink comms checksum error", "failed to set application details"}},
        // The Programming init's second ack lands between the two sendings of
        // Set baud rate and is dropped before the second, which is unanswered.
        Row{"InitAckedTwiceInTwoChunksThenSpeedNotTaken",
            Operation::Download,
            [](std::uint8_t t, int n) -> std::optional<Reply> {
              if (t == kInit) return Reply{{10, AckFrame()}, {100, AckFrame()}};
              if (t == 0x06 && n == 1) return Reply{};
              return std::nullopt;
            },
            false,
            [] { return kDownloadHead; },
            {"Comms timeout", "Failed to set baud rate"}},
        // The commit's second ack, 300 ms on, comes after the table write went
        // out and before the unit's slow rejection: only the read-back shows
        // that the unit kept its old entry.
        Row{"CommitAckedTwice300MSApartThenTableWriteRejected",
            Operation::Download,
            [](std::uint8_t t, int) -> std::optional<Reply> {
              if (t == kCommit) return Reply{{10, AckFrame()}, {310, AckFrame()}};
              if (t == kTableWrite) return Reply{{400, NackFrame()}};
              return std::nullopt;
            },
            false,
            [] {
              return Join({kDownloadHead, kAllData, {Commit(), "05 x2", "04"}});
            },
            {"Number of application slots on system = 2",
             "Error - Unit's entry for slot 0 holds length 100, length inverse 4294967195, CRC 0, "
             "active 1"}},
        // Within the window the ack answers its own packet; the next packet is
        // refused once and sent again at its own address.
        Row{"DataAckLateWithinTheWindowThenNextPacketRejected",
            Operation::Download,
            [](std::uint8_t t, int n) -> std::optional<Reply> {
              if (t == kData && n == 0) return Reply{{kDataWaitMS + 500, AckFrame()}};
              if (t == kData && n == 1) return Reply{{10, NackFrame()}};
              return std::nullopt;
            },
            true,
            [] {
              return Join({kDownloadHead,
                           Data({0, 8192, 8192, 16384, 24576, 32768, 40960, 49152, 57344}),
                           {Commit(), "05 x2", "04"}});
            },
            {"Application downloaded to unit", "Application Now Running"}},
        // Beyond the window the init's ack arrives during the second attempt's
        // wake-up and is dropped when that init goes out; the unit refuses it.
        Row{"InitAckBeyondTheWindowThenSecondInitRejected",
            Operation::Download,
            [](std::uint8_t t, int n) -> std::optional<Reply> {
              if (t == kInit && n == 0) return Reply{{20000 + 1000 + 100, AckFrame()}};
              if (t == kInit && n == 1) return Reply{{10, NackFrame()}};
              return std::nullopt;
            },
            false,
            [] {
              return Strings{"04", "01 00 01", "01 00 01"};
            },
            {"Sent init packet...", "Downlink comms checksum error",
             "Error - Init Packet not acked"}},
        Row{"TableReplyLateWithinTheWindowThenTableWriteRejected",
            Operation::SetRunning,
            [](std::uint8_t t, int n) -> std::optional<Reply> {
              if (t == kTableRead && n == 0)
                return Reply{{5000 + 600, UnitFrame(0x04, Bytes(128, 0))}};
              if (t == kTableWrite) return Reply{{10, NackFrame()}};
              return std::nullopt;
            },
            false,
            [] {
              return Strings{"04", "05 x2"};
            },
            {"Downlink comms checksum error", kRunningNotAcked}},
        Row{"TableReplyLateWithinTheWindowThenTableWritten",
            Operation::SetRunning,
            [](std::uint8_t t, int n) -> std::optional<Reply> {
              if (t == kTableRead && n == 0)
                return Reply{{5000 + 600, UnitFrame(0x04, Bytes(128, 0))}};
              return std::nullopt;
            },
            true,
            [] {
              return Strings{"04", "05 x2", "04"};
            },
            {"Setting Application Details", "Getting application details",
             "Number of application slots on system = 2"}},
        // The table reply's copy comes after the write went out: 128 bytes are
        // no acknowledgement, even with a first byte of 0.
        Row{"TableReplyTwiceAfterTheWriteThenTableWriteRejected",
            Operation::SetRunning,
            [](std::uint8_t t, int n) -> std::optional<Reply> {
              const Bytes table = UnitFrame(0x04, Bytes(128, 0));
              if (t == kTableRead && n == 0) return Reply{{20, table}, {25, table}};
              if (t == kTableWrite) return Reply{{10, NackFrame()}};
              return std::nullopt;
            },
            false,
            [] {
              return Strings{"04", "05 x2"};
            },
            {"Error - Answer of 128 bytes is not an acknowledgement", kRunningNotAcked}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.szName); });

}  // namespace
