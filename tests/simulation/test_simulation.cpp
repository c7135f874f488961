/*
 * Pins down the simulated bootloader's behaviour to the exact millisecond by running it on a
 * virtual clock. The fixture subscribes one handler to both status and progress, so its single
 * event list keeps the order in which the two kinds were raised. Most tests call an operation and
 * then compare three things: the returned bool, the events with their times, and the clock. A slot
 * query afterwards shows what is left in slot 0, but an occupied slot costs 500 ms, so clock
 * checks have to come before it or allow for it. The last test runs a table of operations, each on
 * a new object, and checks the recorded outcome.
 */
#include "support/SRecordBuilder.h"
#include "support/VirtualClock.h"

#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/simulation/SimulationBootloader.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Bootloader;
using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::SRecordLine;
using BootloaderTest::TempFile;
using BootloaderTest::VirtualClock;
using Kestrix::Communication::EventArgs;
using Kestrix::Communication::ReceiveData;

namespace {

// One raised event with the virtual time it came at: a status text, or a
// progress percentage written as "%40".
struct Event {
  std::int64_t nAtMS;
  std::string szWhat;
  // Lets whole event lists be compared with one EXPECT_EQ, so a missing, extra, late or reordered
  // event fails the test.
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print events when
// a comparison fails.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.nAtMS << ", \"" << e.szWhat << "\"}";
}

// The constructor body subscribes after all members exist, so a handler call finds m_events ready.
// Each test gets a new fixture object, with the clock at 0 and the built-in application in slot 0.
class SimulationTest : public ::testing::Test {
 protected:
  SimulationTest() {
    m_sim.SubscribeForStatus(ReceiveData(this, &SimulationTest::OnEvent));
    m_sim.SubscribeForProgress(ReceiveData(this, &SimulationTest::OnEvent));
  }

  void OnEvent(void* sender, const EventArgs& args) {
    // The sender arrives as void*, which carries no type, so it is compared with the address of
    // the IBootloader base rather than of the whole object; the two need not be equal.
    EXPECT_EQ(sender, static_cast<IBootloader*>(&m_sim));
    if (const auto* s = dynamic_cast<const BootloaderStatusEventArgs*>(&args)) {
      m_events.push_back({m_clock.NowMS(), s->status});
    } else if (const auto* p = dynamic_cast<const BootloaderProgressEventArgs*>(&args)) {
      // No test here expects a progress event with the error flag set, so the check sits in the
      // handler and covers them all.
      EXPECT_FALSE(p->error);
      m_events.push_back({m_clock.NowMS(), "%" + std::to_string(p->progress)});
    }
  }

  // The slot query into four-entry arrays; entries it leaves alone stay "-", -7, -7.
  struct Details {
    bool bOk;
    std::vector<std::string> szNames = std::vector<std::string>(4, "-");
    std::vector<std::int32_t> nLengths = std::vector<std::int32_t>(4, -7);
    std::vector<std::int32_t> nCrcs = std::vector<std::int32_t>(4, -7);
    // Like the array fillers, -7 is no valid slot number, so a value the query never wrote can be
    // told from slot 0.
    std::int32_t nActive = -7;
  };
  Details Query() {
    Details d{};
    d.bOk = m_sim.GetApplicationDetails(d.szNames, d.nLengths, d.nCrcs, d.nActive, nullptr);
    return d;
  }

  // Must be declared before m_sim, which is given its address: members are built in this order and
  // destroyed in reverse.
  VirtualClock m_clock;
  SimulationBootloader m_sim{&m_clock};
  std::vector<Event> m_events;
};

}  // namespace

TEST_F(SimulationTest, FreshObjectPlaysTheTestApplication) {
  EXPECT_EQ(m_sim.GetIBootloaderVersion(), "Simulation Bootloader SW v1.00a");
  EXPECT_EQ(m_sim.GetBootLoaderVersion(nullptr), "Simulation Bootloader Host v1.00a");
  // Neither version request costs virtual time, unlike the slot query below.
  EXPECT_EQ(m_clock.NowMS(), 0);

  const Details d = Query();
  EXPECT_TRUE(d.bOk);
  EXPECT_EQ(m_clock.NowMS(), 500);
  EXPECT_EQ(d.szNames,
            (std::vector<std::string>{"Test Application v1.00a 01/04/2012", "-", "-", "-"}));
  EXPECT_EQ(d.nLengths, (std::vector<std::int32_t>{1024, -7, -7, -7}));
  EXPECT_EQ(d.nCrcs, (std::vector<std::int32_t>{0xA1B2, -7, -7, -7}));
  EXPECT_EQ(d.nActive, 0);
  EXPECT_TRUE(m_events.empty());
}

