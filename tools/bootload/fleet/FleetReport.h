// What a fleet run shows and leaves behind: JSON lines (one event a line, each
// with the unit's id) for a line-station program, or a live table on a
// terminal; the summary; the results file for traceability.
#pragma once

#include "fleet/FleetRun.h"
#include "os/ToolOs.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Bootload {

namespace Station {
class AttemptRecorder;
}

// "ok", "failed" or "cancelled".
[[nodiscard]] std::string ResultText(const UnitResult& result);
// The result as one JSON object (the results file's line, the "end" event's body).
[[nodiscard]] std::string ResultJson(const UnitResult& result);

// The results file: CSV when its name ends in .csv (any case), else JSON
// lines. Created before the run, so that a path that cannot be created stops
// the run before any unit is touched; each unit's row is appended, whole and
// on the disk, as the unit ends, so that a kill at any moment leaves a valid
// file with every row of the units that ended before it (a CSV header first).
class ResultsFile {
 public:
  // Creates (or empties) the file; false with a reason when it cannot be.
  bool Open(const std::string& szPath, std::string& szError);
  // Writes the CSV header (nothing for JSON lines); false with a reason.
  bool Begin(std::string& szError);
  // Appends one unit's row; false with a reason. From any thread.
  bool Append(const UnitResult& result, std::string& szError);

 private:
  std::mutex m_mutex;
  Os::RowFile m_file;
  bool m_csv = false;
};

// Passes every event on to the display and records each attempt (when there
// is a recorder: station/RecordSinks.h) before the display shows its end:
// a unit shown as ended has its record written.
class RecordingObserver final : public FleetObserver {
 public:
  RecordingObserver(FleetObserver& display, Station::AttemptRecorder* pRecorder)
      : m_display(display), m_recorder(pRecorder) {}

  void UnitStarted(std::size_t nUnit, std::int32_t nAttempt) override;
  void UnitPhase(std::size_t nUnit, const std::string& szPhase) override {
    m_display.UnitPhase(nUnit, szPhase);
  }
  void UnitStatus(std::size_t nUnit, const std::string& szText) override {
    m_display.UnitStatus(nUnit, szText);
  }
  void UnitProgress(std::size_t nUnit, std::int32_t nPercent) override {
    m_display.UnitProgress(nUnit, nPercent);
  }
  void UnitTransfer(std::size_t nUnit, std::int64_t nTotalBytes) override {
    m_display.UnitTransfer(nUnit, nTotalBytes);
  }
  void UnitRetry(std::size_t nUnit, const UnitResult& failed) override;
  void UnitEnded(std::size_t nUnit, const UnitResult& result) override;

 private:
  FleetObserver& m_display;
  Station::AttemptRecorder* m_recorder;
};

// "N units, A ok, B failed, C cancelled" (each unit counted once) and one line
// per unit that did not succeed, with its reason.
void PrintSummary(std::ostream& out, const std::vector<UnitResult>& results);

// One JSON object a line: start, phase, status, progress, retry, end; each
// line whole and in the order raised, whatever thread raised it. A unit's
// event only appends its line to what is pending: the lines go out together
// every kJsonFlushEvery (or sooner when many are pending), so that a thousand
// units never queue on one another's writes.
class JsonLinesReport final : public FleetObserver {
 public:
  JsonLinesReport(std::ostream& out, const std::vector<ManifestUnit>& units);
  JsonLinesReport(const JsonLinesReport&) = delete;
  JsonLinesReport& operator=(const JsonLinesReport&) = delete;
  // Writes what is pending.
  ~JsonLinesReport() override;

  void UnitStarted(std::size_t nUnit, std::int32_t nAttempt) override;
  void UnitPhase(std::size_t nUnit, const std::string& szPhase) override;
  void UnitStatus(std::size_t nUnit, const std::string& szText) override;
  void UnitProgress(std::size_t nUnit, std::int32_t nPercent) override;
  void UnitRetry(std::size_t nUnit, const UnitResult& failed) override;
  void UnitEnded(std::size_t nUnit, const UnitResult& result) override;
  // The last line: the counts.
  void Summary(const std::vector<UnitResult>& results);

 private:
  void Line(std::size_t nUnit, const char* szEvent, const std::string& szMembers);
  void Append(const std::string& szLine);
  // Writes the pending lines, after any taken before them.
  void WriteOut();
  void Flush();

  std::ostream& m_out;
  const std::vector<ManifestUnit>& m_units;
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::mutex m_mutex;
  std::string m_pending;    // under m_mutex
  bool m_stopping = false;  // under m_mutex
  std::condition_variable m_wake;
  // One writer at a time, in the order the lines were taken.
  std::mutex m_writeMutex;
  std::thread m_flusher;  // last: started once the rest is built
};

// A table with one row per unit (id, device, phase, progress, retries,
// elapsed), redrawn in place a few times a second by its own thread. Nothing
// else writes to the terminal while it runs: a status text shows in its
// unit's row, so the table never garbles. Rows that do not fit the terminal's
// height give way to a line of counts, the running and failed units first.
class LiveTable final : public FleetObserver {
 public:
  // nHeight, nWidth: the terminal's size in lines and columns.
  LiveTable(std::ostream& out, const std::vector<ManifestUnit>& units, std::size_t nHeight,
            std::size_t nWidth);
  LiveTable(const LiveTable&) = delete;
  LiveTable& operator=(const LiveTable&) = delete;
  ~LiveTable() override;

  void UnitStarted(std::size_t nUnit, std::int32_t nAttempt) override;
  void UnitPhase(std::size_t nUnit, const std::string& szPhase) override;
  void UnitStatus(std::size_t nUnit, const std::string& szText) override;
  void UnitProgress(std::size_t nUnit, std::int32_t nPercent) override;
  void UnitRetry(std::size_t nUnit, const UnitResult& failed) override;
  void UnitEnded(std::size_t nUnit, const UnitResult& result) override;
  // Draws the last state and stops redrawing; the summary goes below it.
  void Finish();

 private:
  enum class State { Waiting, Running, Ok, Failed, Cancelled };
  struct Row {
    State eState = State::Waiting;
    std::string szPhase;
    std::int32_t nPercent = -1;
    std::int32_t nRetries = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration elapsed{};
  };
  void Loop();
  void DrawLocked();
  [[nodiscard]] std::string RowText(std::size_t nUnit,
                                    std::chrono::steady_clock::time_point now) const;

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::ostream& m_out;
  const std::vector<ManifestUnit>& m_units;
  std::vector<Row> m_rows;
  const std::size_t m_height;
  const std::size_t m_width;
  std::size_t m_idWidth = 2;
  std::size_t m_deviceWidth = 6;
  std::size_t m_drawnLines = 0;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace Bootload
