/*
 * Tells which kind of database a target names, turns the times an operator types into Unix
 * milliseconds and back into text, and renders attempts and hourly summaries as CSV fields and
 * JSON objects. The functions share no state, and the current time comes in as an argument instead
 * of being read here. Both JSON builders pass their times through TimeText, so a moment is written
 * the same way in a record and in a summary row. Text that is no time comes back as an empty
 * optional, which leaves the error message to the caller.
 */
#include "station/Records.h"

#include "Json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>

namespace Bootload::Station {

namespace {

bool EndsWithNoCase(std::string_view sz, std::string_view szEnd) {
  // Has to come first: with a shorter text the iterator below would point before its beginning.
  if (sz.size() < szEnd.size()) return false;
  return std::equal(szEnd.begin(), szEnd.end(),
                    sz.end() - static_cast<std::ptrdiff_t>(szEnd.size()), [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// Exactly nDigits decimal digits at szText[nAt]; none otherwise.
std::optional<int> Digits(std::string_view szText, std::size_t nAt, std::size_t nDigits) {
  // A field that would run past the end gives none, so callers may ask for any position without
  // checking the length themselves.
  if (nAt + nDigits > szText.size()) return std::nullopt;
  int nValue = 0;
  for (std::size_t i = nAt; i < nAt + nDigits; ++i) {
    if (std::isdigit(static_cast<unsigned char>(szText[i])) == 0) return std::nullopt;
    nValue = nValue * 10 + (szText[i] - '0');
  }
  return nValue;
}

// "90m", "12h", "7d": that long before nNowMS.
std::optional<std::int64_t> ParseAge(std::string_view szText, std::int64_t nNowMS) {
  // The shortest age is one digit and its unit; this also keeps back() off an empty text.
  if (szText.size() < 2) return std::nullopt;
  std::int64_t nUnitMS = 0;
  switch (szText.back()) {
    case 'm':
      nUnitMS = 60'000;
      break;
    case 'h':
      nUnitMS = 3'600'000;
      break;
    case 'd':
      nUnitMS = 86'400'000;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t nCount = 0;
  const char* pEnd = szText.data() + szText.size() - 1;
  // Reads everything before the unit letter. ptr has to reach pEnd, so "1.5h" is refused instead
  // of being read as 1.
  const auto [ptr, ec] = std::from_chars(szText.data(), pEnd, nCount);
  // A hundred years at most: no overflow, and no age that means nothing.
  if (ec != std::errc() || ptr != pEnd || nCount < 0 || nCount * nUnitMS / 86'400'000 > 36'600) {
    return std::nullopt;
  }
  // With "90m" this is nNowMS - 90 * 60,000, or 5,400,000 ms before now.
  return nNowMS - nCount * nUnitMS;
}

}  // namespace

bool IsPostgresTarget(std::string_view szTarget) {
  return szTarget.starts_with("postgresql://") || szTarget.starts_with("postgres://");
}

bool IsSqliteTarget(std::string_view szTarget) {
  return !IsPostgresTarget(szTarget) &&
         (EndsWithNoCase(szTarget, ".db") || EndsWithNoCase(szTarget, ".sqlite") ||
          EndsWithNoCase(szTarget, ".sqlite3"));
}

std::optional<std::int64_t> ParseTimeArg(std::string_view szText, std::int64_t nNowMS) {
  using namespace std::chrono;
  // Trying ages first is unambiguous: a date or time ends in a digit or Z, an age in m, h or d.
  if (const auto nAge = ParseAge(szText, nNowMS)) return nAge;
  if (szText.ends_with('Z') || szText.ends_with('z')) szText.remove_suffix(1);
  const auto nYear = Digits(szText, 0, 4);
  const auto nMonth = Digits(szText, 5, 2);
  const auto nDay = Digits(szText, 8, 2);
  // The order matters: a day found at positions 8 and 9 proves that the text has ten characters,
  // so reading [4] and [7] stays inside it.
  if (!nYear || !nMonth || !nDay || szText[4] != '-' || szText[7] != '-') return std::nullopt;
  const year_month_day date{year(*nYear), month(static_cast<unsigned>(*nMonth)),
                            day(static_cast<unsigned>(*nDay))};
  // Digits alone would let through days the calendar lacks, such as 2024-02-30.
  if (!date.ok()) return std::nullopt;
  int nHour = 0;
  int nMinute = 0;
  int nSecond = 0;
  // Past the date only two lengths are accepted: 16 characters with hours and minutes, 19 with
  // seconds as well. Hours alone ("2024-05-01T08") fail because no minutes are found.
  if (szText.size() > 10) {
    const auto nH = Digits(szText, 11, 2);
    const auto nM = Digits(szText, 14, 2);
    if ((szText[10] != 'T' && szText[10] != 't' && szText[10] != ' ') || !nH || !nM ||
        szText[13] != ':') {
      return std::nullopt;
    }
    nHour = *nH;
    nMinute = *nM;
    if (szText.size() > 16) {
      const auto nS = Digits(szText, 17, 2);
      if (szText[16] != ':' || !nS || szText.size() != 19) return std::nullopt;
      nSecond = *nS;
    } else if (szText.size() != 16) {
      return std::nullopt;
    }
    if (nHour > 23 || nMinute > 59 || nSecond > 59) return std::nullopt;
  }
  // "2024-05-01T08:00" is day 19,844 since 1970 plus 8 hours: 1,714,550,400 seconds, returned as
  // 1,714,550,400,000.
  const auto when = sys_days(date) + hours(nHour) + minutes(nMinute) + seconds(nSecond);
  return duration_cast<milliseconds>(when.time_since_epoch()).count();
}

std::string TimeText(std::int64_t nMS) {
  using namespace std::chrono;
  const sys_time<milliseconds> ms{milliseconds(nMS)};
  // Rounds down and not towards zero, so that a time before 1970 keeps a positive time of day: -1
  // becomes 1969-12-31T23:59:59.999Z.
  const auto dayStart = floor<days>(ms);
  const year_month_day date(dayStart);
  const hh_mm_ss time(ms - dayStart);
  char sz[80];
  std::snprintf(sz, sizeof sz, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<int>(time.subseconds().count()));
  return sz;
}

std::string CsvField(const std::string& sz) {
  if (sz.find_first_of(",\"\r\n") == std::string::npos) return sz;
  std::string szOut = "\"";
  for (const char c : sz) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') szOut += '"';
    szOut += c;
  }
  return szOut + "\"";
}

std::string RecordJson(const AttemptRecord& r) {
  char szDuration[32];
  // Formatted here and added with Raw below, which fixes the duration at three decimals.
  std::snprintf(szDuration, sizeof szDuration, "%.3f", r.dDurationS);
  JsonObject json;
  json.String("attempt_id", r.szAttemptId)
      .String("run_id", r.szRunId)
      .String("station", r.szStation)
      .String("operator", r.szOperator)
      .String("unit", r.szUnit)
      .String("device", r.szDevice)
      .String("identity", r.szIdentity)
      .String("operation", r.szOperation)
      .String("image", r.szImage)
      .String("image_sha256", r.szImageSha256)
      .OptionalNumber("slot", r.nSlot ? std::optional<std::int64_t>(*r.nSlot) : std::nullopt)
      .String("bootloader_version", r.szBootloaderVersion)
      .OptionalString("slot_name", r.slotAfter ? std::optional(r.slotAfter->szName) : std::nullopt)
      .OptionalNumber("slot_length",
                      r.slotAfter ? std::optional(r.slotAfter->nLength) : std::nullopt)
      .OptionalNumber("slot_crc", r.slotAfter ? std::optional(r.slotAfter->nCrc) : std::nullopt)
      .String("result", r.szResult)
      .String("reason", r.szReason)
      .String("detail", r.szDetail)
      .Number("retries", r.nRetries)
      .Bool("final", r.bFinal)
      .String("start", TimeText(r.nStartMS))
      .Raw("duration_s", szDuration)
      .String("tool_version", r.szToolVersion);
  return json.Text();
}

std::string SummaryJson(const HourSummary& row) {
  std::string szReasons = "[";
  for (const ReasonCount& reason : row.topReasons) {
    // Longer than the opening bracket means that a reason is already in the list, so a comma is
    // due.
    if (szReasons.size() > 1) szReasons += ',';
    szReasons +=
        JsonObject().String("reason", reason.szReason).Number("attempts", reason.nAttempts).Text();
  }
  szReasons += ']';
  std::string szYield = "null";
  // An hour without first attempts keeps the null set above, which differs from a yield of 0. Two
  // passes out of three units give 0.6667.
  if (const auto dYield = row.FirstPassYield()) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%.4f", *dYield);
    szYield = sz;
  }
  JsonObject json;
  json.String("image", row.szImage)
      .String("image_sha256", row.szImageSha256)
      .String("hour", TimeText(row.nHourMS))
      .Number("attempts", row.nAttempts)
      .Number("failed_attempts", row.nFailedAttempts)
      .Number("first_units", row.nFirstUnits)
      .Number("first_pass", row.nFirstPass)
      .Raw("first_pass_yield", szYield)
      .Raw("top_reasons", szReasons);
  return json.Text();
}

}  // namespace Bootload::Station
