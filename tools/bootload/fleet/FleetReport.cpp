/*
 * Turns fleet events and unit results into output: a results file, JSON lines, a redrawn terminal
 * table and a closing summary. Results pass through shared text helpers, so ResultText gives one
 * wording throughout, and ResultMembers serves both the JSON results row and the "end" event.
 * JsonLinesReport and LiveTable take events on the calling thread, change state under a mutex and
 * leave periodic output to a thread of their own. RecordingObserver sits in front of a display and
 * calls the recorder first. ResultsFile needs Open, then Begin, then Append, since Open decides
 * the format.
 */
#include "fleet/FleetReport.h"

#include "Console.h"
#include "ExitCodes.h"
#include "Json.h"
#include "station/RecordSinks.h"
#include "station/Records.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <ostream>

namespace Bootload {

namespace {

using Bootloader::Outcome;
using std::chrono::steady_clock;

constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
constexpr std::size_t kMaxIdColumn = 24;
constexpr std::size_t kMaxDeviceColumn = 32;
// Carriage return, then the terminal sequence that erases to the end of the line: a shorter text
// leaves nothing of the longer one it replaces.
constexpr const char* kClearLine = "\r\033[K";

std::string StartText(std::chrono::system_clock::time_point start) {
  return Station::TimeText(
      std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count());
}

// Seconds with three decimals, so 1500 ms gives "1.500". ResultMembers inserts this text raw, as a
// JSON number, so it must stay free of units and quotes.
std::string Seconds(steady_clock::duration duration) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.3f", std::chrono::duration<double>(duration).count());
  return sz;
}

bool EndsWithCsv(const std::string& szPath) {
  // Keeps size() - 4 below from wrapping around on a short path.
  if (szPath.size() < 4) return false;
  std::string szEnd = szPath.substr(szPath.size() - 4);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(szEnd.begin(), szEnd.end(), szEnd.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return szEnd == ".csv";
}

// Cut to nWidth columns (the texts are ASCII after DisplayText but for
// Latin-1 letters, which count as one column in two bytes).
std::string Fit(const std::string& sz, std::size_t nWidth) {
  std::size_t nColumns = 0;
  std::size_t i = 0;
  for (; i < sz.size(); ++i) {
    // A UTF-8 continuation byte (10xxxxxx) takes no column. It is tested before the width, so a
    // two-byte letter in the last column keeps its second byte instead of being cut in half.
    if ((static_cast<unsigned char>(sz[i]) & 0xC0) == 0x80) continue;
    if (nColumns == nWidth) break;
    ++nColumns;
  }
  std::string szOut = sz.substr(0, i);
  // nColumns never exceeds nWidth, so the subtraction cannot wrap: "ab" at width 4 gets two
  // spaces, while "abcdef" was cut to "abcd" and gets none.
  szOut.append(nWidth - nColumns, ' ');
  return szOut;
}

}  // namespace

std::string ResultText(const UnitResult& result) {
  if (result.Ok()) return "ok";
  return result.eOutcome == Outcome::Cancelled ? "cancelled" : "failed";
}

namespace {

// The result's members after its unit id.
JsonObject ResultMembers(const UnitResult& result) {
  // The unit id is left out because both users write it themselves: ResultJson as its first
  // member, JsonLinesReport::Line in its prefix. Empty image texts and a missing slot are passed
  // as nullopt, not as empty values.
  JsonObject json;
  json.String("device", result.szDevice)
      .String("identity", result.szIdentity)
      .String("operation", OperationText(result.eOperation))
      .OptionalString("image", result.szImageName.empty()
                                   ? std::nullopt
                                   : std::optional<std::string>(result.szImageName))
      .OptionalString("image_sha256", result.szImageSha256.empty()
                                          ? std::nullopt
                                          : std::optional<std::string>(result.szImageSha256))
      .OptionalNumber("slot",
                      result.nSlot ? std::optional<std::int64_t>(*result.nSlot) : std::nullopt)
      .String("bootloader_version", result.szBootloaderVersion)
      .String("result", ResultText(result))
      .String("reason", ReasonText(result.eOutcome))
      .String("detail", result.szDetail)
      .Number("retries", result.nRetries)
      .String("start", StartText(result.start))
      .Raw("duration_s", Seconds(result.duration));
  return json;
}

}  // namespace

std::string ResultJson(const UnitResult& result) {
  JsonObject json;
  json.String("unit", result.szId).Append(ResultMembers(result));
  return json.Text();
}

bool ResultsFile::Open(const std::string& szPath, std::string& szError) {
  // Begin and Append both follow this flag, so it is set here, before units' threads can append.
  m_csv = EndsWithCsv(szPath);
  return m_file.Open(szPath, szError);
}

bool ResultsFile::Begin(std::string& szError) {
  if (!m_csv) return true;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The column names must keep the order of the fields array in Append, because rows carry values
  // only.
  return m_file.Append(
      "unit,device,identity,operation,image,image_sha256,slot,bootloader_version,result,"
      "reason,detail,retries,start,duration_s\r\n",
      szError);
}

// Builds the row before taking the lock, so threads format side by side and wait for one another
// only for the write. In CSV, the version and detail go through DisplayText; the JSON form hands
// them over as they are.
bool ResultsFile::Append(const UnitResult& r, std::string& szError) {
  std::string szLine;
  if (m_csv) {
    const std::string fields[] = {r.szId,
                                  r.szDevice,
                                  r.szIdentity,
                                  std::string(OperationText(r.eOperation)),
                                  r.szImageName,
                                  r.szImageSha256,
                                  r.nSlot ? std::to_string(*r.nSlot) : std::string(),
                                  DisplayText(r.szBootloaderVersion),
                                  ResultText(r),
                                  ReasonText(r.eOutcome),
                                  DisplayText(r.szDetail),
                                  std::to_string(r.nRetries),
                                  StartText(r.start),
                                  Seconds(r.duration)};
    // The first field stands outside the loop so that commas fall only between fields. A missing
    // slot becomes an empty field, which keeps the later columns in place.
    szLine = Station::CsvField(fields[0]);
    for (std::size_t i = 1; i < std::size(fields); ++i) {
      szLine.append(1, ',').append(Station::CsvField(fields[i]));
    }
    szLine += "\r\n";
  } else {
    szLine = ResultJson(r) + '\n';
  }
  // One row, one write: a row is in the file whole or not at all.
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_file.Append(szLine, szError);
}

void RecordingObserver::UnitStarted(std::size_t nUnit, std::int32_t nAttempt) {
  if (m_recorder != nullptr) m_recorder->Started(nUnit, nAttempt);
  m_display.UnitStarted(nUnit, nAttempt);
}

void RecordingObserver::UnitRetry(std::size_t nUnit, const UnitResult& failed) {
  if (m_recorder != nullptr) m_recorder->Retried(nUnit, failed);
  m_display.UnitRetry(nUnit, failed);
}

void RecordingObserver::UnitEnded(std::size_t nUnit, const UnitResult& result) {
  // The recorder runs on the unit's own thread and must return before the display hears of the
  // end. Swapping the two calls would let a unit show as ended without its record.
  if (m_recorder != nullptr) m_recorder->Ended(nUnit, result);
  m_display.UnitEnded(nUnit, result);
}

namespace {

struct Counts {
  std::size_t nOk = 0;
  std::size_t nFailed = 0;
  std::size_t nCancelled = 0;
};

// Each unit once: ok, cancelled, or failed.
Counts CountResults(const std::vector<UnitResult>& results) {
  // Ok() is asked first and the last branch takes the rest, so the three counts add up to
  // results.size().
  Counts counts;
  for (const UnitResult& r : results) {
    if (r.Ok()) {
      ++counts.nOk;
    } else if (r.eOutcome == Outcome::Cancelled) {
      ++counts.nCancelled;
    } else {
      ++counts.nFailed;
    }
  }
  return counts;
}

}  // namespace

void PrintSummary(std::ostream& out, const std::vector<UnitResult>& results) {
  const Counts counts = CountResults(results);
  out << "fleet: " << results.size() << " units, " << counts.nOk << " ok, " << counts.nFailed
      << " failed";
  // The cancelled count appears only when it is not zero: 5 units with 3 ok and 2 failed print
  // "fleet: 5 units, 3 ok, 2 failed". The JSON summary writes it even at zero.
  if (counts.nCancelled > 0) out << ", " << counts.nCancelled << " cancelled";
  out << '\n';
  for (const UnitResult& r : results) {
    if (r.Ok()) continue;
    out << "  " << r.szId << ": " << ResultText(r) << ", " << ReasonText(r.eOutcome);
    if (!r.szDetail.empty()) out << " (" << DisplayText(r.szDetail) << ")";
    if (r.nRetries > 0) out << " after " << r.nRetries << (r.nRetries == 1 ? " retry" : " retries");
    out << '\n';
  }
  out.flush();
}

namespace {

constexpr auto kJsonFlushEvery = std::chrono::milliseconds(50);
// A threshold, not a limit: the line that reaches 65536 bytes is still added whole, and its thread
// then writes without waiting for the flusher.
constexpr std::size_t kJsonPendingBytes = 64 * 1024;

}  // namespace

// The stream and the units are held by reference and used by later events and by the flusher, so
// both must outlive this object.
JsonLinesReport::JsonLinesReport(std::ostream& out, const std::vector<ManifestUnit>& units)
    : m_out(out), m_units(units), m_flusher([this] { Flush(); }) {}

JsonLinesReport::~JsonLinesReport() {
  {
    // Set under the mutex so that the flusher cannot miss it between testing the flag and going to
    // sleep, which would delay the join by a full wait.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  m_flusher.join();
  // Runs after the join, when the flusher can take no more, and picks up lines added since its
  // last round.
  WriteOut();
}

void JsonLinesReport::Flush() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    // The predicate makes a spurious wake-up go back to waiting, so a round starts after 50 ms or
    // on the stop, whichever comes first.
    m_wake.wait_for(lock, kJsonFlushEvery, [this] { return m_stopping; });
    // WriteOut locks m_mutex itself, and std::mutex is not recursive: calling it with the lock
    // held would deadlock.
    lock.unlock();
    WriteOut();
    lock.lock();
  }
}

