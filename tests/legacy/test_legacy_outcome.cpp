// The reason each operation of the text-protocol variant gives for its result,
// over a scripted older unit: every failure path its own outcome, success Ok.
#include "LegacyFixture.h"
#include "core/LegacyCodec.h"
#include "support/SRecordBuilder.h"

#include <bootloader/interface/Bootloader_Base.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace BootloaderTest;
using Bootloader::Outcome;
using Bootloader::OutcomeText;
using Bootloader::Core::ChecksumText;
using Bootloader::Core::ImageChecksum;

namespace {

// Lets the table create a complete fixture as a local object, one for each case, outside the test
// framework's own run. The using declarations make the protected members reachable from the
// lambdas.
class LegacyOutcome : public LegacyTest {
 public:
  // The framework's base class declares this as pure virtual, so an empty body is needed before
  // the class can be instantiated directly.
  void TestBody() override {}
  using LegacyTest::m_clock;
  using LegacyTest::m_device;
  using LegacyTest::m_lb;
  using LegacyTest::m_unit;

  bool Version() { return !m_lb.GetBootLoaderVersion(&m_device).empty(); }
  // The outputs are thrown away; what counts is the returned flag and the outcome left in `m_lb`.
  // A version answer must have been read before, or the call fails with NoAnswer.
  bool Details() {
    std::vector<std::string> names(4);
    std::vector<std::int32_t> lengths(4);
    std::vector<std::int32_t> crcs(4);
    std::int32_t nActive = -1;
    return m_lb.GetApplicationDetails(names, lengths, crcs, nActive, &m_device);
  }
  // A file of `image`; the unit answers the last block with `szAnswer`.
  bool Download(std::int32_t nSlot, const Bytes& image, std::optional<std::string> szAnswer) {
    // Kept in a member so that the file object lives as long as the fixture.
    m_pFile = std::make_unique<TempFile>(SRecordFile(image));
    m_unit.nBlocksExpected = (image.size() + 127) / 128;
    // Passing no text leaves the last block without a newly scripted answer, which is how the
    // table reaches NoAnswer at the end of a transfer.
    if (szAnswer) m_unit.afterLastBlock = Reply{{100, TextBytes(*szAnswer)}};
    return m_lb.DownloadApplication(nSlot, m_pFile->Path(), &m_device);
  }
  // Scripts just the three text answers. The probe and the erase challenge are already answered by
  // the fixture, which is why some cases take them away with reset().
  void Answers() {
    m_unit.version = Reply{{30, TextBytes("BL 2.0\rApp0 v1\r$End")}};
    m_unit.activeSlot = Reply{{20, TextBytes("001")}};
    m_unit.crcs = Reply{{20, TextBytes("12AB34cd")}};
  }

  std::unique_ptr<TempFile> m_pFile;
};

const Bytes kImage = MakeImage(300, "App 3");
// Computed from `kImage`, so it must stay below it: objects at namespace scope in one file are
// initialised in the order of their definitions.
const std::string kGoodAnswer = "CRC " + ChecksumText(ImageChecksum(kImage));

// Both functions receive the fixture as an argument instead of capturing it, so the table can be
// built before any fixture exists. `fnArrange` scripts the unit, `fnRun` performs the operation
// and returns its success flag.
struct Case {
  const char* szName;
  std::function<void(LegacyOutcome&)> fnArrange;
  std::function<bool(LegacyOutcome&)> fnRun;
  bool bResult;
  Outcome eOutcome;
};

}  // namespace

