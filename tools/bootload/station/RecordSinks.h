// Where a run's records go (`--results TARGET`), one interface for the four
// kinds that the target's form chooses: a CSV file (a name ending in .csv), a
// database (an SQLite file: .db, .sqlite, .sqlite3; PostgreSQL: a
// postgresql:// URL) or JSON lines (any other name). The files keep one row
// per unit's run, its retries counted; the databases one row per attempt.
//
// The AttemptRecorder turns a run's events into records: it notes when each
// attempt starts and writes each attempt as it ends (a retried one on its
// Retrying event, the last on the unit's end), so that a kill at any moment
// leaves every attempt that had ended.
#pragma once

#include "UnitResult.h"
#include "station/Records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Bootload::Station {

enum class SinkKind { Csv, JsonLines, Sqlite, Postgres };
[[nodiscard]] SinkKind SinkKindOf(std::string_view szTarget);

// A target that cannot take the run's records; the run stops before any unit.
class SinkOpenError : public StoreError {
 public:
  SinkOpenError(const std::string& szText, bool bUsageIn) : StoreError(szText), bUsage(bUsageIn) {}
  // The command line named something unusable (exit 2); else the target
  // refused its first write (exit 1).
  bool bUsage;
};

// How a sink is opened.
struct SinkOptions {
  StoreOptions store;
  // PostgreSQL: where the attempts go while the server cannot be reached, and
  // where the next run finds them to send.
  std::string szSpoolPath;
  // Said at once, as it happens (the server went away, a spool was sent).
  std::function<void(const std::string&)> onNote;
};

class RecordSink {
 public:
  RecordSink() = default;
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;
  virtual ~RecordSink() = default;

  // One attempt, whole, before it returns: `record` for a database, and for a
  // file the unit's result as its row shows it (only the last attempt,
  // record.bFinal, makes a row). Throws StoreError. From any thread.
  virtual void Write(const AttemptRecord& record, const UnitResult& result) = 0;
  // What is left to say at the end (attempts kept in the spool); empty: nothing.
  [[nodiscard]] virtual std::string Note() const { return {}; }
  // A file's rows count units, a database's rows attempts.
  [[nodiscard]] virtual bool RowPerAttempt() const = 0;
};

// Opens the sink of `szTarget` (creating a file or an SQLite database, sending
// a spool left by an earlier run); throws SinkOpenError.
[[nodiscard]] std::unique_ptr<RecordSink> OpenRecordSink(const std::string& szTarget,
                                                         const SinkOptions& options);

// The spool of a run of the manifest szManifest: beside it, its name with
// ".results-spool.db" in place of its extension; of a single unit's command
// (szManifest empty), "bootload.results-spool.db" in the working folder.
[[nodiscard]] std::string SpoolPathFor(const std::string& szManifest);

// Who and where, the same on every record of a run.
struct StationContext {
  std::string szStation;
  std::string szOperator;
  std::string szToolVersion;
};

// A new random id (a UUID of version 4, in lower-case hex with dashes).
[[nodiscard]] std::string NewAttemptId();

// The record of one attempt of a unit's run.
[[nodiscard]] AttemptRecord RecordOf(const UnitResult& result, const StationContext& context,
                                     const std::string& szRunId, std::int32_t nRetries, bool bFinal,
                                     std::chrono::system_clock::time_point start,
                                     std::chrono::steady_clock::duration duration);

class AttemptRecorder {
 public:
  // nUnits: the units of the run, by index (one for a single unit's command).
  AttemptRecorder(RecordSink& sink, StationContext context, std::size_t nUnits);

  // From the units' threads, in each unit's order of events.
  void Started(std::size_t nUnit, std::int32_t nAttempt);
  void Retried(std::size_t nUnit, const UnitResult& failed);
  void Ended(std::size_t nUnit, const UnitResult& result);

  // Empty while every record was written; after a write that failed, no
  // more are tried, and this says why and how many are missing.
  [[nodiscard]] std::string Error() const;
  [[nodiscard]] std::string Note() const { return m_sink.Note(); }

 private:
  struct UnitAttempt {
    std::string szRunId;
    std::chrono::system_clock::time_point start;
    std::chrono::steady_clock::time_point started;
    bool bStarted = false;
  };
  void Write(std::size_t nUnit, const UnitResult& result, std::int32_t nRetries, bool bFinal);

  RecordSink& m_sink;
  const StationContext m_context;
  mutable std::mutex m_mutex;
  std::vector<UnitAttempt> m_attempts;  // per unit, under m_mutex
  std::string m_error;                  // under m_mutex
  std::size_t m_unwritten = 0;          // rows not written, under m_mutex
};

}  // namespace Bootload::Station
