// What a fleet run shows and leaves behind: JSON lines (one event a line, each
// with the unit's id) for a line-station program, or a live table on a
// terminal; the summary; the results file for traceability.
#pragma once

#include "fleet/FleetRun.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Bootload {

// "ok", "failed" or "cancelled".
[[nodiscard]] std::string ResultText(const UnitResult& result);
// The result as one JSON object (the results file's line, the "end" event's body).
[[nodiscard]] std::string ResultJson(const UnitResult& result);

// The results file: CSV when its name ends in .csv (any case), else JSON
// lines. Opened before the run, so that a path that cannot be written stops
// the run before any unit is touched; written once every unit has ended.
class ResultsFile {
 public:
  // false with a reason when the file cannot be created.
  bool Open(const std::string& szPath, std::string& szError);
  // false with a reason when the rows could not all be written.
  bool Write(const std::vector<UnitResult>& results, std::string& szError);

 private:
  std::string m_szPath;
  std::ofstream m_file;
  bool m_bCsv = false;
};

// "N ok, M failed" and one line per unit that did not succeed, with its reason.
void PrintSummary(std::ostream& out, const std::vector<UnitResult>& results);

// One JSON object a line: start, phase, status, progress, retry, end; each
// line whole, whatever thread raised it.
class JsonLinesReport final : public FleetObserver {
 public:
  JsonLinesReport(std::ostream& out, const std::vector<ManifestUnit>& units);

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

  std::mutex m_mutex;
  std::ostream& m_out;
  const std::vector<ManifestUnit>& m_units;
  const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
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
  enum class State { Waiting, Running, Ok, Failed };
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
  const std::size_t m_nHeight;
  const std::size_t m_nWidth;
  std::size_t m_nIdWidth = 2;
  std::size_t m_nDeviceWidth = 6;
  std::size_t m_nDrawnLines = 0;
  bool m_bStop = false;
  std::thread m_thread;
};

}  // namespace Bootload
