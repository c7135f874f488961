// A station's records in an SQLite file, with the bootload program against
// bootload-unit programs: every attempt of a 16-unit fleet with two failing
// units, agreeing with what the units hold; a kill -9 mid-run; two processes
// writing at once; a file of the older schema brought forward and one of a
// newer schema refused; and bootload results over them.
#include "StationRig.h"
#include "support/SRecordBuilder.h"
#include "tools/ToolRunner.h"

#include <signal.h>

#include <bootloader/core/Sha256.h>

#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace S = Bootload::Station;
using BootloaderTest::TempFile;
using BootloadTest::Count;
using BootloadTest::RunTool;
using BootloadTest::ToolResult;
using BootloadTest::ToolRun;
using StationTest::UnitPrograms;

constexpr std::size_t kImageBytes = 3000;

// A folder with the image line.s19, for manifests that name it.
struct Line {
  Line()
      : image(BootloaderTest::SRecordFile(BootloaderTest::MakeImage(kImageBytes, "Line 3.1")),
              "line.s19"),
        folder(fs::path(image.Path()).parent_path()) {}
  [[nodiscard]] std::string Manifest(const std::string& szName, const std::string& szUnits) const {
    const fs::path path = folder / szName;
    std::ofstream(path) << "[defaults]\nslot = 1\nimage = \"line.s19\"\n" << szUnits;
    return path.string();
  }
  TempFile image;
  fs::path folder;
};

// Sixteen units, two of which refuse every data packet, with one retry each:
// 18 attempts, each with its station, operator, unit, image and digest,
// bootloader version and the slot's entry after, the failing ones twice with
// the retry counted and only the second final; what the records say of a
// slot is what the unit holds; the summary counts 16 first units, 14 passing.
TEST(StationSqlite, EveryAttemptOfASixteenUnitFleetIsRecordedAsTheUnitsHoldIt) {
  const Line line;
  const fs::path rejectingState = line.folder / "rejecting.json";
  UnitPrograms good(14);
  UnitPrograms rejecting(2, {"--reject", "100%", "--faults-on", "data"}, rejectingState.string());
  const std::string szManifest =
      line.Manifest("line.toml", StationTest::UnitEntries(good.Devices(), "good-") +
                                     StationTest::UnitEntries(rejecting.Devices(), "bad-"));
  const std::string szDb = (line.folder / "station.db").string();

  const ToolResult run = RunTool({"fleet", szManifest, "--json", "--retries", "1", "--results",
                                  szDb, "--station", "line-3", "--operator", "ann"});

  EXPECT_EQ(run.nExit, 1) << run.szErr;
  const auto records = StationTest::AllRecords(szDb);
  ASSERT_EQ(records.size(), 18U);
  StationTest::ExpectDistinctIds(records);
  const std::string szSha = Bootloader::Core::ToHex(Bootloader::Core::Sha256::Of(
      {reinterpret_cast<const std::uint8_t*>(StationTest::Slurp(line.image.Path()).data()),
       StationTest::Slurp(line.image.Path()).size()}));
  std::map<std::string, std::vector<S::AttemptRecord>> byUnit;
  for (const auto& r : records) byUnit[r.szUnit].push_back(r);
  ASSERT_EQ(byUnit.size(), 16U);
  for (const auto& [szUnit, attempts] : byUnit) {
    SCOPED_TRACE(szUnit);
    const bool bBad = szUnit.starts_with("bad-");
    ASSERT_EQ(attempts.size(), bBad ? 2U : 1U);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      const S::AttemptRecord& r = attempts[i];
      EXPECT_EQ(r.szStation, "line-3");
      EXPECT_EQ(r.szOperator, "ann");
      EXPECT_EQ(r.szOperation, "download");
      EXPECT_EQ(r.szImage, "line.s19");
      EXPECT_EQ(r.szImageSha256, szSha);
      EXPECT_EQ(r.nSlot, 1);
      EXPECT_EQ(r.szBootloaderVersion, "Bootloader firmware version 1-0-0-0");
      EXPECT_EQ(r.szToolVersion, BOOTLOAD_PROJECT_VERSION);
      EXPECT_EQ(r.szRunId, attempts[0].szRunId);
      EXPECT_EQ(r.nRetries, static_cast<std::int32_t>(i));
      EXPECT_EQ(r.bFinal, i + 1 == attempts.size());
      EXPECT_GT(r.dDurationS, 0.0);
      EXPECT_EQ(r.szResult, bBad ? "failed" : "ok");
      EXPECT_EQ(r.szReason, bBad ? "unit-rejected" : "ok");
      EXPECT_EQ(r.szDetail.empty(), !bBad);
      if (i > 0) {
        EXPECT_GE(r.nStartMS, attempts[i - 1].nStartMS);
      }
      // The entry the unit keeps after the download: the image's length for
      // an ok unit, none (erased or empty) for one that refused the data.
      ASSERT_TRUE(r.slotAfter.has_value());
      if (!bBad) {
        EXPECT_EQ(r.slotAfter->nLength, static_cast<std::int64_t>(kImageBytes));
      } else {
        EXPECT_NE(r.slotAfter->nLength, static_cast<std::int64_t>(kImageBytes));
      }
    }
  }
  rejecting.Stop();
  for (int i = 0; i < 2; ++i) {
    const std::string szState =
        StationTest::Slurp(line.folder / ("rejecting." + std::to_string(i) + ".json"));
    EXPECT_EQ(szState.find("\"nAppLength\": " + std::to_string(kImageBytes)), std::string::npos)
        << szState;
  }

  const ToolResult summary = RunTool({"results", szDb, "--summary", "--json"});
  EXPECT_EQ(summary.nExit, 0) << summary.szErr;
  EXPECT_EQ(Count(summary.szOut, "\n"), 1U) << summary.szOut;
  EXPECT_NE(summary.szOut.find("\"attempts\":18,\"failed_attempts\":4,\"first_units\":16,"
                               "\"first_pass\":14,\"first_pass_yield\":0.8750,"
                               "\"top_reasons\":[{\"reason\":\"unit-rejected\",\"attempts\":4}]"),
            std::string::npos)
      << summary.szOut;
  const ToolResult failed = RunTool({"results", szDb, "--failed", "--csv"});
  EXPECT_EQ(failed.nExit, 0) << failed.szErr;
  EXPECT_EQ(Count(failed.szOut, "\r\n"), 5U) << failed.szOut;
  EXPECT_EQ(Count(failed.szOut, ",bad-"), 4U) << failed.szOut;
}

