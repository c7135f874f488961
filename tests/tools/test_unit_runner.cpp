// The one operation runner of `bootload COMMAND` and `bootload fleet`: its
// record agrees with what the unit holds afterwards, its events come in their
// order, and a failure is retried, refused at once or cancelled as its step
// says; the one mapping of the errors that stop a run; and the one parse of
// the whole command line.
#include "e2e/UnitOnLink.h"
#include "emulator/PacketUnit.h"
#include "support/SRecordBuilder.h"

#include "Bootload.h"
#include "Errors.h"
#include "UnitRunner.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/core/PacketProtocol.h>
#include <bootloader/interface/Bootloader_Base.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace E = Bootloader::Emulator;
using Bootload::FailedStep;
using Bootload::Operation;
using Bootload::UnitJob;
using Bootload::UnitResult;
using Bootload::UnitRun;
using Bootload::UnitRunner;
using Bootloader::Outcome;
using BootloaderE2e::ELink;
using BootloaderE2e::UnitOnLink;
using BootloaderTest::TempFile;

namespace {

// Every event as a line, in order; progress and status only as their kind.
class Recorder final : public Bootload::UnitObserver {
 public:
  void Started(std::int32_t nAttempt) override { Add("start " + std::to_string(nAttempt)); }
  void Phase(std::string_view szPhase) override { Add("phase " + std::string(szPhase)); }
  void TransferBegins(std::int64_t /*nTotalBytes*/) override { Add("transfer"); }
  void TransferEnds() override { Add("transfer end"); }
  // Holds the lock over both the look at the last line and the append, so it can't go through Add,
  // which takes the same non-recursive mutex and would deadlock. Repeats in a row collapse into
  // one "progress", so the expected lists don't depend on how many reports a transfer makes; a
  // report after a different event gets a new line.
  void Progress(std::int32_t /*nPercent*/, bool /*bError*/) override {
    std::lock_guard lock(m_mutex);
    if (m_lines.empty() || m_lines.back() != "progress") m_lines.emplace_back("progress");
  }
  // The count in the failed result already includes the retry about to start: the first failure
  // gives "retry 1", followed by "start 2".
  void Retrying(const UnitResult& failed) override {
    Add("retry " + std::to_string(failed.nRetries));
  }
  // Returns a copy made under the lock, so a caller compares a snapshot and never holds a
  // reference into the guarded vector.
  [[nodiscard]] std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

 private:
  // Takes the lock itself; a caller must not already hold m_mutex.
  void Add(std::string sz) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(sz));
  }
  // Guards m_lines in the writers and in Lines().
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// Builds the image part of a job from a file on disk. The result is shared and const, so one
// loaded image can serve every row of a table without a row changing it for the next.
std::shared_ptr<const Bootload::JobImage> ImageOf(const TempFile& file) {
  auto pImage = std::make_shared<Bootload::JobImage>();
  pImage->szPath = file.Path();
  pImage->szName = "fw.s19";
  pImage->image = Bootloader::FirmwareImage::Load(file.Path(), {});
  // Derived from the loaded image, so it has to follow the Load above.
  pImage->facts.packet = pImage->image.PacketFacts();
  return pImage;
}

}  // namespace