TEST_F(SimulationTest, ArraysWithoutEntryZeroAreNotWritten) {
  std::vector<std::string> szNames;
  // These two do have an entry zero; only the name array lacks one. The query must still leave
  // them alone, so one short array stops all writing.
  std::vector<std::int32_t> nLengths(1, -7), nCrcs(1, -7);
  std::int32_t nActive = -7;
  EXPECT_FALSE(m_sim.GetApplicationDetails(szNames, nLengths, nCrcs, nActive, nullptr));
  EXPECT_TRUE(szNames.empty());
  EXPECT_EQ(nLengths[0], -7);
  EXPECT_EQ(nCrcs[0], -7);
  EXPECT_EQ(nActive, -7);
  EXPECT_EQ(m_clock.NowMS(), 0);
}

TEST_F(SimulationTest, EraseEmptiesSlotZeroOnly) {
  // A refused slot is turned down before the first event and before any waiting.
  EXPECT_FALSE(m_sim.EraseApplication(1, nullptr));
  EXPECT_TRUE(m_events.empty());
  EXPECT_EQ(m_clock.NowMS(), 0);
  EXPECT_TRUE(Query().bOk);  // slot 1 changed nothing

  EXPECT_TRUE(m_sim.EraseApplication(0, nullptr));
  // The start is 500, not 0, because the query above spent 500 ms on the occupied slot. The erase
  // itself takes 5000 ms, hence 5500 below.
  EXPECT_EQ(m_events, (std::vector<Event>{{500, "Erasing Application {Slot 0}"}}));
  EXPECT_EQ(m_clock.NowMS(), 5500);

  const Details d = Query();
  EXPECT_FALSE(d.bOk);
  EXPECT_EQ(m_clock.NowMS(), 5500);  // at once
  EXPECT_EQ(d.szNames[0], "-");
  EXPECT_EQ(d.nActive, -7);
}

TEST_F(SimulationTest, DownloadOf20000BytesAt9600) {
  // 20000 bytes make chunks of 8192, 8192 and 3616. At 9600 baud, the speed when none has been
  // set, they take 8534, 8534 and 3767 ms.
  const std::vector<std::uint8_t> image = MakeImage(20000, "Demo v7");
  const TempFile file(SRecordFile(image));
  ASSERT_TRUE(m_sim.DownloadApplication(0, file.Path(), nullptr));
  // Progress is the share of bytes sent, rounded down: 8192 of 20000 is 40.96, giving %40, and
  // 16384 is 81.92, giving %81. The sector 1 status and %40 share the time 14534 because both come
  // after the pause that follows chunk 0.
  EXPECT_EQ(m_events, (std::vector<Event>{
                          {0, "Erasing Application {Slot 0}"},
                          {5000, "Flash Sector 0 Downloading"},
                          // chunk 0: 8534 ms on the line, then the sector pause
                          {5000 + 8534 + 1000, "Flash Sector 1 Downloading"},
                          {14534, "%40"},
                          {14534 + 8534, "%81"},
                          {23068 + 3767, "%100"},
                      }));
  EXPECT_EQ(m_clock.NowMS(), 26835);

  const Details d = Query();
  EXPECT_TRUE(d.bOk);
  // The 52 bytes after the marker at 16: the text and what follows it.
  EXPECT_EQ(d.szNames[0], std::string(image.begin() + 20, image.begin() + 72));
  EXPECT_TRUE(d.szNames[0].starts_with("Demo v7"));
  EXPECT_EQ(d.nLengths[0], 20000);
  // The built-in application and the 3000-byte image below report the same value, so it does not
  // depend on the image's content.
  EXPECT_EQ(d.nCrcs[0], 0xA1B2);
  EXPECT_EQ(d.nActive, 0);
}

TEST_F(SimulationTest, FullChunkTakesItsLineTimeAtEverySpeed) {
  const TempFile file(SRecordFile(MakeImage(8192)));
  struct Case {
    std::int32_t nBaud;
    std::int64_t nChunkMS;
  };
  // The times are ten bits per byte, rounded up to a whole millisecond: 8192 * 10 / 9600 is 8533.3
  // ms, so 8534, and at 115200 it is 711.1, so 712.
  for (const Case& c : {Case{9600, 8534}, Case{19200, 4267}, Case{38400, 2134}, Case{57600, 1423},
                        Case{115200, 712}}) {
    SCOPED_TRACE(c.nBaud);
    // A new clock and object for each speed, so every download starts at 0 and from an occupied
    // slot.
    VirtualClock clock;
    SimulationBootloader sim(&clock);
    ASSERT_TRUE(sim.SetDownloadBaudRate(c.nBaud));
    ASSERT_TRUE(sim.DownloadApplication(0, file.Path(), nullptr));
    // Erase, one chunk and the sector pause. The sum has no term for changing the speed, so that
    // step takes no virtual time.
    EXPECT_EQ(clock.NowMS(), 5000 + c.nChunkMS + 1000);
  }
}