// A kill -9 while the fourth unit waits for its answer: the three attempts
// that had ended are in the file, which opens clean.
TEST(StationSqlite, AKillLeavesEveryEndedAttemptInADatabaseThatOpensClean) {
  const Line line;
  UnitPrograms quick(3);
  UnitPrograms silent(1, {"--drop-answers", "100%"});
  const std::string szManifest =
      line.Manifest("kill.toml", StationTest::UnitEntries(quick.Devices(), "u", "info") +
                                     StationTest::UnitEntries(silent.Devices(), "silent", "info"));
  const std::string szDb = (line.folder / "kill.db").string();
  ToolRun run({"fleet", szManifest, "--jobs", "1", "--json", "--results", szDb});
  bool bKilled = false;
  run.onOut = [&](pid_t pid, const std::string& szOut) {
    if (!bKilled && Count(szOut, "{\"event\":\"end\"") == 3) {
      bKilled = true;
      ::kill(pid, SIGKILL);
    }
  };
  const ToolResult r = RunTool(run);
  ASSERT_TRUE(bKilled) << r.szOut;
  EXPECT_EQ(r.nExit, 128 + SIGKILL);

  const auto pLink = S::OpenSqliteLink(szDb, false);
  const auto check = pLink->Run("PRAGMA integrity_check");
  ASSERT_EQ(check.size(), 1U);
  EXPECT_EQ(check[0][0], "ok");
  const auto records = StationTest::AllRecords(szDb);
  ASSERT_EQ(records.size(), 3U);
  for (const auto& record : records) {
    EXPECT_TRUE(record.szUnit == "u0" || record.szUnit == "u1" || record.szUnit == "u2");
    EXPECT_TRUE(record.Ok());
  }
}

// Two fleet processes on one machine write to one file at once: every
// attempt of both is there, once.
TEST(StationSqlite, TwoProcessesWriteToOneFileAtOnce) {
  const Line line;
  UnitPrograms first(8);
  UnitPrograms second(8);
  const std::string szDb = (line.folder / "shared.db").string();
  const std::string szA =
      line.Manifest("a.toml", StationTest::UnitEntries(first.Devices(), "a", "info"));
  const std::string szB =
      line.Manifest("b.toml", StationTest::UnitEntries(second.Devices(), "b", "info"));
  ToolResult a;
  ToolResult b;
  {
    std::jthread runA([&] { a = RunTool({"fleet", szA, "--json", "--results", szDb}); });
    std::jthread runB([&] { b = RunTool({"fleet", szB, "--json", "--results", szDb}); });
  }
  EXPECT_EQ(a.nExit, 0) << a.szErr;
  EXPECT_EQ(b.nExit, 0) << b.szErr;
  const auto records = StationTest::AllRecords(szDb);
  EXPECT_EQ(records.size(), 16U);
  StationTest::ExpectDistinctIds(records);
  std::set<std::string> units;
  for (const auto& record : records) units.insert(record.szUnit);
  EXPECT_EQ(units.size(), 16U);
}