// For each operation and fault, against a packet unit on UDP: the record's
// outcome, step and detail, the slot entry it holds afterwards equal to the
// unit's own record, and the events in their order.
TEST(UnitRunner, TheRecordAgreesWithWhatTheUnitHoldsAfterwards) {
  // The 300 bytes come back twice below: in the "length file 300" of the verify row, and as the
  // nAppLength that shows slot 1 was really written.
  const TempFile file(BootloaderTest::SRecordFile(BootloaderTest::MakeImage(300, "Runner 1.0")));
  const auto pImage = ImageOf(file);
  // One operation against one fresh unit. The fields down to bForce are the input, the rest is
  // what the run must report; szDetailStart is compared as a prefix, so a row can leave out the
  // tail of a long message.
  struct Row {
    const char* szName;
    Operation eOperation;
    std::int32_t nSlot;
    E::FaultPlan faults;
    std::optional<std::int32_t> nBaud;
    bool bForce;
    Outcome eOutcome;
    FailedStep eStep;
    std::string szDetailStart;
    std::vector<std::string> events;
  };
  E::FaultPlan refuseInit;
  // The refusal is limited to the init message, so opening and the version query still succeed and
  // the failure falls inside the download: its events show a transfer that begins and ends with no
  // progress between.
  refuseInit.rejectRequest.nCount = 1000;
  refuseInit.messageTypes = {Bootloader::Core::kMsgProgrammingInit};
  const std::vector<std::string> downloaded = {"start 1",        "phase open", "phase version",
                                               "phase download", "transfer",   "progress",
                                               "transfer end"};
  // The events shared by the rows that never reach a transfer. The version phase is there because
  // the job sets bVersionFirst.
  const std::vector<std::string> asked = {"start 1", "phase open", "phase version"};
  // Takes the list by value, so each use extends its own copy and `asked` stays as it is for the
  // next row.
  const auto with = [](std::vector<std::string> lines, const char* szPhase) {
    lines.emplace_back(szPhase);
    return lines;
  };
  // Where a run stops shows in its events. A speed that is not offered fails after "phase
  // download" but before "transfer", while a refused init fails after it. The two activate rows
  // differ only in bForce: the same empty slot 0 is stopped by the guard without it and accepted
  // with it.
  const std::vector<Row> rows = {
      {"download",
       Operation::Download,
       1,
       {},
       std::nullopt,
       false,
       Outcome::Ok,
       FailedStep::None,
       "",
       downloaded},
      {"download refused",
       Operation::Download,
       1,
       refuseInit,
       std::nullopt,
       false,
       Outcome::UnitRejected,
       FailedStep::Operation,
       "download into slot 1 failed: ",
       {"start 1", "phase open", "phase version", "phase download", "transfer", "transfer end"}},
      {"speed refused",
       Operation::Download,
       1,
       {},
       14400,
       false,
       Outcome::NotOffered,
       FailedStep::Usage,
       "baud 14400 is not a download speed of the packet protocol: it takes 2400, 4800, 9600, "
       "19200, 38400, 57600, 115200",
       with(asked, "phase download")},
      {"verify of an empty slot",
       Operation::Verify,
       0,
       {},
       std::nullopt,
       false,
       Outcome::UnitMismatch,
       FailedStep::Mismatch,
       "slot 0 differs from the image: length file 300",
       with(asked, "phase verify")},
      {"activate of an empty slot",
       Operation::Activate,
       0,
       {},
       std::nullopt,
       false,
       Outcome::SlotRefused,
       FailedStep::Guard,
       "slot 0 holds no image (force = true to run it anyway)",
       with(asked, "phase activate")},
      {"activate forced",
       Operation::Activate,
       0,
       {},
       std::nullopt,
       true,
       Outcome::Ok,
       FailedStep::None,
       "",
       with(asked, "phase activate")},
      {"erase of a slot the unit lacks",
       Operation::Erase,
       3,
       {},
       std::nullopt,
       false,
       Outcome::SlotRefused,
       FailedStep::Operation,
       "slot 3 was not erased (the unit has slots 0 to 1)",
       with(asked, "phase erase")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szName);
    // The unit is built anew for each row, so slots start without an image from an earlier row;
    // the empty-slot rows and the check of slot 1 at the end rely on this.
    E::PacketUnitConfig config;
    // Two slots, 0 and 1: slot 3 of the erase row is therefore out of range, and its message names
    // "slots 0 to 1".
    config.nSlots = 2;
    config.faults = row.faults;
    E::PacketUnit unit(config);
    UnitOnLink link(unit, ELink::eUdp);
    UnitJob job;
    job.szId = "u";
    job.eOperation = row.eOperation;
    job.device = Kestrix::Communication::DeviceAddress{
        .eKind = Kestrix::Communication::DeviceKind::Udp,
        .szPath = {},
        .remote = {.szHost = "127.0.0.1", .nPort = link.Port()}};
    job.nSlot = row.nSlot;
    job.pImage = pImage;
    job.nBaud = row.nBaud;
    job.bForce = row.bForce;
    job.bVersionFirst = true;
    Recorder events;
    const UnitRun run = UnitRunner(job, events).Run();
    // The link is stopped before the unit's slots are read directly below, so the comparison is
    // made with no traffic on it.
    link.Stop();
    const UnitResult& result = run.result;
    EXPECT_EQ(result.eOutcome, row.eOutcome) << result.szDetail;
    EXPECT_EQ(result.eStep, row.eStep);
    EXPECT_EQ(result.szDetail.substr(0, row.szDetailStart.size()), row.szDetailStart);
    // Holds for the failing rows too, because the version was asked before the operation that
    // failed.
    EXPECT_EQ(result.szBootloaderVersion.empty(), false);
    EXPECT_EQ(result.nSlot, row.nSlot);
    // The job carries the image in every row, so its hash is expected even for erase and activate.
    EXPECT_EQ(result.szImageSha256, pImage->image.Sha256Hex());
    EXPECT_EQ(events.Lines(), row.events);
    // The slot entry the record holds is what the unit holds (its name as the
    // host cleans it); there is none before the unit's table was read.
    EXPECT_EQ(result.slotAfter.has_value(), row.eStep != FailedStep::Usage && row.nSlot < 2);
    // Five of the seven rows get here. The refused speed stops before the table is read, and slot
    // 3 has no entry; skipping it also keeps an index the unit lacks out of SlotRecord.
    if (result.slotAfter) {
      const Bootloader::Core::AppStruct held = unit.SlotRecord(row.nSlot);
      EXPECT_EQ(result.slotAfter->nAppLength, held.nAppLength);
      EXPECT_EQ(result.slotAfter->nAppCRC, held.nAppCRC);
      EXPECT_EQ(result.slotAfter->nAppLengthInverse, held.nAppLengthInverse);
      EXPECT_EQ(result.slotAfter->nActive, held.nActive);
    }
    // Looks at slot 1 whatever slot the row names, which is valid for a two-slot unit. The length
    // is 300 after the successful download alone: a refused download must not leave the image's
    // length there, nor may an operation on another slot.
    const bool bHolds = unit.SlotRecord(1).nAppLength == 300;
    EXPECT_EQ(bHolds, row.eOperation == Operation::Download && result.Ok());
    EXPECT_TRUE(unit.FailedChecks().empty());
  }
}