TEST_F(SimulationTest, HigherSpeedIsAnnouncedAfterTheErase) {
  const TempFile file(SRecordFile(MakeImage(100)));
  ASSERT_TRUE(m_sim.SetDownloadBaudRate(115200));
  ASSERT_TRUE(m_sim.DownloadApplication(0, file.Path(), nullptr));
  // Stops the test before the indexing below could run past the end of the list.
  ASSERT_GE(m_events.size(), 3U);
  EXPECT_EQ(m_events[0].szWhat, "Erasing Application {Slot 0}");
  EXPECT_EQ(m_events[1], (Event{5000, "Changing Baudrate to 115200"}));
  EXPECT_EQ(m_events[2], (Event{5000, "Flash Sector 0 Downloading"}));
}

TEST_F(SimulationTest, EverySectorStartsWithAPause) {
  // Nine chunks: the first of sector 1 and of sector 2 pause.
  const TempFile file(SRecordFile(MakeImage(8 * 8192 + 100), {.nBytesPerLine = 250}));
  ASSERT_TRUE(m_sim.DownloadApplication(0, file.Path(), nullptr));
  std::vector<Event> sectors;
  for (const Event& e : m_events) {
    if (e.szWhat.starts_with("Flash")) sectors.push_back(e);
  }
  // Chunks 1 to 7 are full, chunk 8 holds the last 100 bytes.
  const std::int64_t nAfterChunk8 = 14534 + 7 * 8534 + 105;
  // The next sector is announced after chunk 0 and again eight chunks later, after chunk 8. With
  // nAfterChunk8 = 14534 + 59738 + 105 = 74377, the last status comes at 75377.
  EXPECT_EQ(sectors, (std::vector<Event>{{5000, "Flash Sector 0 Downloading"},
                                         {14534, "Flash Sector 1 Downloading"},
                                         {nAfterChunk8 + 1000, "Flash Sector 2 Downloading"}}));
  // Same time as the sector 2 status but after it in the list: the pause and the status come
  // before the progress of the chunk.
  EXPECT_EQ(m_events.back(), (Event{nAfterChunk8 + 1000, "%100"}));
}

TEST_F(SimulationTest, ImageWithoutMarkerLeavesAnEmptyName) {
  const TempFile file(SRecordFile(MakeImage(3000)));
  ASSERT_TRUE(m_sim.DownloadApplication(0, file.Path(), nullptr));
  const Details d = Query();
  EXPECT_TRUE(d.bOk);
  // Empty, not "-": the query did write the entry. A missing name does not make the slot count as
  // empty.
  EXPECT_EQ(d.szNames[0], "");
  EXPECT_EQ(d.nLengths[0], 3000);
  EXPECT_EQ(d.nCrcs[0], 0xA1B2);
}

TEST_F(SimulationTest, CancelEndsTheTransferAndLeavesTheSlotErased) {
  const TempFile file(SRecordFile(MakeImage(20000, "v2")));
  struct Case {
    std::int64_t nCancelAtMS;
    std::int64_t nEndsAtMS;
  };
  // In the second chunk's wait it ends at once; during the erase it takes
  // effect in the first chunk's wait.
  for (const Case& c : {Case{20000, 20000}, Case{2000, 5000}, Case{26000, 26000}}) {
    SCOPED_TRACE(c.nCancelAtMS);
    VirtualClock clock;
    SimulationBootloader sim(&clock);
    // The callback fires while the download below is waiting on the same clock, which is how a
    // cancel arrives in the middle of a blocking call.
    clock.ScheduleAt(c.nCancelAtMS, [&] { sim.CancelDownloadOperations(); });
    EXPECT_FALSE(sim.DownloadApplication(0, file.Path(), nullptr));
    // Chunk 1 waits from 14534 to 23068 and chunk 2 until 26835, so cancels at 20000 and 26000 end
    // the run on the spot. The one at 2000 lets the erase finish at 5000.
    EXPECT_EQ(clock.NowMS(), c.nEndsAtMS);
    std::vector<std::string> szNames(1);
    std::vector<std::int32_t> nLengths(1), nCrcs(1);
    std::int32_t nActive = -7;
    // The arrays have an entry zero, so the false comes from the empty slot: the application that
    // was there before is gone as well.
    EXPECT_FALSE(sim.GetApplicationDetails(szNames, nLengths, nCrcs, nActive, nullptr));
  }
}