// A file of schema 1 is brought forward when a run records into it: its rows
// stay (each was a unit's run, so its last attempt), and the new one lands.
// One of a schema newer than the tool's is refused before the unit is
// touched, for writing and for reading, and left as it was.
TEST(StationSqlite, AnOlderSchemaIsBroughtForwardAndANewerOneRefused) {
  const Line line;
  const std::string szOld = (line.folder / "old.db").string();
  {
    const auto pLink = S::OpenSqliteLink(szOld, true);
    StationTest::RunSqlFile(*pLink,
                            StationTest::Slurp(fs::path(STATION_FIXTURE_DIR) / "schema-v1.sql"));
  }
  const ToolResult upgraded =
      RunTool({"--sim", "--sim-instant", "--results", szOld, "--unit-id", "bench", "info"});
  EXPECT_EQ(upgraded.nExit, 0) << upgraded.szErr;
  const auto records = StationTest::AllRecords(szOld);
  ASSERT_EQ(records.size(), 3U);
  EXPECT_EQ(records[0].szAttemptId, "old-1");
  EXPECT_EQ(records[0].szRunId, "old-1");
  EXPECT_TRUE(records[0].bFinal);
  EXPECT_EQ(records[1].szReason, "no-answer");
  EXPECT_EQ(records[1].nRetries, 2);
  EXPECT_EQ(records[2].szUnit, "bench");
  EXPECT_EQ(records[2].szDevice, "the simulated unit");
  const auto version = S::OpenSqliteLink(szOld, false)->Run("SELECT version FROM bootload_schema");
  EXPECT_EQ(version.at(0).at(0), std::to_string(S::kSchemaVersion));

  const std::string szNew = (line.folder / "new.db").string();
  {
    const auto pLink = S::OpenSqliteLink(szNew, true);
    pLink->Run("CREATE TABLE bootload_schema (version INTEGER NOT NULL)");
    pLink->Run("INSERT INTO bootload_schema (version) VALUES (99)");
  }
  const std::string szBefore = StationTest::Slurp(szNew);
  const std::string szWhy = "has records of schema 99, newer than this bootload's " +
                            std::to_string(S::kSchemaVersion) + ": use a newer bootload";
  const ToolResult write = RunTool({"--sim", "--sim-instant", "--results", szNew, "info"});
  EXPECT_EQ(write.nExit, 2);
  EXPECT_NE(write.szErr.find(szWhy), std::string::npos) << write.szErr;
  EXPECT_EQ(write.szOut.find("host:"), std::string::npos) << write.szOut;
  const ToolResult read = RunTool({"results", szNew});
  EXPECT_EQ(read.nExit, 1);
  EXPECT_NE(read.szErr.find(szWhy), std::string::npos) << read.szErr;
  EXPECT_EQ(StationTest::Slurp(szNew), szBefore);
}

// What bootload results refuses (exit 2, the usage line), and what it answers
// of a database it cannot read (exit 1).
TEST(StationSqlite, ResultsRefusesBadFiltersAndSaysWhyADatabaseDoesNotRead) {
  const Line line;
  const std::string szDb = (line.folder / "q.db").string();
  ASSERT_EQ(RunTool({"--sim", "--sim-instant", "--results", szDb, "info"}).nExit, 0);
  const std::string szNotDb = (line.folder / "notes.db").string();
  std::ofstream(szNotDb) << "not a database, though its name says so\n";
  struct Case {
    std::vector<std::string> args;
    int nExit;
    std::string szError;
  };
  const std::vector<Case> cases = {
      {{"results", szDb, "--since", "yesterday"}, 2, "--since 'yesterday' is no time"},
      {{"results", szDb, "--until", "2024-13-01"}, 2, "--until '2024-13-01' is no time"},
      {{"results", szDb, "--since", "2024-05-02", "--until", "2024-05-01T23:59"},
       2,
       "is not after --since"},
      {{"results", szDb, "--csv", "--json"}, 2, "give --csv or --json, not both"},
      {{"results", szDb, "--summary", "--failed"}, 2, "--summary counts every attempt"},
      {{"results", szDb, "--limit", "0"}, 2, "--limit"},
      {{"results", (line.folder / "r.csv").string()}, 2, "results reads an SQLite file"},
      {{"results", (line.folder / "none.db").string()}, 1, "there is no such file"},
      {{"results", szNotDb}, 1, "file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.nExit, c.nExit) << r.szErr;
    EXPECT_NE(r.szErr.find(c.szError), std::string::npos) << r.szErr;
    EXPECT_EQ(r.szErr.find("usage: bootload results") != std::string::npos, c.nExit == 2)
        << r.szErr;
  }
  const ToolResult ok = RunTool({"results", szDb, "--since", "1h"});
  EXPECT_EQ(ok.nExit, 0) << ok.szErr;
  EXPECT_NE(ok.szOut.find("1 attempt\n"), std::string::npos) << ok.szOut;
}

}  // namespace