void JsonLinesReport::Append(const std::string& szLine) {
  bool bFull = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending += szLine;
    bFull = m_pending.size() >= kJsonPendingBytes;
  }
  // Called after the scope above has released m_mutex, for the same reason as in Flush.
  if (bFull) WriteOut();
}

void JsonLinesReport::WriteOut() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_pending.empty()) return;
  std::string szLines;
  // Swapping takes the whole batch at once and leaves m_pending empty, so no line is written twice
  // and the stream is not touched while new lines are being added to the same string.
  szLines.swap(m_pending);
  // Taken before the pending lines are let go, so writers keep their order.
  const std::lock_guard<std::mutex> writeLock(m_writeMutex);
  // From here on other threads can append while this batch goes out; the write mutex alone keeps
  // the next batch behind it.
  lock.unlock();
  m_out << szLines;
  m_out.flush();
}

// Joins the common prefix and the event's own members into one object. The members arrive as a
// complete JSON object, whose outer braces are dropped: {"percent":40} is added as ,"percent":40
// before the closing brace. An empty object, two characters long, adds nothing, not even the
// comma. nUnit indexes m_units unchecked.
void JsonLinesReport::Line(std::size_t nUnit, const char* szEvent, const std::string& szMembers) {
  const auto nMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - m_start).count();
  std::string szLine = "{\"event\":\"" + std::string(szEvent) +
                       "\",\"unit\":" + JsonString(m_units[nUnit].szId) +
                       ",\"t_ms\":" + std::to_string(nMS);
  // Appended in place: g++ 12 at -O3 takes "," + a temporary for an
  // overlapping copy and says so (a false -Wrestrict).
  if (szMembers.size() > 2) szLine.append(1, ',').append(szMembers, 1, szMembers.size() - 2);
  szLine += "}\n";
  Append(szLine);
}

