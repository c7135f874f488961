// Many stations, one PostgreSQL database, against a real server that the test
// starts: four fleet processes (shards of one manifest) at once, every attempt
// there exactly once; a server that goes away mid-run, the attempts kept in
// the spool beside the manifest and sent by the next run, exactly once; the
// password seen nowhere (output, errors, records, the process list); and the
// query and summary of the fixture history as SQLite answers them.
#include "HistoryFixture.h"
#include "PostgresServer.h"
#include "support/SRecordBuilder.h"
#include "tools/ToolRunner.h"

#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace S = Bootload::Station;
using BootloaderTest::TempFile;
using BootloadTest::RunTool;
using BootloadTest::ToolResult;
using BootloadTest::ToolRun;
using StationTest::PostgresServer;
using StationTest::UnitPrograms;

constexpr const char* kPassword = "Pw-7c1d9e5fa3b24-kept-out";

class StationPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(STATION_POSTGRESQL)
    GTEST_SKIP() << "this bootload was built without PostgreSQL";
#endif
    if (StationTest::PostgresBin().empty()) {
      GTEST_SKIP() << "PostgreSQL is not installed (scripts/install-deps.sh installs it)";
    }
    m_server = std::make_unique<PostgresServer>(kPassword);
    ASSERT_TRUE(m_server->Running()) << m_server->Log();
    std::ofstream(m_folder.Folder() / "pw") << kPassword << "\n";
    m_passwordFile = (m_folder.Folder() / "pw").string();
    std::ofstream(m_folder.Folder() / "line.s19")
        << BootloaderTest::SRecordFile(BootloaderTest::MakeImage(3000, "Line 4.0"));
  }

  [[nodiscard]] S::StoreOptions Options() const { return {.szPasswordFile = m_passwordFile}; }
  [[nodiscard]] std::string Manifest(const std::string& szName, const std::string& szUnits) const {
    const fs::path path = m_folder.Folder() / szName;
    std::ofstream(path) << "[defaults]\nslot = 1\nimage = \"line.s19\"\n" << szUnits;
    return path.string();
  }
  // A run of the tool with the database and its password file; the password
  // is in none of its output, nor in its command line while it runs.
  ToolResult Run(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--results", m_server->Url(), "--results-password-file", m_passwordFile});
    ToolRun run(args);
    run.onStart = [](pid_t pid) {
      const std::string szLine = StationTest::Slurp("/proc/" + std::to_string(pid) + "/cmdline");
      EXPECT_EQ(szLine.find(kPassword), std::string::npos);
    };
    ToolResult r = RunTool(run);
    EXPECT_EQ(r.szOut.find(kPassword), std::string::npos) << r.szOut;
    EXPECT_EQ(r.szErr.find(kPassword), std::string::npos) << r.szErr;
    return r;
  }
  void ExpectNoPasswordIn(const std::vector<S::AttemptRecord>& records) {
    for (const auto& r : records) EXPECT_EQ(S::RecordJson(r).find(kPassword), std::string::npos);
  }

  TempFile m_folder{"", "placeholder"};
  std::string m_passwordFile;
  std::unique_ptr<PostgresServer> m_server;
};

TEST_F(StationPostgres, FourShardsAtOnceLeaveEveryAttemptExactlyOnce) {
  UnitPrograms units(16);
  const std::string szManifest =
      Manifest("line.toml", StationTest::UnitEntries(units.Devices(), "u"));
  std::vector<ToolResult> runs(4);
  {
    std::vector<std::jthread> shards;
    for (int k = 0; k < 4; ++k) {
      shards.emplace_back([&, k] {
        runs[static_cast<std::size_t>(k)] =
            Run({"fleet", szManifest, "--json", "--shard", std::to_string(k + 1) + "/4",
                 "--station", "station-" + std::to_string(k + 1)});
      });
    }
  }
  for (const ToolResult& r : runs) EXPECT_EQ(r.nExit, 0) << r.szErr;
  const auto records = StationTest::AllRecords(m_server->Url(), Options());
  ASSERT_EQ(records.size(), 16U);
  StationTest::ExpectDistinctIds(records);
  std::map<std::string, std::string> stationOf;
  for (const auto& r : records) {
    EXPECT_TRUE(stationOf.emplace(r.szUnit, r.szStation).second) << r.szUnit;
    EXPECT_TRUE(r.Ok()) << r.szUnit << ": " << r.szDetail;
    EXPECT_EQ(r.slotAfter ? r.slotAfter->nLength : 0, 3000);
  }
  std::map<std::string, int> perStation;
  for (const auto& [szUnit, szStation] : stationOf) ++perStation[szStation];
  EXPECT_EQ(perStation.size(), 4U);
  ExpectNoPasswordIn(records);
  // The server's log holds no password either.
  EXPECT_EQ(m_server->Log().find(kPassword), std::string::npos);
  const ToolResult summary = RunTool({"results", m_server->Url(), "--results-password-file",
                                      m_passwordFile, "--summary", "--json"});
  EXPECT_EQ(summary.nExit, 0) << summary.szErr;
  EXPECT_NE(summary.szOut.find("\"attempts\":16,\"failed_attempts\":0,\"first_units\":16,"
                               "\"first_pass\":16,\"first_pass_yield\":1.0000"),
            std::string::npos)
      << summary.szOut;
}