TEST_F(SimulationTest, CancelBeforeTheDownloadIsForgotten) {
  const TempFile file(SRecordFile(MakeImage(100)));
  // Succeeds with nothing to cancel. The download then drops the request when it starts, before
  // the erase, since a cancel during the erase does count in the test above.
  EXPECT_TRUE(m_sim.CancelDownloadOperations());
  EXPECT_TRUE(m_sim.DownloadApplication(0, file.Path(), nullptr));
}

TEST_F(SimulationTest, OtherSlotIsRefusedWithoutLoadingTheFile) {
  // The path does not exist: loading it would throw.
  EXPECT_FALSE(m_sim.DownloadApplication(1, "/nonexistent/image.s19", nullptr));
  EXPECT_TRUE(m_events.empty());
  EXPECT_EQ(m_clock.NowMS(), 0);
  EXPECT_TRUE(Query().bOk);
}

TEST_F(SimulationTest, FileWithoutDataFailsBeforeTheErase) {
  // A header record and an end record are well-formed S-records but carry no image bytes. The
  // result is a plain false, whereas a file that cannot be opened throws.
  const TempFile file(SRecordLine('0', 0, {'h'}) + "\n" + SRecordLine('9', 0, {}) + "\n");
  EXPECT_FALSE(m_sim.DownloadApplication(0, file.Path(), nullptr));
  EXPECT_TRUE(m_events.empty());
  EXPECT_EQ(m_clock.NowMS(), 0);
  // The check comes before the erase, so a useless file does not cost the unit its application.
  EXPECT_EQ(Query().szNames[0], "Test Application v1.00a 01/04/2012");
}

TEST_F(SimulationTest, MissingFileRaisesImageFileError) {
  EXPECT_THROW(m_sim.DownloadApplication(0, "/nonexistent/image.s19", nullptr), ImageFileError);
}

TEST_F(SimulationTest, OnlyTheFiveSpeedsAreAccepted) {
  for (std::int32_t nBaud : {9600, 19200, 38400, 57600, 115200}) {
    EXPECT_TRUE(m_sim.SetDownloadBaudRate(nBaud)) << nBaud;
  }
  // Includes common line speeds such as 4800 and 230400: a value outside the five is refused, not
  // moved to a neighbour.
  for (std::int32_t nBaud : {0, -9600, 2400, 4800, 14400, 230400}) {
    EXPECT_FALSE(m_sim.SetDownloadBaudRate(nBaud)) << nBaud;
  }
  // The refused ones kept 115200.
  const TempFile file(SRecordFile(MakeImage(100)));
  ASSERT_TRUE(m_sim.DownloadApplication(0, file.Path(), nullptr));
  EXPECT_EQ(m_events[1].szWhat, "Changing Baudrate to 115200");
}

TEST_F(SimulationTest, RunningSlotAndBootloaderUpdateAreNotOffered) {
  // A usable image, so the refusal below cannot be blamed on the file.
  const TempFile file(SRecordFile(MakeImage(100, "v1")));
  EXPECT_FALSE(m_sim.SetRunningApplication(0, nullptr));
  EXPECT_FALSE(m_sim.UpdateBootloader("key", file.Path(), nullptr));
  EXPECT_TRUE(m_events.empty());
  EXPECT_EQ(m_clock.NowMS(), 0);
  EXPECT_EQ(Query().szNames[0], "Test Application v1.00a 01/04/2012");
}

