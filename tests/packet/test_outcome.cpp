// The reason each operation of the packet variant gives for its result, over
// a scripted unit: every failure path its own outcome, the first cause winning,
// success Ok; and the reply time-out of one operation not reaching the next.
#include "DownloadTestSupport.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/UDPPort.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::MakeImage;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::VirtualClock;
using PacketTest::Answer;

namespace {

// The fixture stores this text as the update access text, and the update rows pass it back to
// UpdateBootloader. "UpdateWithAWrongKey" passes another text and expects AccessDenied, so the two
// uses must stay the same constant.
constexpr char kKey[] = "Tq7Vn2Lp9Xc4Rb8Hs1Md6Wk3Jf5Zg0YaE";

// Members are public because the table's lambdas are not members: they receive a PacketOutcome&
// and reach into bl, dev, unit and file from outside.
class PacketOutcome : public ::testing::Test {
 public:
  // Each member takes the ones before it: dev needs clock, bl needs both, a wraps bl and unit
  // needs dev. C++ initialises in declaration order, so the fields below must stay in this order.
  PacketOutcome() : dev(clock), bl(true, &dev, false, 300, false, &clock), a(bl), unit(dev) {
    // The lambda looks up unit on each send, so a later change to unit.fnAnswer, unit.table or
    // unit.version takes effect without setting the responder again. It holds this, so the fixture
    // must not be copied.
    dev.SetResponder([this](const Bytes& sent) { return unit(sent); });
    // A fatal ASSERT_ cannot be used in a constructor, hence EXPECT_. If this failed, the update
    // rows that pass the right key would fail as well.
    EXPECT_TRUE(bl.Settings().SetUpdateAccessText(kKey));
  }
  // Answers the requests of one type by `fn(n)`, every other one by default.
  void Answering(std::uint8_t ucType, std::function<Answer(int)> fn) {
    // Type and function are captured by value, since the handler outlives this call. It replaces
    // any handler set before, so a second Answering call drops the first one's rule instead of
    // adding to it.
    unit.fnAnswer = [ucType, fn](std::uint8_t t, int n) {
      return t == ucType ? fn(n) : Answer::Default;
    };
  }
  // The details are thrown away; only success counts. The read also gives bl the unit's slot
  // count, without which SetRunningApplication refuses the slot, as "RunningBeforeAnyTableRead"
  // shows.
  bool ReadTable() {
    std::vector<std::string> names;
    std::vector<std::int32_t> lengths;
    std::vector<std::int32_t> crcs;
    std::int32_t nActive = -1;
    return bl.GetApplicationDetails(names, lengths, crcs, nActive, &dev);
  }
  // The temporary file is kept in the fixture, so it exists for the whole operation and is
  // replaced by the next Download or Update.
  bool Download(std::int32_t nSlot, const std::vector<std::uint8_t>& image) {
    file = PacketTest::ImageFile(image);
    return bl.DownloadApplication(nSlot, file->Path(), &dev);
  }
  bool Update(const std::string& szKey, const std::vector<std::uint8_t>& image) {
    file = PacketTest::ImageFile(image);
    return bl.UpdateBootloader(szKey, file->Path(), &dev);
  }

  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess a;
  PacketTest::FakeUnit unit;
  std::unique_ptr<BootloaderTest::TempFile> file;
};

// 1000 bytes fit well inside one 65536-byte sector, and the text gives the image a version. An
// image with no such text is refused as ImageInvalid, see "DownloadWithoutVersionText".
const std::vector<std::uint8_t> kImage = MakeImage(1000, "App 2.0");

// One row: fnArrange prepares the unit or the bootloader, fnRun performs the operation and reduces
// its result to a bool, and both that bool and the recorded outcome are checked.
struct Case {
  const char* szName;
  std::function<void(PacketOutcome&)> fnArrange;
  std::function<bool(PacketOutcome&)> fnRun;
  bool bResult;
  Outcome eOutcome;
};

// Takes the request number only to fit the Answer(int) signature; std::bind fixes e now and passes
// the number through later.
Answer Always(Answer e, int /*n*/) { return e; }

// Runs each row on a fresh object.
class PacketOutcomeRows : public PacketOutcome {
 public:
  // TEST_F normally supplies this pure virtual method. Defining it empty makes the fixture a
  // concrete class that a loop can create as a plain local; the framework does not run it, so
  // SetUp and TearDown are not called either.
  void TestBody() override {}
};

}  // namespace