// A failure is retried as often as the job says, an unfit unit fails at once
// without touching anything, and a cancel before the run starts nothing.
TEST(UnitRunner, RetriesUnfitUnitsAndCancelsBeforeTheStart) {
  // One job serves the three runs below and is changed between them, so their order matters: the
  // second run still has the two retries set for the first.
  UnitJob job;
  job.eOperation = Operation::Erase;
  job.eVariant = Bootload::Variant::Simulation;
  job.dSimSpeed = 0.0;
  // The simulated unit has slot 0 only, so erasing slot 2 fails on each attempt and the retries
  // are used up.
  job.nSlot = 2;
  job.nRetries = 2;
  Recorder retried;
  const UnitResult refused = UnitRunner(job, retried).Run().result;
  EXPECT_EQ(refused.eOutcome, Outcome::SlotRefused);
  EXPECT_EQ(refused.nRetries, 2);
  EXPECT_EQ(refused.szDetail, "slot 2 was not erased (the simulated unit has slot 0 only)");
  // Two retries mean three attempts: 1 + 2 starts, with a retry line between attempts and none
  // after the last. Each attempt opens the device again.
  EXPECT_EQ(retried.Lines(),
            (std::vector<std::string>{"start 1", "phase open", "phase erase", "retry 1", "start 2",
                                      "phase open", "phase erase", "retry 2", "start 3",
                                      "phase open", "phase erase"}));

  // The job still allows two retries, yet none is spent: an unfit job ends after "start 1", with
  // no "phase open", so the device is not opened.
  job.unfit = {Outcome::ImageTooLarge, "'fw.s19' is too large"};
  Recorder unfit;
  const UnitResult tooLarge = UnitRunner(job, unfit).Run().result;
  EXPECT_EQ(tooLarge.eOutcome, Outcome::ImageTooLarge);
  EXPECT_EQ(tooLarge.eStep, FailedStep::Unfit);
  EXPECT_EQ(tooLarge.szDetail, "'fw.s19' is too large");
  EXPECT_EQ(tooLarge.nRetries, 0);
  EXPECT_EQ(unfit.Lines(), std::vector<std::string>{"start 1"});

  // Cleared so that the next result can come from the cancel and not from the unfit mark.
  job.unfit.reset();
  Recorder none;
  // A named runner, unlike the temporaries above, because Cancel and Run must be called on the
  // same object, in this order.
  UnitRunner cancelled(job, none);
  cancelled.Cancel();
  const UnitResult result = cancelled.Run().result;
  EXPECT_EQ(result.eOutcome, Outcome::Cancelled);
  EXPECT_EQ(result.szDetail, "cancelled before it started");
  // Not even "start 1" is reported, which sets a cancelled run apart from an unfit one.
  EXPECT_TRUE(none.Lines().empty());
}

