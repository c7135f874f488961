// `bootload results DB [--since T] [--until T] [--unit ID] [--image NAME]
// [--station NAME] [--failed] [--limit N] [--summary] [--csv | --json]`: the
// attempts of a station's database (an SQLite file or a postgresql:// URL),
// or their summary per image and hour (docs/station.md).
#pragma once

#include "Bootload.h"
#include "station/Records.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace Bootload::Station {

inline constexpr const char* kResultsUsage =
    "usage: bootload results DB [--since T] [--until T] [--unit ID] [--image NAME] "
    "[--station NAME] [--failed] [--limit N] [--summary] [--csv | --json] "
    "[--results-password-file FILE]";

// The command line of `bootload results`.
struct ResultsArgs {
  std::string szTarget;
  std::string szSince;
  std::string szUntil;
  std::string szUnit;
  std::string szImage;
  std::string szStation;
  bool bFailed = false;
  std::size_t nLimit = 0;
  bool bSummary = false;
  bool bCsv = false;
  bool bJson = false;
  std::string szPasswordFile;
};

// The options and DB, added to `app` (the results command of bootload's
// parser), filling `a`.
void AddResultsOptions(CLI::App& app, ResultsArgs& a);

// The filter the command line asks for, times taken before nNowMS; throws
// UsageError for a value that is none (a time that does not read, --until
// before --since, --failed with --summary, --csv with --json).
[[nodiscard]] RecordFilter FilterOf(const ResultsArgs& a, std::int64_t nNowMS);

// Runs the query. Exit 0 when it answered (with no record too), 1 when the
// database could not be opened or read, 2 for a usage error.
int RunResultsWith(const ResultsArgs& a, const BootloadIo& io);

}  // namespace Bootload::Station