TEST(PacketOutcomeTable, EachPathGivesItsReason) {
  using std::placeholders::_1;
  const auto none = [](PacketOutcome&) {};
  const auto version = [](PacketOutcome& f) { return !f.bl.GetBootLoaderVersion(&f.dev).empty(); };
  const auto table = [](PacketOutcome& f) { return f.ReadTable(); };
  const auto download = [](PacketOutcome& f) { return f.Download(0, kImage); };
  const auto answering = [](std::uint8_t ucType, std::function<Answer(int)> fn) {
    return [ucType, fn](PacketOutcome& f) { f.Answering(ucType, fn); };
  };
  // The device refuses every request of the type from the first on: its link is gone.
  const auto refusing = [](std::uint8_t ucType) {
    return [ucType](PacketOutcome& f) {
      f.dev.RefuseTransmits([ucType](const Bytes& b) { return b.size() > 2 && b[2] == ucType; });
    };
  };
  const auto always = [](Answer e) { return std::function<Answer(int)>(std::bind(Always, e, _1)); };
  const auto firstThen = [](Answer eFirst, Answer eLater) {
    return std::function<Answer(int)>([eFirst, eLater](int n) { return n == 0 ? eFirst : eLater; });
  };
  const Case cases[] = {
      {"VersionAnswered", none, version, true, Outcome::Ok},
      {"VersionUnanswered", answering(0x07, always(Answer::Silent)), version, false,
       Outcome::NoAnswer},
      {"VersionReplyTooShort", [](PacketOutcome& f) { f.unit.version = Bytes(6, 0); }, version,
       false, Outcome::UnitRejected},
      {"VersionWithoutDevice", none,
       [](PacketOutcome& f) { return !f.bl.GetBootLoaderVersion(nullptr).empty(); }, false,
       Outcome::DeviceError},
      {"TableRead", none, table, true, Outcome::Ok},
      {"TableUnanswered", answering(0x04, always(Answer::Silent)), table, false,
       Outcome::NoAnswer},
      {"TableOfFiveSlots",
       [](PacketOutcome& f) { f.unit.table = Bytes(5 * 64, 0); }, table, false,
       Outcome::UnitRejected},
      {"TableUnansweredInOneStyleOnly", answering(0x04, firstThen(Answer::Silent, Answer::Default)),
       table, true, Outcome::Ok},
      {"EraseDone", none, [](PacketOutcome& f) { return f.bl.EraseApplication(1, &f.dev); }, true,
       Outcome::Ok},
      {"EraseSlotOutsideTheTable", none,
       [](PacketOutcome& f) { return f.bl.EraseApplication(4, &f.dev); }, false,
       Outcome::SlotRefused},
      {"EraseSlotBeyondTheUnits", none,
       [](PacketOutcome& f) { return f.bl.EraseApplication(2, &f.dev); }, false,
       Outcome::SlotRefused},
      {"EraseWithoutDevice", none,
       [](PacketOutcome& f) { return f.bl.EraseApplication(0, nullptr); }, false,
       Outcome::DeviceError},
      {"EraseWriteRefused", answering(0x05, always(Answer::Nack)),
       [](PacketOutcome& f) { return f.bl.EraseApplication(0, &f.dev); }, false,
       Outcome::UnitRejected},
      {"EraseWriteUnansweredNotHeld", answering(0x05, always(Answer::Silent)),
       [](PacketOutcome& f) { return f.bl.EraseApplication(0, &f.dev); }, false,
       Outcome::NoAnswer},
      {"EraseWriteAnswerLostButHeld", answering(0x05, always(Answer::Lost)),
       [](PacketOutcome& f) { return f.bl.EraseApplication(0, &f.dev); }, true, Outcome::Ok},
      {"EraseAcknowledgedNotHeld", answering(0x05, always(Answer::Ack)),
       [](PacketOutcome& f) { return f.bl.EraseApplication(0, &f.dev); }, false,
       Outcome::UnitMismatch},
      {"RunningBeforeAnyTableRead", none,
       [](PacketOutcome& f) { return f.bl.SetRunningApplication(1, &f.dev); }, false,
       Outcome::SlotRefused},
      {"RunningChosen", none,
       [](PacketOutcome& f) { return f.ReadTable() && f.bl.SetRunningApplication(1, &f.dev); },
       true, Outcome::Ok},
      {"RunningAcknowledgedNotHeld", answering(0x05, always(Answer::Ack)),
       [](PacketOutcome& f) { return f.ReadTable() && f.bl.SetRunningApplication(1, &f.dev); },
       false, Outcome::UnitMismatch},
      {"RunningWriteRefused", answering(0x05, always(Answer::Nack)),
       [](PacketOutcome& f) { return f.ReadTable() && f.bl.SetRunningApplication(1, &f.dev); },
       false, Outcome::UnitRejected},
      {"DownloadDone", none, download, true, Outcome::Ok},
      {"DownloadSlotOutsideTheTable", none,
       [](PacketOutcome& f) { return f.Download(4, kImage); }, false, Outcome::SlotRefused},
      {"DownloadSlotBeyondTheUnits", none, [](PacketOutcome& f) { return f.Download(2, kImage); },
       false, Outcome::SlotRefused},
      {"DownloadWithoutDevice", none,
       [](PacketOutcome& f) { return f.bl.DownloadApplication(0, "x.s19", nullptr); }, false,
       Outcome::DeviceError},
      {"DownloadOfAMissingFile", none,
       [](PacketOutcome& f) {
         return f.bl.DownloadApplication(0, "/nonexistent/image.s19", &f.dev);
       },
       false, Outcome::ImageInvalid},
      {"DownloadWithoutVersionText", none,
       [](PacketOutcome& f) { return f.Download(0, std::vector<std::uint8_t>(1000, 0x11)); },
       false, Outcome::ImageInvalid},
      {"DownloadOf31Sectors", none,
       [](PacketOutcome& f) { return f.Download(0, MakeImage(31 * 65536, "Huge")); }, false,
       Outcome::ImageTooLarge},
      {"DownloadPastTheImageBuffer", none,
       [](PacketOutcome& f) { return f.Download(0, MakeImage(33 * 65536, "Huge")); }, false,
       Outcome::ImageTooLarge},
      {"DownloadInitUnanswered", answering(0x01, always(Answer::Silent)), download, false,
       Outcome::NoAnswer},
      // The refusal comes first; the time-out of the second attempt follows from it.
      {"DownloadInitRefusedThenUnanswered",
       answering(0x01, firstThen(Answer::Nack, Answer::Silent)), download, false,
       Outcome::UnitRejected},
      {"DownloadInitRefusedOnce", answering(0x01, firstThen(Answer::Nack, Answer::Default)),
       download, true, Outcome::Ok},
      {"DownloadDataUnanswered", answering(0x02, always(Answer::Silent)), download, false,
       Outcome::NoAnswer},
      {"DownloadDataRefusedThenUnanswered",
       answering(0x02, firstThen(Answer::Nack, Answer::Silent)), download, false,
       Outcome::UnitRejected},
      {"DownloadDataRefusedOnce", answering(0x02, firstThen(Answer::Nack, Answer::Default)),
       download, true, Outcome::Ok},
      {"DownloadCommitsRefused", answering(0x03, always(Answer::Nack)), download, false,
       Outcome::UnitRejected},
      {"DownloadCommitsUnanswered", answering(0x03, always(Answer::Silent)), download, false,
       Outcome::NoAnswer},
      {"DownloadTableWriteRefused", answering(0x05, always(Answer::Nack)), download, false,
       Outcome::UnitRejected},
      {"DownloadTableWriteAnswerLost", answering(0x05, always(Answer::Lost)), download, true,
       Outcome::Ok},
      {"DownloadTableNotHeld", answering(0x05, always(Answer::Ack)), download, false,
       Outcome::UnitMismatch},
      {"DownloadSpeedNotTaken",
       [](PacketOutcome& f) {
         f.bl.SetDownloadBaudRate(57600);
         f.Answering(0x06, [](int) { return Answer::Silent; });
       },
       download, false, Outcome::NoAnswer},
      {"DownloadCancelled", [](PacketOutcome& f) { f.bl.CancelDownloadOperations(); }, download,
       false, Outcome::Cancelled},
      {"UpdateDone", none, [](PacketOutcome& f) { return f.Update(kKey, MakeImage(100, "B 1")); },
       true, Outcome::Ok},
      {"UpdateWithAWrongKey", none,
       [](PacketOutcome& f) { return f.Update("wrong", MakeImage(100, "B 1")); }, false,
       Outcome::AccessDenied},
      {"UpdateWithNoAccessTextSet", [](PacketOutcome& f) { f.bl.Settings().ClearUpdateAccessText(); },
       [](PacketOutcome& f) { return f.Update(kKey, MakeImage(100, "B 1")); }, false,
       Outcome::AccessDenied},
      {"UpdateOfALoadedImageWithAWrongKey", none,
       [](PacketOutcome& f) {
         f.file = PacketTest::ImageFile(MakeImage(100, "B 1"));
         return f.bl.UpdateBootloader(kKey + std::string("x"), FirmwareImage::Load(f.file->Path()),
                                      &f.dev);
       },
       false, Outcome::AccessDenied},
      {"DownloadOnALinkGoneAtItsData", refusing(0x02), download, false, Outcome::DeviceError},
      {"DownloadOnALinkGoneAtItsCommit", refusing(0x03), download, false, Outcome::DeviceError},
      {"TableReadOnALinkGone", refusing(0x04), table, false, Outcome::DeviceError},
      {"UpdateOnALinkGoneAtItsInit", refusing(0x10),
       [](PacketOutcome& f) { return f.Update(kKey, MakeImage(100, "B 1")); }, false,
       Outcome::DeviceError},
      {"UpdateVersionUnanswered", answering(0x07, always(Answer::Silent)),
       [](PacketOutcome& f) { return f.Update(kKey, MakeImage(100, "B 1")); }, false,
       Outcome::NoAnswer},
      {"UpdateInitRefused", answering(0x10, always(Answer::Nack)),
       [](PacketOutcome& f) { return f.Update(kKey, MakeImage(100, "B 1")); }, false,
       Outcome::UnitRejected},
      {"UpdateCommitRefused", answering(0x11, always(Answer::Nack)),
       [](PacketOutcome& f) { return f.Update(kKey, MakeImage(100, "B 1")); }, false,
       Outcome::UnitRejected},
      {"UpdateTooLarge", none,
       [](PacketOutcome& f) { return f.Update(kKey, MakeImage(200000, "B 1")); }, false,
       Outcome::ImageTooLarge},
      {"FileVersionFound", none,
       [](PacketOutcome& f) {
         f.file = PacketTest::ImageFile(kImage);
         return f.bl.GetFileVersion(f.file->Path()) != "Invalid file version";
       },
       true, Outcome::Ok},
      {"FileVersionOfAMissingFile", none,
       [](PacketOutcome& f) {
         return f.bl.GetFileVersion("/nonexistent/image.s19") != "Invalid file version";
       },
       false, Outcome::ImageInvalid},
      {"SpeedOffered", none, [](PacketOutcome& f) { return f.bl.SetDownloadBaudRate(57600); },
       true, Outcome::Ok},
      {"SpeedNotOffered", none, [](PacketOutcome& f) { return f.bl.SetDownloadBaudRate(1234); },
       false, Outcome::NotOffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    PacketOutcomeRows f;
    c.fnArrange(f);
    EXPECT_EQ(c.fnRun(f), c.bResult);
    EXPECT_EQ(OutcomeText(f.bl.LastOutcome()), OutcomeText(c.eOutcome));
  }
}

// A request that the device refuses because its link is gone has no answer
// to wait for and no retry to make: the download ends at once.
TEST_F(PacketOutcome, ALinkGoneEndsTheDownloadWithoutWaitsOrRetries) {
  PacketTest::EventLog log;
  log.Attach(bl);
  dev.RefuseTransmits([](const Bytes& b) { return b.size() > 2 && b[2] == 0x02; });
  file = PacketTest::ImageFile(kImage);
  const std::int64_t nStartMS = clock.NowMS();
  EXPECT_FALSE(bl.DownloadApplication(0, file->Path(), &dev));
  EXPECT_LT(clock.NowMS() - nStartMS, Packet::kReplyTimeOutSerialMS);
  const std::vector<std::string> status = log.Status();
  EXPECT_EQ(std::count(status.begin(), status.end(), "Retrying packet..."), 0);
  EXPECT_EQ(std::count(status.begin(), status.end(),
                       "Error - The device did not take the request: its link is gone"),
            1);
  EXPECT_EQ(bl.LastOutcome(), Outcome::DeviceError);
}

TEST_F(PacketOutcome, EachOperationStartsAFreshOutcomeAndCancelKeepsIt) {
  Answering(0x07, [](int) { return Answer::Silent; });
  EXPECT_TRUE(bl.GetBootLoaderVersion(&dev).empty());
  EXPECT_EQ(bl.LastOutcome(), Outcome::NoAnswer);
  // Operations that always succeed, a cancel among them, leave it.
  bl.CancelDownloadOperations();
  // Attaching a log subscribes to the bootloader's events, which must leave the outcome alone just
  // as the cancel does.
  PacketTest::EventLog log;
  log.Attach(bl);
  EXPECT_EQ(bl.LastOutcome(), Outcome::NoAnswer);
  // Only 0x07 is silenced, so the table request is answered. The earlier cancel does not stop this
  // read, whereas in "DownloadCancelled" a cancel made beforehand ends the download.
  EXPECT_TRUE(ReadTable());
  EXPECT_EQ(bl.LastOutcome(), Outcome::Ok);
}

TEST_F(PacketOutcome, ReplyTimeOutOfAnOperationDoesNotReachTheNext) {
  // The time-out each table request waits with, seen when it goes out.
  std::vector<std::int32_t> seen;
  // Replaces the fixture's responder. It runs while a request is being sent, so it records the
  // time-out in force at that moment, then lets the unit answer as usual.
  dev.SetResponder([this, &seen](const Bytes& sent) {
    seen.push_back(a.PacketTimeOutMS());
    return unit(sent);
  });
  // A network device's time-out, as an operation on a UDPPort leaves it.
  PacketTest::UdpPeer peer;
  Kestrix::Communication::UDPPort udp("127.0.0.1", peer.Port());
  // The peer sends nothing back, so the query runs into its time-out and returns an empty string.
  EXPECT_TRUE(bl.GetBootLoaderVersion(&udp).empty());
  // Establishes the leftover value. If it were already 5000, the checks below would prove nothing
  // about it being reset.
  EXPECT_EQ(a.PacketTimeOutMS(), 2000);
  ASSERT_TRUE(ReadTable());
  // Without this, an empty list would let the loop below pass with nothing checked.
  ASSERT_FALSE(seen.empty());
  for (const std::int32_t n : seen) EXPECT_EQ(n, 5000);
  // The programming init's own time-out ends with its wait.
  seen.clear();
  // The init request is also recorded with 5000, so its own time-out may apply only after the
  // request has gone out and must be undone before the next one.
  ASSERT_TRUE(Download(0, kImage));
  ASSERT_FALSE(seen.empty());
  for (const std::int32_t n : seen) EXPECT_EQ(n, 5000);
  EXPECT_EQ(a.PacketTimeOutMS(), 5000);
  EXPECT_FALSE(a.BreakTempDisable());
}

TEST(PacketOutcomeTable, DeviceFailureMidStepRestoresTheTransportSettings) {
  struct Row {
    const char* szName;
    std::uint8_t ucFailingType;
    int nFailingRequest;  // of that type, counted from 0
    std::function<void(PacketOutcome&)> fnRun;
  };
  // An erase reads the table, writes it and reads it back, so 0x04 request 0 is the first read and
  // request 1 the read-back.
  const Row rows[] = {
      // In the version query's own time-out.
      {"VersionQuery", 0x07, 0, [](PacketOutcome& f) { f.bl.GetBootLoaderVersion(&f.dev); }},
      // In the read-back after the table write, without the wake-up.
      {"EraseReadBack", 0x04, 1, [](PacketOutcome& f) { f.bl.EraseApplication(0, &f.dev); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    PacketOutcomeRows f;
    std::map<std::uint8_t, int> counts;
    f.dev.SetResponder([&f, &counts, &row](const Bytes& sent) {
      // The length test guards the index of the type byte. The count rises only for the failing
      // type, because && stops earlier for others. For "EraseReadBack" the first 0x04 compares 0
      // with 1 and goes to the unit; the second compares 1 with 1 and throws.
      if (sent.size() > 2 && sent[2] == row.ucFailingType &&
          counts[sent[2]]++ == row.nFailingRequest) {
        throw Kestrix::Communication::DeviceError("scripted device: line lost", 5);
      }
      return f.unit(sent);
    });
    // A device that fails in the middle of a step lets the exception reach the caller, unlike a
    // null device, which gives a plain failure result. The outcome is DeviceError in both cases.
    EXPECT_THROW(row.fnRun(f), Kestrix::Communication::DeviceError);
    EXPECT_EQ(f.bl.LastOutcome(), Outcome::DeviceError);
    // The exception skips the rest of the step, so the time-out and the break flag must be
    // restored during unwinding; otherwise the next operation would inherit them.
    EXPECT_EQ(f.a.PacketTimeOutMS(), 5000);
    EXPECT_FALSE(f.a.BreakTempDisable());
  }
}
