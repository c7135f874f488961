// The records of a production station: one row per attempt on a unit, kept in
// a database (an SQLite file, or PostgreSQL for many stations) and read back by
// `bootload results` and the history page of the live view.
//
// Contract of this header, once for every function in it:
// - A store is opened from a target: a PostgreSQL URL ("postgresql://" or
//   "postgres://") or the path of an SQLite file. Opening brings an older
//   schema forward (kSchemaVersion) and refuses a newer one.
// - Errors come back as StoreError, whose text names the target and says why
//   in a line fit for an operator; no text of this header ever holds a
//   password (a URL that holds one is refused before anything is opened).
// - A store may be used from several threads: its calls are serialised.
// - Times are Unix milliseconds, UTC.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Bootload::Station {

// The schema this tool writes. 1: the first stations' table; 2: station,
// operator, the slot's entry after, the tool's version, the run and whether
// the attempt was the run's last.
inline constexpr std::int32_t kSchemaVersion = 2;
// The failure reasons a summary row names, most frequent first.
inline constexpr std::size_t kTopReasons = 3;

// A slot's table entry as the variant read it after the operation.
struct SlotEntry {
  std::string szName;
  std::int64_t nLength = 0;
  std::int64_t nCrc = 0;
};

// One attempt on one unit: what the database holds, column by column
// (docs/station.md, "The schema").
struct AttemptRecord {
  std::string szAttemptId;  // unique (a random UUID); a second write of it is dropped
  std::string szRunId;      // shared by the attempts of one unit's run
  std::string szStation;    // --station, default the host name
  std::string szOperator;   // --operator; may be empty
  std::string szUnit;       // the unit's id (the manifest's, or --unit-id)
  std::string szDevice;     // as the manifest or command line named it
  std::string szIdentity;   // USB identity of a serial line where sysfs knows it; else the address
  std::string szOperation;  // "download", "verify", ...
  std::string szImage;      // the image file's name; empty for an operation without one
  std::string szImageSha256;
  std::optional<std::int32_t> nSlot;
  std::string szBootloaderVersion;  // read before the operation; empty: none
  std::optional<SlotEntry> slotAfter;
  std::string szResult;       // "ok", "failed" or "cancelled"
  std::string szReason;       // the machine-readable reason ("ok", "no-answer", ...)
  std::string szDetail;       // why, for a person; empty when ok
  std::int32_t nRetries = 0;  // retries before this attempt: 0 for the first
  bool bFinal = true;         // the run's last attempt: its result is the unit's
  std::int64_t nStartMS = 0;
  double dDurationS = 0.0;
  std::string szToolVersion;

  [[nodiscard]] bool Ok() const { return szResult == "ok"; }
};

// Which attempts a query takes; every field given narrows it.
struct RecordFilter {
  std::optional<std::int64_t> nSinceMS;  // started at or after
  std::optional<std::int64_t> nUntilMS;  // started before
  std::string szUnit;                    // this unit id exactly
  std::string szImage;                   // this image: its file name or its SHA-256
  std::string szStation;                 // this station exactly
  bool bFailed = false;                  // only attempts that did not succeed
  std::size_t nLimit = 0;                // the newest nLimit only; 0: all
};

// How often one reason ended an attempt.
struct ReasonCount {
  std::string szReason;
  std::int64_t nAttempts = 0;
};

// One image in one hour. A unit's first attempt for an image is its earliest
// attempt with that image (name and SHA-256) in the whole database, any
// station; it counts in the hour it started in when it passes the filter.
struct HourSummary {
  std::string szImage;
  std::string szImageSha256;
  std::int64_t nHourMS = 0;             // the hour's start
  std::int64_t nAttempts = 0;           // attempts with the image that started in the hour
  std::int64_t nFailedAttempts = 0;     // of those, the ones that did not succeed
  std::int64_t nFirstUnits = 0;         // units whose first attempt for the image started in it
  std::int64_t nFirstPass = 0;          // of those, the ones whose first attempt succeeded
  std::vector<ReasonCount> topReasons;  // of the failed attempts, at most kTopReasons

  // First-pass yield: nFirstPass / nFirstUnits; none when no unit had its
  // first attempt in the hour.
  [[nodiscard]] std::optional<double> FirstPassYield() const {
    if (nFirstUnits == 0) return std::nullopt;
    return static_cast<double>(nFirstPass) / static_cast<double>(nFirstUnits);
  }
};

// Why a store could not be opened, written or read.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& szText) : std::runtime_error(szText) {}
};

// How a store is reached beyond its target.
struct StoreOptions {
  // PostgreSQL: the file that holds the password (its first line); empty:
  // libpq's own PGPASSFILE or ~/.pgpass, or none.
  std::string szPasswordFile;
};

// A database of attempts, opened for reading (`bootload results`, the
// history page) and writing (a run's records).
class ResultsStore {
 public:
  ResultsStore() = default;
  ResultsStore(const ResultsStore&) = delete;
  ResultsStore& operator=(const ResultsStore&) = delete;
  virtual ~ResultsStore() = default;

  // The attempts the filter takes, oldest first (by start, then attempt id).
  [[nodiscard]] virtual std::vector<AttemptRecord> Query(const RecordFilter& filter) = 0;
  // Per image and hour, oldest hour first, then by image name; the filter's
  // bFailed and nLimit are not used.
  [[nodiscard]] virtual std::vector<HourSummary> Summary(const RecordFilter& filter) = 0;
  // Writes one attempt in one transaction, on the disk (or acknowledged by
  // the server) when it returns; an attempt id already there is dropped
  // (exactly once).
  virtual void Write(const AttemptRecord& record) = 0;
  // Takes the attempt off the store (a spool, once the server has it).
  virtual void Forget(const std::string& szAttemptId) = 0;
  // The target as shown to a person (a URL's password never is).
  [[nodiscard]] virtual std::string Shown() const = 0;
};

// A PostgreSQL URL ("postgresql://..." or "postgres://...").
[[nodiscard]] bool IsPostgresTarget(std::string_view szTarget);
// The SQLite file of a --results target: a name ending in .db, .sqlite or
// .sqlite3 (any case).
[[nodiscard]] bool IsSqliteTarget(std::string_view szTarget);

// Opens (an SQLite file: creates, with bCreate) the store of `szTarget`;
// throws StoreError.
[[nodiscard]] std::unique_ptr<ResultsStore> OpenResultsStore(const std::string& szTarget,
                                                             const StoreOptions& options,
                                                             bool bCreate = false);

// A time as --since and --until take it: "2024-05-01", "2024-05-01T08:00",
// "2024-05-01 08:00:30" (UTC; a trailing Z is allowed), or an age before
// `nNowMS`: "90m", "12h", "7d". None when it is neither.
[[nodiscard]] std::optional<std::int64_t> ParseTimeArg(std::string_view szText,
                                                       std::int64_t nNowMS);
// "2024-05-01T08:00:30.250Z".
[[nodiscard]] std::string TimeText(std::int64_t nMS);
// A CSV field, quoted when it holds a separator, a quote or a line end.
[[nodiscard]] std::string CsvField(const std::string& sz);

// One record as a JSON object: the members of the schema's columns by their
// column names (the slot's entry as slot_name, slot_length, slot_crc), the
// start as its text.
[[nodiscard]] std::string RecordJson(const AttemptRecord& record);
// One summary row as a JSON object: image, image_sha256, hour (its text),
// attempts, failed_attempts, first_units, first_pass, first_pass_yield (null
// without units) and top_reasons ([{"reason", "attempts"}]).
[[nodiscard]] std::string SummaryJson(const HourSummary& row);

}  // namespace Bootload::Station