// The reason each operation gives for its result: every failure path its own
// outcome, success Ok.
TEST(SimulationOutcome, EachPathGivesItsReason) {
  // Everything one case needs, built anew for each so that no slot state or outcome carries over.
  // The clock comes first because sim is given its address.
  struct Sim {
    VirtualClock clock;
    SimulationBootloader sim{&clock};
    // Held here so that the file outlives the call that uses it; assigning a new one replaces the
    // old.
    std::unique_ptr<TempFile> pFile;
    std::vector<std::string> names = std::vector<std::string>(4);
    std::vector<std::int32_t> lengths = std::vector<std::int32_t>(4);
    std::vector<std::int32_t> crcs = std::vector<std::int32_t>(4);
    std::int32_t nActive = -1;
    bool Details() { return sim.GetApplicationDetails(names, lengths, crcs, nActive, nullptr); }
    bool Download(std::int32_t nSlot, const std::vector<std::uint8_t>& image) {
      pFile = std::make_unique<TempFile>(SRecordFile(image));
      return sim.DownloadApplication(nSlot, pFile->Path(), nullptr);
    }
  };
  struct Case {
    const char* szName;
    // Returns the operation's own result, or for the text queries whether the text was non-empty,
    // so that one bool column fits every case.
    std::function<bool(Sim&)> fnRun;
    bool bResult;
    Outcome eOutcome;
  };
  const auto image = MakeImage(3000, "Sim 1");
  const Case cases[] = {
      {"Version", [](Sim& s) { return !s.sim.GetBootLoaderVersion(nullptr).empty(); }, true,
       Outcome::Ok},
      {"SlotsListed", [](Sim& s) { return s.Details(); }, true, Outcome::Ok},
      {"SlotsIntoEmptyArrays",
       [](Sim& s) {
         s.names.clear();
         return s.Details();
       },
       false, Outcome::SlotRefused},
      {"SlotsAfterAnErase",
       [](Sim& s) { return s.sim.EraseApplication(0, nullptr) && s.Details(); }, false,
       Outcome::UnitRejected},
      {"EraseOfSlot1", [](Sim& s) { return s.sim.EraseApplication(1, nullptr); }, false,
       Outcome::SlotRefused},
      {"DownloadDone", [&image](Sim& s) { return s.Download(0, image); }, true, Outcome::Ok},
      {"DownloadOfSlot2", [&image](Sim& s) { return s.Download(2, image); }, false,
       Outcome::SlotRefused},
      {"DownloadOfAFileWithoutData",
       [](Sim& s) {
         // A header record with a correct checksum: the count 03 and the address 0000 add up to
         // 03, whose complement is FC. The file therefore fails for having no data, not for being
         // damaged.
         s.pFile = std::make_unique<TempFile>("S0030000FC\n");
         return s.sim.DownloadApplication(0, s.pFile->Path(), nullptr);
       },
       false, Outcome::ImageInvalid},
      {"DownloadCancelled",
       [](Sim& s) {
         // The erase ends at 5000, so 5200 falls 200 ms into the first chunk's wait.
         s.clock.ScheduleAfter(5200, [&s] { s.sim.CancelDownloadOperations(); });
         return s.Download(0, MakeImage(100000, "Sim 1"));
       },
       false, Outcome::Cancelled},
      {"DownloadOfAMissingFile",
       [](Sim& s) {
         // The exception is caught here so that the loop can still read the outcome, which must be
         // recorded even when the operation throws.
         try {
           s.sim.DownloadApplication(0, "/nonexistent/image.s19", nullptr);
         } catch (const ImageFileError&) {
         }
         return false;
       },
       false, Outcome::ImageInvalid},
      {"FileVersionFound",
       [&image](Sim& s) {
         s.pFile = std::make_unique<TempFile>(SRecordFile(image));
         return !s.sim.GetFileVersion(s.pFile->Path()).empty();
       },
       true, Outcome::Ok},
      {"FileWithoutVersionText",
       [](Sim& s) {
         // The same kind of image downloads successfully with an empty name; only asking for its
         // version text counts as a failure.
         s.pFile = std::make_unique<TempFile>(SRecordFile(MakeImage(300)));
         return !s.sim.GetFileVersion(s.pFile->Path()).empty();
       },
       false, Outcome::ImageInvalid},
      {"SpeedOffered", [](Sim& s) { return s.sim.SetDownloadBaudRate(19200); }, true, Outcome::Ok},
      {"SpeedNotOffered", [](Sim& s) { return s.sim.SetDownloadBaudRate(4800); }, false,
       Outcome::NotOffered},
      {"RunningSlotNotOffered", [](Sim& s) { return s.sim.SetRunningApplication(0, nullptr); },
       false, Outcome::NotOffered},
      {"UpdateNotOffered", [](Sim& s) { return s.sim.UpdateBootloader("k", "f", nullptr); }, false,
       Outcome::NotOffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    Sim s;
    // Has to run before the next line, as LastOutcome reports on the operation made here.
    EXPECT_EQ(c.fnRun(s), c.bResult);
    // Compared as texts so that a failure prints readable reasons.
    EXPECT_EQ(OutcomeText(s.sim.LastOutcome()), OutcomeText(c.eOutcome));
  }
}