TEST(LegacyOutcomeTable, EachPathGivesItsReason) {
  const auto answers = [](LegacyOutcome& f) { f.Answers(); };
  const auto details = [](LegacyOutcome& f) { return f.Version() && f.Details(); };
  const auto download = [](LegacyOutcome& f) { return f.Download(1, kImage, kGoodAnswer); };
  const Case cases[] = {
      {"VersionAnswered", answers, [](LegacyOutcome& f) { return f.Version(); }, true, Outcome::Ok},
      {"VersionWithoutDevice", answers,
       [](LegacyOutcome& f) { return !f.m_lb.GetBootLoaderVersion(nullptr).empty(); }, false,
       Outcome::DeviceError},
      {"NeitherProbeNorWakeUpAnswered", [](LegacyOutcome& f) { f.m_unit.probe.reset(); },
       [](LegacyOutcome& f) { return f.Version(); }, false, Outcome::NoAnswer},
      {"WakeUpAnsweredWrongly",
       [](LegacyOutcome& f) {
         f.m_unit.probe.reset();
         f.m_unit.wakeUp = Reply{{10, TextBytes("what?")}};
       },
       [](LegacyOutcome& f) { return f.Version(); }, false, Outcome::UnitRejected},
      // The probe's answer lands in the wake-up's wait: a unit this slow is one that did not
      // answer, not one that refused.
      {"EveryAnswer1500msLate",
       [](LegacyOutcome& f) {
         f.m_unit.probe = Reply{{1500, {0x06}}};
         f.m_unit.wakeUp = Reply{{1500, TextBytes("\r\nOK\r\n")}};
       },
       [](LegacyOutcome& f) { return f.Version(); }, false, Outcome::NoAnswer},
      {"VersionUnanswered", [](LegacyOutcome&) {}, [](LegacyOutcome& f) { return f.Version(); },
       false, Outcome::NoAnswer},
      {"SlotsListed", answers, details, true, Outcome::Ok},
      {"SlotsBeforeAnyVersionAnswer", answers, [](LegacyOutcome& f) { return f.Details(); }, false,
       Outcome::NoAnswer},
      {"ActiveSlotUnanswered",
       [](LegacyOutcome& f) {
         f.Answers();
         f.m_unit.activeSlot.reset();
       },
       details, false, Outcome::NoAnswer},
      {"ActiveSlotUnreadable",
       [](LegacyOutcome& f) {
         f.Answers();
         f.m_unit.activeSlot = Reply{{20, TextBytes("xyz")}};
       },
       details, false, Outcome::UnitRejected},
      {"CrcGroupUnreadable",
       [](LegacyOutcome& f) {
         f.Answers();
         f.m_unit.crcs = Reply{{20, TextBytes("12G!")}};
       },
       details, false, Outcome::UnitRejected},
      {"EraseDone", answers,
       [](LegacyOutcome& f) { return f.m_lb.EraseApplication(2, &f.m_device); }, true, Outcome::Ok},
      {"EraseOfSlot4", answers,
       [](LegacyOutcome& f) { return f.m_lb.EraseApplication(4, &f.m_device); }, false,
       Outcome::SlotRefused},
      {"EraseNotChallenged", [](LegacyOutcome& f) { f.m_unit.challenge.reset(); },
       [](LegacyOutcome& f) { return f.m_lb.EraseApplication(0, &f.m_device); }, false,
       Outcome::NoAnswer},
      {"SpeedOffered", answers, [](LegacyOutcome& f) { return f.m_lb.SetDownloadBaudRate(57600); },
       true, Outcome::Ok},
      {"SpeedNotOffered", answers,
       [](LegacyOutcome& f) { return f.m_lb.SetDownloadBaudRate(4800); }, false,
       Outcome::NotOffered},
      {"RunningSlotNotOffered", answers,
       [](LegacyOutcome& f) { return f.m_lb.SetRunningApplication(0, &f.m_device); }, false,
       Outcome::NotOffered},
      {"UpdateNotOffered", answers,
       [](LegacyOutcome& f) { return f.m_lb.UpdateBootloader("k", "f", &f.m_device); }, false,
       Outcome::NotOffered},
      {"DownloadDone", answers, download, true, Outcome::Ok},
      // The device refuses the data blocks: its link is gone.
      {"DownloadOnALinkGoneAtItsBlocks",
       [](LegacyOutcome& f) {
         f.Answers();
         f.m_device.RefuseTransmits([](const Bytes& b) { return b.size() == 128; });
       },
       download, false, Outcome::DeviceError},
      {"DownloadOfSlot5", answers,
       [](LegacyOutcome& f) { return f.Download(5, kImage, kGoodAnswer); }, false,
       Outcome::SlotRefused},
      {"DownloadOfAFileWithoutData", answers,
       [](LegacyOutcome& f) {
         f.m_pFile = std::make_unique<TempFile>("S0030000FC\n");
         return f.m_lb.DownloadApplication(0, f.m_pFile->Path(), &f.m_device);
       },
       false, Outcome::ImageInvalid},
      {"DownloadEraseNotChallenged", [](LegacyOutcome& f) { f.m_unit.challenge.reset(); }, download,
       false, Outcome::NoAnswer},
      {"DownloadChecksumDiffers", answers,
       [](LegacyOutcome& f) { return f.Download(1, kImage, "CRC 0000"); }, false,
       Outcome::UnitMismatch},
      {"DownloadLastBlockUnanswered", answers,
       [](LegacyOutcome& f) { return f.Download(1, kImage, std::nullopt); }, false,
       Outcome::NoAnswer},
      {"DownloadCancelled", answers,
       [](LegacyOutcome& f) {
         f.m_clock.ScheduleAfter(11500, [&f] { f.m_lb.CancelDownloadOperations(); });
         return f.Download(1, MakeImage(6000, "Big"), kGoodAnswer);
       },
       false, Outcome::Cancelled},
      {"FileVersionFound", answers,
       [](LegacyOutcome& f) {
         f.m_pFile = std::make_unique<TempFile>(SRecordFile(kImage));
         return !f.m_lb.GetFileVersion(f.m_pFile->Path()).empty();
       },
       true, Outcome::Ok},
      {"FileWithoutVersionText", answers,
       [](LegacyOutcome& f) {
         f.m_pFile = std::make_unique<TempFile>(SRecordFile(MakeImage(300)));
         return !f.m_lb.GetFileVersion(f.m_pFile->Path()).empty();
       },
       false, Outcome::ImageInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szName);
    LegacyOutcome f;
    c.fnArrange(f);
    EXPECT_EQ(c.fnRun(f), c.bResult);
    EXPECT_EQ(OutcomeText(f.m_lb.LastOutcome()), OutcomeText(c.eOutcome));
  }
}

// The exception does not replace the outcome: a caller that catches it can still ask for the
// reason, for a download and for a file version alike.
TEST(LegacyOutcomeTable, UnreadableImageFileThrowsWithImageInvalid) {
  for (const bool bDownload : {true, false}) {
    SCOPED_TRACE(bDownload);
    LegacyOutcome f;
    f.Answers();
    // The successful version read leaves Ok behind, so the ImageInvalid checked at the end must
    // come from the call that throws.
    ASSERT_TRUE(f.Version());
    const std::string szMissing = "/nonexistent/image.s19";
    if (bDownload) {
      EXPECT_THROW(f.m_lb.DownloadApplication(0, szMissing, &f.m_device),
                   Bootloader::ImageFileError);
    } else {
      EXPECT_THROW(f.m_lb.GetFileVersion(szMissing), Bootloader::ImageFileError);
    }
    EXPECT_EQ(f.m_lb.LastOutcome(), Outcome::ImageInvalid);
  }
}