// Every error that stops a run has one reason, exit status and JSON shape,
// whichever display shows it.
TEST(UnitRunner, EachErrorHasOneReasonAndExitStatus) {
  // The error is held as an exception_ptr, the form in which RunOperation hands a caught exception
  // to StopReasonOf. An absent eReason is an error without an outcome of its own.
  struct Row {
    std::exception_ptr error;
    std::optional<Outcome> eReason;
    int nExit;
    std::string szText;
  };
  // The exit status follows the type of the error, not its reason: a UsageError gives 2 with or
  // without an Outcome. "UDPPort: gone" must come out starting with "gone", without the prefix of
  // the port class, and a type with no mapping of its own gives 1 and is marked as unexpected.
  const std::vector<Row> rows = {
      {std::make_exception_ptr(Bootload::UsageError("slot 'x' is not a number")), std::nullopt, 2,
       "slot 'x' is not a number"},
      {std::make_exception_ptr(Bootload::UsageError("--baud 1", Outcome::NotOffered)),
       Outcome::NotOffered, 2, "--baud 1"},
      {std::make_exception_ptr(Bootload::OpenError("cannot open key file", Outcome::AccessDenied)),
       Outcome::AccessDenied, 2, "cannot open key file"},
      {std::make_exception_ptr(Bootload::ImageRefused("not fit", Outcome::ImageTooLarge)),
       Outcome::ImageTooLarge, 4, "not fit"},
      {std::make_exception_ptr(Kestrix::Communication::DeviceError("UDPPort: gone", EIO)),
       Outcome::DeviceError, 3, "gone"},
      {std::make_exception_ptr(Bootloader::ImageFileError("/x.s19", ENOENT)), Outcome::ImageInvalid,
       4, ""},
      {std::make_exception_ptr(std::runtime_error("odd")), std::nullopt, 1,
       "unexpected error: odd"},
  };
  for (const Row& row : rows) {
    const Bootload::StopReason stop = Bootload::StopReasonOf(row.error);
    SCOPED_TRACE(stop.szText);
    EXPECT_EQ(stop.eReason, row.eReason);
    EXPECT_EQ(Bootload::ExitStatusOf(stop), row.nExit);
    EXPECT_EQ(stop.szText.substr(0, row.szText.size()), row.szText);
  }
  // Without a reason the member is still present, as a bare JSON null and not the string "null".
  EXPECT_EQ(Bootload::ErrorMembers(std::nullopt, "e").Text(), "{\"reason\":null,\"error\":\"e\"}");
  EXPECT_EQ(Bootload::ErrorMembers(Outcome::Cancelled, "interrupted").Text(),
            "{\"reason\":\"cancelled\",\"error\":\"interrupted\"}");
}

// One parse of the whole command line: fleet and ports are commands of it,
// bootload's own options before them are refused (but --json, which they have
// too), and each command's usage errors keep their own usage line and JSON.
TEST(BootloadCommandLine, FleetAndPortsAreCommandsOfTheOneParser) {
  const TempFile manifest(
      "[[unit]]\nid = \"a\"\ndevice = \"udp:127.0.0.1:9\"\n"
      "operation = \"frobnicate\"\n",
      "m.toml");
  struct Row {
    std::vector<std::string> args;
    int nExit;
    std::string szErr;
    std::string szOut;
  };
  // --quiet before fleet parses, but is refused before the manifest is read, so the error names
  // the option and not the bad operation. --json in the same place is passed on to fleet, which
  // then reports the manifest error as JSON. A usage error of fleet or ports shows that command's
  // usage line, not bootload's.
  const std::vector<Row> rows = {
      {{"--quiet", "fleet", manifest.Path()},
       2,
       "bootload: error: --quiet is not an option of bootload fleet\nusage: bootload fleet",
       ""},
      {{"--json", "fleet", manifest.Path()},
       2,
       "operation must be download",
       "{\"event\":\"error\",\"reason\":null,\"error\":\"" + manifest.Path() + ":4:13: operation"},
      {{"fleet", "--json", "--jobs", "0", manifest.Path()},
       2,
       "usage: bootload fleet",
       "{\"event\":\"error\",\"reason\":null,\"error\":\"--jobs"},
      {{"fleet", "--help"}, 0, "", "Usage: bootload fleet [OPTIONS] MANIFEST"},
      {{"ports", "--bogus"}, 2, "usage: bootload ports [--json]", ""},
      {{"--sim", "ports"}, 2, "--sim is not an option of bootload ports", ""},
  };
  for (const Row& row : rows) {
    std::string szArgs;
    for (const auto& a : row.args) szArgs += a + " ";
    SCOPED_TRACE(szArgs);
    // New streams for each row, since the checks search for a substring and text left from an
    // earlier row could satisfy them. Keeping out and err apart also shows that the JSON goes to
    // standard output and the usage line to standard error.
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    EXPECT_EQ(Bootload::RunBootload(row.args, Bootload::StreamIo(out, err, in)), row.nExit);
    EXPECT_NE(err.str().find(row.szErr), std::string::npos) << err.str();
    EXPECT_NE(out.str().find(row.szOut), std::string::npos) << out.str();
  }
}
