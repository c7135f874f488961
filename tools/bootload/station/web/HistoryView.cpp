/*
 * Answers history queries from a results store as one JSON object, and runs a server for that page
 * alone. The request's parameters become a filter, the store is queried under a mutex, and the
 * copied rows are then folded into hours, totals, failure reasons and records without the lock. A
 * wrong parameter or a store error comes back as false with a text. The serving function lends a
 * store that is already open to the same class and blocks until it is interrupted.
 */
#include "station/web/HistoryView.h"

#include "Console.h"
#include "Errors.h"
#include "ExitCodes.h"
#include "Json.h"
#include "os/ToolOs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <vector>

namespace Bootload {

namespace {

// The records the page lists unless it asks for fewer; never more than kMaxRecords.
constexpr std::size_t kDefaultRecords = 50;
constexpr std::size_t kMaxRecords = 1000;

std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With no units there is no yield to state, so the division is skipped and JSON null stands in for
// it. Otherwise the share is written with four decimals: 47 passes of 50 units give 0.9400.
std::string YieldJson(std::int64_t nPass, std::int64_t nUnits) {
  if (nUnits == 0) return "null";
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.4f", static_cast<double>(nPass) / static_cast<double>(nUnits));
  return sz;
}

// The filter of the parameters; false with a reason for a wrong one.
bool FilterOf(const std::multimap<std::string, std::string>& params, Station::RecordFilter& filter,
              std::string& szError) {
  // The clock is read once, so that ages in since and until count back from the same instant.
  const std::int64_t nNowMS = NowMS();
  filter.nLimit = kDefaultRecords;
  // The multimap yields names in sorted order, so of two wrong parameters the alphabetically first
  // is reported. A repeated name overwrites the earlier value.
  for (const auto& [szName, szValue] : params) {
    if (szName == "since" || szName == "until") {
      const auto nMS = Station::ParseTimeArg(szValue, nNowMS);
      if (!nMS) {
        szError =
            szName + ": '" + szValue + "' is neither a date (2024-05-01T08:00) nor an age (12h)";
        return false;
      }
      (szName == "since" ? filter.nSinceMS : filter.nUntilMS) = *nMS;
    } else if (szName == "unit") {
      filter.szUnit = szValue;
    } else if (szName == "image") {
      filter.szImage = szValue;
    } else if (szName == "station") {
      filter.szStation = szValue;
    } else if (szName == "failed") {
      // Any other value, an empty one included, leaves the filter off and is no error.
      filter.bFailed = szValue == "1" || szValue == "true";
    } else if (szName == "limit") {
      std::size_t nLimit = 0;
      const auto [pEnd, ec] =
          std::from_chars(szValue.data(), szValue.data() + szValue.size(), nLimit);
      // The whole value must be digits: "10x" stops before the end, "-1" and an empty value do not
      // parse as unsigned, and a figure too large for size_t sets ec.
      if (ec != std::errc() || pEnd != szValue.data() + szValue.size() || nLimit > kMaxRecords) {
        szError = "limit: '" + szValue + "' is no number of records from 0 to " +
                  std::to_string(kMaxRecords);
        return false;
      }
      filter.nLimit = nLimit;
    } else if (szName != "token") {
      // An unknown name is refused, since a misspelt filter would otherwise answer with unfiltered
      // figures. The token is let through because it travels in the same query string.
      szError = "'" + szName + "' is no parameter of /api/results";
      return false;
    }
  }
  return true;
}

}  // namespace

// The caller holds m_mutex. A borrowed store is set from construction, so only the file form gets
// past the test. When the file is absent or opening throws, m_store stays null and the next
// request tries again.
Station::ResultsStore& StoreHistory::Store() {
  if (m_store == nullptr) {
    std::error_code ec;
    if (!std::filesystem::exists(m_target, ec)) {
      throw Station::StoreError("'" + m_target + "' holds no records yet");
    }
    m_owned = Station::OpenResultsStore(m_target, {});
    m_store = m_owned.get();
  }
  return *m_store;
}

bool StoreHistory::ResultsJson(const std::multimap<std::string, std::string>& params,
                               std::string& szJson, std::string& szError) {
  Station::RecordFilter filter;
  if (!FilterOf(params, filter, szError)) return false;
  std::vector<Station::HourSummary> summary;
  std::vector<Station::AttemptRecord> records;
  std::vector<Station::AttemptRecord> failed;
  try {
    // The lock spans all the queries and the lazy opening, and ends with the try block; the JSON
    // below is built from copies, so a long answer does not hold up other requests.
    std::lock_guard<std::mutex> lock(m_mutex);
    Station::ResultsStore& store = Store();
    summary = store.Summary(filter);
    records = store.Query(filter);
    // The reasons are tallied from a query of their own with the same time and name filters, so
    // they do not depend on how many records the page asked for.
    Station::RecordFilter failures = filter;
    failures.bFailed = true;
    failures.nLimit = 0;
    failed = store.Query(failures);
  } catch (const Station::StoreError& e) {
    szError = e.what();
    return false;
  }

  // Every image's rows of an hour in one.
  struct Hour {
    std::int64_t nHourMS = 0;
    std::int64_t nAttempts = 0;
    std::int64_t nFailed = 0;
    std::int64_t nFirstUnits = 0;
    std::int64_t nFirstPass = 0;
  };
  std::vector<Hour> hours;
  Hour total;
  std::string szSummary = "[";
  for (const Station::HourSummary& row : summary) {
    // Only the last hour is compared, which relies on the store giving rows of one hour next to
    // each other. Rows of 10:00 with 8 and 4 attempts and one of 11:00 with 5 become hours of 12
    // and 5, and a total of 17.
    if (hours.empty() || hours.back().nHourMS != row.nHourMS)
      hours.push_back({.nHourMS = row.nHourMS});
    // The pointer to the last hour is taken after the push_back, which may have moved the vector's
    // elements.
    for (Hour* p : {&hours.back(), &total}) {
      p->nAttempts += row.nAttempts;
      p->nFailed += row.nFailedAttempts;
      p->nFirstUnits += row.nFirstUnits;
      p->nFirstPass += row.nFirstPass;
    }
    if (szSummary.size() > 1) szSummary += ',';
    szSummary += Station::SummaryJson(row);
  }
  szSummary += ']';
  std::string szHours = "[";
  for (const Hour& hour : hours) {
    if (szHours.size() > 1) szHours += ',';
    szHours += JsonObject()
                   .String("hour", Station::TimeText(hour.nHourMS))
                   .Number("attempts", hour.nAttempts)
                   .Number("failed_attempts", hour.nFailed)
                   .Number("first_units", hour.nFirstUnits)
                   .Number("first_pass", hour.nFirstPass)
                   .Raw("first_pass_yield", YieldJson(hour.nFirstPass, hour.nFirstUnits))
                   .Text();
  }
  szHours += ']';

  std::map<std::string, std::int64_t> counted;
  for (const Station::AttemptRecord& record : failed) ++counted[record.szReason];
  std::vector<std::pair<std::string, std::int64_t>> reasons(counted.begin(), counted.end());
  // The map hands the reasons over in name order and the stable sort keeps that order among equal
  // counts: a=2, b=5, c=2 comes out as b, a, c.
  std::stable_sort(reasons.begin(), reasons.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string szReasons = "[";
  for (const auto& [szReason, nAttempts] : reasons) {
    if (szReasons.size() > 1) szReasons += ',';
    szReasons += JsonObject().String("reason", szReason).Number("attempts", nAttempts).Text();
  }
  szReasons += ']';

  std::string szRecords = "[";
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (szRecords.size() > 1) szRecords += ',';
    szRecords += Station::RecordJson(*it);
  }
  szRecords += ']';

  // The output is assigned only here, so a call that returns false leaves szJson as it was.
  szJson = JsonObject()
               .Number("attempts", total.nAttempts)
               .Number("first_units", total.nFirstUnits)
               .Number("first_pass", total.nFirstPass)
               .Raw("first_pass_yield", YieldJson(total.nFirstPass, total.nFirstUnits))
               .Raw("hours", szHours)
               .Raw("summary", szSummary)
               .Raw("reasons", szReasons)
               .Raw("records", szRecords)
               .Text();
  return true;
}

int ServeHistory(ServeSetup serve, const std::string& szTokenFile, Station::ResultsStore& store,
                 const BootloadIo& io) {
  Console console(io.err, io.bErrIsTerminal, false);
  WebServerSetup setup;
  setup.serve = std::move(serve);
  // Read before the setup is moved into the server, as the note below still needs it.
  const bool bToken = setup.serve.token.has_value();
  // Declared before the server, which holds a pointer to it, and so destroyed after it.
  StoreHistory history(store);
  setup.pHistory = &history;
  WebServer server(std::move(setup));
  std::string szError;
  if (!server.Start(szError)) {
    console.Error(szError);
    return kExitUsage;
  }
  console.Note("history of " + store.Shown() + " at " + server.Url() +
               (bToken ? " (open it with ?token= and the token of " + szTokenFile + ")" : "") +
               "; Ctrl-C stops it");
  // The address has to be visible before the wait begins.
  io.err.flush();
  // Until a Ctrl-C or SIGTERM: the server is all this command does.
  Os::InterruptPipe interrupts(io.nInterruptFd);
  if (interrupts.Usable()) (void)interrupts.Next();
  server.Stop();
  return kExitOk;
}

}  // namespace Bootload