void JsonLinesReport::UnitStarted(std::size_t nUnit, std::int32_t nAttempt) {
  Line(nUnit, "start",
       JsonObject().String("device", m_units[nUnit].szDevice).Number("attempt", nAttempt).Text());
}
void JsonLinesReport::UnitPhase(std::size_t nUnit, const std::string& szPhase) {
  Line(nUnit, "phase", JsonObject().String("phase", szPhase).Text());
}
void JsonLinesReport::UnitStatus(std::size_t nUnit, const std::string& szText) {
  Line(nUnit, "status", JsonObject().String("text", szText).Text());
}
void JsonLinesReport::UnitProgress(std::size_t nUnit, std::int32_t nPercent) {
  Line(nUnit, "progress", JsonObject().Number("percent", nPercent).Text());
}
void JsonLinesReport::UnitRetry(std::size_t nUnit, const UnitResult& failed) {
  Line(nUnit, "retry",
       JsonObject()
           .Number("retry", failed.nRetries)
           .String("reason", ReasonText(failed.eOutcome))
           .String("detail", failed.szDetail)
           .Text());
}
void JsonLinesReport::UnitEnded(std::size_t nUnit, const UnitResult& result) {
  Line(nUnit, "end", ResultMembers(result).Text());
}

void JsonLinesReport::Summary(const std::vector<UnitResult>& results) {
  const Counts counts = CountResults(results);
  JsonObject json;
  json.String("event", "summary")
      .Number("units", static_cast<std::int64_t>(results.size()))
      .Number("ok", static_cast<std::int64_t>(counts.nOk))
      .Number("failed", static_cast<std::int64_t>(counts.nFailed))
      .Number("cancelled", static_cast<std::int64_t>(counts.nCancelled));
  Append(json.Text() + "\n");
  // Writes at once instead of leaving the last line to the flusher's next round.
  WriteOut();
}

