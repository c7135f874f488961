// The small station history of fixture/history.sql, and what the query and the
// summary must answer of it, on whichever database holds it.
#pragma once

#include "StationRig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace StationTest {

inline constexpr std::int64_t kHistoryStartMS = 1714550400000;  // 2024-05-01T08:00Z
inline constexpr std::int64_t kHourMS = 3600000;

// The history in a new SQLite file at szPath.
inline void MakeHistory(const std::string& szPath) {
  (void)Bootload::Station::OpenResultsStore(szPath, {}, true);
  const auto pLink = Bootload::Station::OpenSqliteLink(szPath, false);
  RunSqlFile(*pLink, Slurp(std::filesystem::path(STATION_FIXTURE_DIR) / "history.sql"));
}

inline std::string Ids(const std::vector<Bootload::Station::AttemptRecord>& records) {
  std::string sz;
  for (const auto& r : records) sz += (sz.empty() ? "" : " ") + r.szAttemptId;
  return sz;
}

inline std::string Rows(const std::vector<Bootload::Station::HourSummary>& rows) {
  std::string sz;
  for (const auto& row : rows) sz += Bootload::Station::SummaryJson(row) + "\n";
  return sz;
}

// A unit's first attempt for an image is its earliest in the whole database:
// a later run (u3 in the second hour) or a retry (u2) is never a first one,
// whatever the filter; a cancelled first attempt is no pass; another build
// of the same file name is another image; an operation without an image is in
// no row; the reasons are the failed attempts', most first, at most three.
inline void ExpectHistoryAnswers(Bootload::Station::ResultsStore& store) {
  namespace S = Bootload::Station;
  const std::string szHour0 =
      "{\"image\":\"fw-2.0.s19\",\"image_sha256\":\"aa\",\"hour\":"
      "\"2024-05-01T08:00:00.000Z\",";
  const std::string szHour1 =
      "{\"image\":\"fw-2.0.s19\",\"image_sha256\":\"aa\",\"hour\":"
      "\"2024-05-01T09:00:00.000Z\",";
  const std::string szOtherBuild =
      "{\"image\":\"fw-2.0.s19\",\"image_sha256\":\"bb\",\"hour\":"
      "\"2024-05-01T09:00:00.000Z\",";
  EXPECT_EQ(Rows(store.Summary({})),
            szHour0 +
                "\"attempts\":4,\"failed_attempts\":2,\"first_units\":3,\"first_pass\":1,"
                "\"first_pass_yield\":0.3333,\"top_reasons\":[{\"reason\":\"no-answer\","
                "\"attempts\":1},{\"reason\":\"unit-rejected\",\"attempts\":1}]}\n" +
                szHour1 +
                "\"attempts\":6,\"failed_attempts\":5,\"first_units\":3,\"first_pass\":0,"
                "\"first_pass_yield\":0.0000,\"top_reasons\":[{\"reason\":\"no-answer\","
                "\"attempts\":2},{\"reason\":\"cancelled\",\"attempts\":1},{\"reason\":"
                "\"device-error\",\"attempts\":1}]}\n" +
                szOtherBuild +
                "\"attempts\":1,\"failed_attempts\":0,\"first_units\":1,\"first_pass\":1,"
                "\"first_pass_yield\":1.0000,\"top_reasons\":[]}\n");
  // The second hour alone: u3 had its first attempt in the first.
  S::RecordFilter since;
  since.nSinceMS = kHistoryStartMS + kHourMS;
  since.szImage = "aa";
  const auto rows = store.Summary(since);
  ASSERT_EQ(rows.size(), 1U) << Rows(rows);
  EXPECT_EQ(rows[0].nAttempts, 6);
  EXPECT_EQ(rows[0].nFirstUnits, 3);
  // One station: its attempts, and the first attempts that were its own.
  S::RecordFilter station;
  station.szStation = "st2";
  EXPECT_EQ(Rows(store.Summary(station)),
            szHour0 +
                "\"attempts\":1,\"failed_attempts\":1,\"first_units\":1,\"first_pass\":0,"
                "\"first_pass_yield\":0.0000,\"top_reasons\":[{\"reason\":\"unit-rejected\","
                "\"attempts\":1}]}\n" +
                szHour1 +
                "\"attempts\":2,\"failed_attempts\":1,\"first_units\":1,\"first_pass\":0,"
                "\"first_pass_yield\":0.0000,\"top_reasons\":[{\"reason\":\"cancelled\","
                "\"attempts\":1}]}\n");

  struct Case {
    const char* szWhat;
    S::RecordFilter filter;
    std::string szIds;
  };
  const auto with = [](auto set) {
    S::RecordFilter filter;
    set(filter);
    return filter;
  };
  const std::vector<Case> cases = {
      {"all, oldest first", {}, "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12"},
      {"failed", with([](S::RecordFilter& f) { f.bFailed = true; }), "a2 a4 a6 a8 a9 a10 a11"},
      {"an image by its digest", with([](S::RecordFilter& f) { f.szImage = "bb"; }), "a7"},
      {"a unit", with([](S::RecordFilter& f) { f.szUnit = "u5"; }), "a8 a9 a10"},
      {"the newest two", with([](S::RecordFilter& f) { f.nLimit = 2; }), "a11 a12"},
      {"before the second hour",
       with([](S::RecordFilter& f) { f.nUntilMS = kHistoryStartMS + kHourMS; }), "a1 a2 a3 a4"},
      {"a station's failures", with([](S::RecordFilter& f) {
         f.szStation = "st1";
         f.bFailed = true;
         f.nSinceMS = kHistoryStartMS + kHourMS;
       }),
       "a8 a9 a10 a11"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(store.Query(c.filter)), c.szIds) << c.szWhat;
}

}  // namespace StationTest
