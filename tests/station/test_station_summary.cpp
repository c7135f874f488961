// The query and the summary over the fixture history in SQLite (the
// PostgreSQL test asks the same of a server), and the reading of --since and
// --until.
#include "HistoryFixture.h"
#include "support/SRecordBuilder.h"

#include "station/ResultsCommand.h"

namespace {

namespace S = Bootload::Station;

TEST(StationSummary, TheQueryAndTheSummaryAnswerTheFixtureHistory) {
  const BootloaderTest::TempFile folder("", "placeholder");
  const std::string szDb = (folder.Folder() / "history.db").string();
  // The history has to be in the file before the store is opened on it below.
  StationTest::MakeHistory(szDb);
  // The pointer returned is a temporary that lives to the end of this statement, so the store
  // outlasts the checks.
  StationTest::ExpectHistoryAnswers(*S::OpenResultsStore(szDb, {}));
}

TEST(StationSummary, TimesReadAsDatesUtcOrAges) {
  // A fixed now, 2024-05-01 08:00 UTC, keeps ages exact: 90m gives 06:30 that day.
  constexpr std::int64_t kNow = StationTest::kHistoryStartMS;
  struct Case {
    const char* szText;
    std::optional<std::int64_t> nMS;
  };
  // A date alone means its midnight, 8 hours before kNow. 99999999999d is about 8.64e18 ms, which
  // still fits 64 bits, so an overflow check alone would not refuse it.
  const Case cases[] = {
      {"2024-05-01", kNow - 8 * StationTest::kHourMS},
      {"2024-05-01T08:00", kNow},
      {"2024-05-01 08:00:30Z", kNow + 30000},
      {"2024-05-01t09:15:00", kNow + StationTest::kHourMS + 15 * 60000},
      {"90m", kNow - 90 * 60000},
      {"12h", kNow - 12 * StationTest::kHourMS},
      {"7d", kNow - 7 * 24 * StationTest::kHourMS},
      {"2024-02-30", std::nullopt},
      {"2024-05-01T24:00", std::nullopt},
      {"2024-05-01T08", std::nullopt},
      {"2024-05-01T08:00:00.5", std::nullopt},
      {"5w", std::nullopt},
      {"-3h", std::nullopt},
      {"99999999999d", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(S::ParseTimeArg(c.szText, kNow), c.nMS) << c.szText;
  EXPECT_EQ(S::TimeText(kNow + 30250), "2024-05-01T08:00:30.250Z");
}

}  // namespace