LiveTable::LiveTable(std::ostream& out, const std::vector<ManifestUnit>& units, std::size_t nHeight,
                     std::size_t nWidth)
    : m_out(out), m_units(units), m_rows(units.size()), m_height(nHeight), m_width(nWidth) {
  for (const ManifestUnit& unit : units) {
    // Each column grows to its longest text but stops at the cap: with a 30-character id the
    // column is 24 wide, and Fit cuts the id to that.
    m_idWidth = std::max(m_idWidth, std::min(unit.szId.size(), kMaxIdColumn));
    m_deviceWidth = std::max(m_deviceWidth, std::min(unit.szDevice.size(), kMaxDeviceColumn));
  }
  // Started last, since Loop draws at once and reads the column widths set above.
  m_thread = std::thread([this] { Loop(); });
}

LiveTable::~LiveTable() { Finish(); }

void LiveTable::Finish() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call returns here, so the destructor is harmless after an explicit Finish.
    if (m_stop) return;
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void LiveTable::Loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // Drawing comes before the stop test, with the lock held across both: when the loop ends, the
    // frame just drawn includes the events that came before the stop.
    DrawLocked();
    if (m_stop) return;
    m_wake.wait_for(lock, kRedrawEvery, [this] { return m_stop; });
  }
}

void LiveTable::UnitStarted(std::size_t nUnit, std::int32_t /*nAttempt*/) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Row& row = m_rows[nUnit];
  // Only the first attempt starts the clock, so the elapsed time of a running row spans its
  // retries. The percentage is reset for each attempt, and -1 leaves its column blank until
  // progress is reported.
  if (row.eState == State::Waiting) row.start = steady_clock::now();
  row.eState = State::Running;
  row.nPercent = -1;
}
void LiveTable::UnitPhase(std::size_t nUnit, const std::string& szPhase) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rows[nUnit].szPhase = szPhase;
}
void LiveTable::UnitStatus(std::size_t nUnit, const std::string& szText) {
  std::string sz = szText;
  while (!sz.empty() && sz.back() == '\0') sz.pop_back();
  std::lock_guard<std::mutex> lock(m_mutex);
  // Status and phase share one field, so whichever came last is shown.
  m_rows[nUnit].szPhase = DisplayText(sz);
}
void LiveTable::UnitProgress(std::size_t nUnit, std::int32_t nPercent) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rows[nUnit].nPercent = nPercent;
}
void LiveTable::UnitRetry(std::size_t nUnit, const UnitResult& failed) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_rows[nUnit].nRetries = failed.nRetries;
}
void LiveTable::UnitEnded(std::size_t nUnit, const UnitResult& result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  Row& row = m_rows[nUnit];
  row.eState = result.Ok()                             ? State::Ok
               : result.eOutcome == Outcome::Cancelled ? State::Cancelled
                                                       : State::Failed;
  row.nRetries = result.nRetries;
  // The result's own duration replaces the running clock, which freezes the time shown in the row.
  row.elapsed = result.duration;
  row.szPhase = result.Ok() ? "ok" : ResultText(result) + ": " + ReasonText(result.eOutcome);
  if (!result.Ok() && !result.szDetail.empty()) {
    row.szPhase.append(1, ' ').append(DisplayText(result.szDetail));
  }
  // An operation that reported no progress still ends at 100% when it succeeds; a failed or
  // cancelled one keeps the last percentage it reached.
  if (result.Ok()) row.nPercent = std::max(row.nPercent, 100);
}