// The server stops (a fast shutdown) once the first attempts have landed:
// the run goes on, keeps the rest in the spool beside the manifest and says
// so; the next run, with the server back, sends them first; every attempt of
// both runs is there once and the spool is empty.
TEST_F(StationPostgres, AServerThatGoesAwayLeavesTheSpoolThatTheNextRunSends) {
  UnitPrograms units(8);
  const std::string szManifest =
      Manifest("spool.toml", StationTest::UnitEntries(units.Devices(), "u", "info"));
  const std::string szSpool = (m_folder.Folder() / "spool.results-spool.db").string();
  ToolResult first;
  {
    std::jthread fleet([&] { first = Run({"fleet", szManifest, "--json", "--jobs", "1"}); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      try {
        if (!StationTest::AllRecords(m_server->Url(), Options()).empty()) break;
      } catch (const S::StoreError&) {
        // The schema is not there before the first run has made it.
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_server->Stop();
  }
  EXPECT_EQ(first.nExit, 0) << first.szErr;
  EXPECT_NE(
      first.szErr.find("the records are kept in '" + szSpool + "', and the next run sends them"),
      std::string::npos)
      << first.szErr;
  ASSERT_TRUE(fs::exists(szSpool));
  const std::size_t nSpooled = StationTest::AllRecords(szSpool).size();
  EXPECT_GE(nSpooled, 1U);
  EXPECT_LE(nSpooled, 7U);
  EXPECT_NE(
      first.szErr.find(std::to_string(nSpooled) + (nSpooled == 1 ? " record is" : " records are") +
                       " kept in '" + szSpool + "'"),
      std::string::npos)
      << first.szErr;

  ASSERT_TRUE(m_server->Start()) << m_server->Log();
  const ToolResult second = Run({"fleet", szManifest, "--json"});
  EXPECT_EQ(second.nExit, 0) << second.szErr;
  EXPECT_NE(second.szErr.find("sent " + std::to_string(nSpooled)), std::string::npos)
      << second.szErr;
  const auto records = StationTest::AllRecords(m_server->Url(), Options());
  EXPECT_EQ(records.size(), 16U);
  StationTest::ExpectDistinctIds(records);
  std::map<std::string, int> perUnit;
  for (const auto& r : records) ++perUnit[r.szUnit];
  for (const auto& [szUnit, nCount] : perUnit) EXPECT_EQ(nCount, 2) << szUnit;
  EXPECT_TRUE(StationTest::AllRecords(szSpool).empty());
  ExpectNoPasswordIn(records);
}

// A password never goes on the command line: one in the URL, as its user
// part or a parameter, is refused before anything is opened and not
// echoed; a wrong one in the file is the server's refusal, without it.
TEST_F(StationPostgres, APasswordOnTheCommandLineIsRefusedAndNeverShown) {
  const std::string szHost = m_server->Url().substr(std::string("postgresql://bootload@").size());
  const std::string szWrong = (m_folder.Folder() / "wrong").string();
  std::ofstream(szWrong) << "Not-" << kPassword << "\n";
  struct Case {
    std::vector<std::string> args;
    int nExit;
    std::string szError;
  };
  const std::vector<Case> cases = {
      {{"--sim", "--sim-instant", "--results",
        std::string("postgresql://bootload:") + kPassword + "@" + szHost, "info"},
       2,
       "the database URL holds a password"},
      {{"--sim", "--sim-instant", "--results",
        "postgres://bootload@" + szHost + "?sslmode=disable&pass%77ord=" + kPassword, "info"},
       2,
       "the database URL holds a password"},
      {{"results", std::string("postgresql://bootload:") + kPassword + "@" + szHost},
       2,
       "the database URL holds a password"},
      {{"--sim", "--sim-instant", "--results", m_server->Url(), "--results-password-file", szWrong,
        "info"},
       2,
       "password authentication failed"},
  };
  for (const Case& c : cases) {
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.nExit, c.nExit) << r.szErr;
    EXPECT_NE(r.szErr.find(c.szError), std::string::npos) << r.szErr;
    EXPECT_EQ(r.szErr.find(kPassword), std::string::npos) << r.szErr;
    EXPECT_EQ(r.szOut.find("host:"), std::string::npos) << r.szOut;
  }
  EXPECT_EQ(m_server->Log().find(kPassword), std::string::npos);
}

TEST_F(StationPostgres, TheQueryAndTheSummaryAnswerTheFixtureHistoryAsSqliteDoes) {
  const std::string szDb = (m_folder.Folder() / "history.db").string();
  StationTest::MakeHistory(szDb);
  const auto pServer = S::OpenResultsStore(m_server->Url(), Options());
  for (const auto& record : StationTest::AllRecords(szDb)) pServer->Write(record);
  StationTest::ExpectHistoryAnswers(*pServer);
}

}  // namespace