// Reads m_rows, so the caller must hold m_mutex. The caller passes one time for the whole frame,
// so the running rows are measured against the same instant. At 45% and 12.34 s, the row shows "
// 45%" and "12.3s".
std::string LiveTable::RowText(std::size_t nUnit, steady_clock::time_point now) const {
  const Row& row = m_rows[nUnit];
  char szProgress[16] = "";
  if (row.nPercent >= 0) std::snprintf(szProgress, sizeof szProgress, "%3d%%", row.nPercent);
  const auto elapsed = row.eState == State::Running ? now - row.start : row.elapsed;
  char szTail[48];
  std::snprintf(
      szTail, sizeof szTail, "  %4s  %2d  %7.1fs  ", szProgress, row.nRetries,
      row.eState == State::Waiting ? 0.0 : std::chrono::duration<double>(elapsed).count());
  return Fit(m_units[nUnit].szId, m_idWidth) + "  " + Fit(m_units[nUnit].szDevice, m_deviceWidth) +
         szTail + (row.eState == State::Waiting ? std::string("waiting") : row.szPhase);
}

void LiveTable::DrawLocked() {
  const auto now = steady_clock::now();
  // One counter per State, indexed by its value: a new State needs a larger array here and a place
  // in rank below.
  std::size_t nCounts[5] = {0, 0, 0, 0, 0};
  for (const Row& row : m_rows) ++nCounts[static_cast<int>(row.eState)];
  // The header, the rows that fit, the counts line.
  const std::size_t nRoom = m_height > 3 ? m_height - 3 : 1;
  std::vector<std::size_t> shown(m_rows.size());
  for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = i;
  if (shown.size() > nRoom) {
    const auto rank = [this](std::size_t i) {
      switch (m_rows[i].eState) {
        case State::Running:
          return 0;
        case State::Failed:
        case State::Cancelled:
          return 1;
        case State::Waiting:
          return 2;
        case State::Ok:
          break;
      }
      return 3;
    };
    // The stable sort keeps unit order within a rank, so the lower indices win the remaining room.
    // The second sort, by index, puts the chosen rows back in the units' order.
    std::stable_sort(shown.begin(), shown.end(),
                     [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
    shown.resize(nRoom);
    std::sort(shown.begin(), shown.end());
  }
  std::string szFrame;
  // Moves the cursor up to the header of the previous frame. The first frame skips this and so
  // starts below whatever is already on the terminal.
  if (m_drawnLines > 0) szFrame += "\033[" + std::to_string(m_drawnLines) + "A";
  const auto line = [&](const std::string& sz) {
    szFrame += kClearLine;
    // Stops one column short of the width: a line that wrapped would fill two terminal lines, and
    // the next frame would move up too few.
    szFrame += sz.substr(0, m_width > 1 ? m_width - 1 : 1);
    szFrame += '\n';
  };
  line(Fit("unit", m_idWidth) + "  " + Fit("device", m_deviceWidth) +
       "  prog  rt  elapsed   phase");
  for (const std::size_t i : shown) line(RowText(i, now));
  char szCancelled[48] = "";
  if (nCounts[static_cast<int>(State::Cancelled)] > 0) {
    std::snprintf(szCancelled, sizeof szCancelled, ", %zu cancelled",
                  nCounts[static_cast<int>(State::Cancelled)]);
  }
  char szCounts[160];
  std::snprintf(szCounts, sizeof szCounts, "%zu ok, %zu failed%s, %zu running, %zu waiting%s",
                nCounts[static_cast<int>(State::Ok)], nCounts[static_cast<int>(State::Failed)],
                szCancelled, nCounts[static_cast<int>(State::Running)],
                nCounts[static_cast<int>(State::Waiting)],
                shown.size() < m_rows.size() ? " (not every unit shown)" : "");
  line(szCounts);
  // The rows plus the header and the counts line, which is the distance the next frame moves up.
  m_drawnLines = shown.size() + 2;
  m_out << szFrame;
  m_out.flush();
}

}  // namespace Bootload
