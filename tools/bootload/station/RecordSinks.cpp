#include "station/RecordSinks.h"

#include "Console.h"
#include "ExitCodes.h"
#include "fleet/FleetReport.h"

#include <bootloader/core/SlotRecord.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>

namespace Bootload::Station {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// A results file (CSV or JSON lines): a row per unit's run, as before there
// were databases.
class FileSink final : public RecordSink {
 public:
  explicit FileSink(const std::string& szPath) {
    std::string szError;
    if (!m_file.Open(szPath, szError)) throw SinkOpenError(szError, true);
    // A results file that takes nothing stops the run before a unit is touched.
    if (!m_file.Begin(szError)) throw SinkOpenError(szError, false);
  }
  void Write(const AttemptRecord& record, const UnitResult& result) override {
    if (!record.bFinal) return;
    std::string szError;
    if (!m_file.Append(result, szError)) throw StoreError(szError);
  }
  [[nodiscard]] bool RowPerAttempt() const override { return false; }

 private:
  ResultsFile m_file;
};

class SqliteSink final : public RecordSink {
 public:
  explicit SqliteSink(const std::string& szPath) {
    try {
      m_store = OpenResultsStore(szPath, {}, true);
    } catch (const StoreError& e) {
      throw SinkOpenError(e.what(), true);
    }
  }
  void Write(const AttemptRecord& record, const UnitResult& /*result*/) override {
    m_store->Write(record);
  }
  [[nodiscard]] bool RowPerAttempt() const override { return true; }

 private:
  std::unique_ptr<ResultsStore> m_store;
};

// PostgreSQL, with the spool: once a write fails the server is taken as gone
// for the rest of the run, and every attempt from that one on goes into the
// spool (an SQLite file of the same schema), which the next run sends first.
// Sending is exactly once: an attempt the server already has is dropped, and
// one leaves the spool only after the server took it.
class PostgresSink final : public RecordSink {
 public:
  PostgresSink(const std::string& szUrl, const SinkOptions& options)
      : m_spoolPath(options.szSpoolPath), m_onNote(options.onNote) {
    try {
      m_store = OpenResultsStore(szUrl, options.store);
    } catch (const StoreError& e) {
      throw SinkOpenError(e.what(), true);
    }
    SendSpool();
  }

  void Write(const AttemptRecord& record, const UnitResult& /*result*/) override {
    if (!m_lost) {
      try {
        m_store->Write(record);
        return;
      } catch (const StoreError& e) {
        m_lost = true;
        m_why = e.what();
        if (m_onNote) {
          m_onNote(m_why + ": the records are kept in '" + m_spoolPath +
                   "', and the next run sends them");
        }
      }
    }
    if (!m_spool) m_spool = OpenResultsStore(m_spoolPath, {}, true);
    m_spool->Write(record);
    ++m_spooled;
  }

  [[nodiscard]] std::string Note() const override {
    if (m_spooled == 0) return {};
    return std::to_string(m_spooled) + (m_spooled == 1 ? " record is" : " records are") +
           " kept in '" + m_spoolPath + "' (" + m_why + "); the next run sends them";
  }
  [[nodiscard]] bool RowPerAttempt() const override { return true; }

 private:
  // The attempts an earlier run kept, sent one by one, each taken off the
  // spool once the server has it; a spool that cannot be sent stays for the next.
  void SendSpool() {
    std::error_code ec;
    if (m_spoolPath.empty() || !std::filesystem::exists(m_spoolPath, ec)) return;
    std::size_t nSent = 0;
    try {
      std::unique_ptr<ResultsStore> pSpool = OpenResultsStore(m_spoolPath, {}, false);
      for (const AttemptRecord& record : pSpool->Query({})) {
        m_store->Write(record);
        pSpool->Forget(record.szAttemptId);
        ++nSent;
      }
    } catch (const StoreError& e) {
      throw SinkOpenError(std::string(e.what()) + " (sending the records kept in '" + m_spoolPath +
                              "'; " + std::to_string(nSent) + " were sent)",
                          false);
    }
    if (nSent > 0 && m_onNote) {
      m_onNote("sent " + std::to_string(nSent) + (nSent == 1 ? " record" : " records") +
               " kept in '" + m_spoolPath + "' by an earlier run");
    }
  }

  std::string m_spoolPath;
  std::function<void(const std::string&)> m_onNote;
  std::unique_ptr<ResultsStore> m_store;
  std::unique_ptr<ResultsStore> m_spool;
  bool m_lost = false;
  std::string m_why;
  std::size_t m_spooled = 0;
};

std::string HexOf(std::uint64_t n, int nDigits) {
  char sz[24];
  std::snprintf(sz, sizeof sz, "%0*llx", nDigits, static_cast<unsigned long long>(n));
  return sz;
}

}  // namespace

SinkKind SinkKindOf(std::string_view szTarget) {
  if (IsPostgresTarget(szTarget)) return SinkKind::Postgres;
  if (IsSqliteTarget(szTarget)) return SinkKind::Sqlite;
  if (szTarget.size() >= 4) {
    std::string szEnd(szTarget.substr(szTarget.size() - 4));
    std::transform(szEnd.begin(), szEnd.end(), szEnd.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (szEnd == ".csv") return SinkKind::Csv;
  }
  return SinkKind::JsonLines;
}

std::unique_ptr<RecordSink> OpenRecordSink(const std::string& szTarget,
                                           const SinkOptions& options) {
  switch (SinkKindOf(szTarget)) {
    case SinkKind::Postgres:
      return std::make_unique<PostgresSink>(szTarget, options);
    case SinkKind::Sqlite:
      return std::make_unique<SqliteSink>(szTarget);
    case SinkKind::Csv:
    case SinkKind::JsonLines:
      break;
  }
  return std::make_unique<FileSink>(szTarget);
}

std::string SpoolPathFor(const std::string& szManifest) {
  if (szManifest.empty()) return "bootload.results-spool.db";
  std::filesystem::path path(szManifest);
  path.replace_extension(".results-spool.db");
  return path.string();
}

std::string NewAttemptId() {
  // One generator per thread, seeded from the OS: ids from many stations and
  // processes never meet.
  thread_local std::mt19937_64 random([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }());
  std::uint64_t nHigh = random();
  std::uint64_t nLow = random();
  nHigh = (nHigh & ~0xF000ULL) | 0x4000ULL;                // version 4
  nLow = (nLow & ~(0xC000ULL << 48)) | (0x8000ULL << 48);  // the variant of RFC 4122
  return HexOf(nHigh >> 32, 8) + "-" + HexOf((nHigh >> 16) & 0xFFFF, 4) + "-" +
         HexOf(nHigh & 0xFFFF, 4) + "-" + HexOf(nLow >> 48, 4) + "-" +
         HexOf(nLow & 0xFFFFFFFFFFFFULL, 12);
}

AttemptRecord RecordOf(const UnitResult& result, const StationContext& context,
                       const std::string& szRunId, std::int32_t nRetries, bool bFinal,
                       system_clock::time_point start, steady_clock::duration duration) {
  AttemptRecord r;
  r.szAttemptId = NewAttemptId();
  r.szRunId = szRunId;
  r.szStation = context.szStation;
  r.szOperator = context.szOperator;
  r.szUnit = result.szId;
  r.szDevice = result.szDevice;
  r.szIdentity = result.szIdentity;
  r.szOperation = OperationText(result.eOperation);
  r.szImage = result.szImageName;
  r.szImageSha256 = result.szImageSha256;
  r.nSlot = result.nSlot;
  r.szBootloaderVersion = result.szBootloaderVersion;
  if (result.slotAfter) {
    Bootloader::Core::AppStruct app = *result.slotAfter;
    std::string szName = Bootloader::Core::CleanSlotName(app.szAppName);
    // The field's padding is no part of the name.
    while (!szName.empty() && szName.back() == ' ') szName.pop_back();
    r.slotAfter = SlotEntry{.szName = szName,
                            .nLength = app.nAppLength,
                            .nCrc = static_cast<std::uint16_t>(app.nAppCRC)};
  }
  r.szResult = ResultText(result);
  r.szReason = ReasonText(result.eOutcome);
  r.szDetail = result.szDetail;
  r.nRetries = nRetries;
  r.bFinal = bFinal;
  r.nStartMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count();
  r.dDurationS = std::chrono::duration<double>(duration).count();
  r.szToolVersion = context.szToolVersion;
  return r;
}

AttemptRecorder::AttemptRecorder(RecordSink& sink, StationContext context, std::size_t nUnits)
    : m_sink(sink), m_context(std::move(context)), m_attempts(nUnits) {}

void AttemptRecorder::Started(std::size_t nUnit, std::int32_t nAttempt) {
  std::lock_guard<std::mutex> lock(m_mutex);
  UnitAttempt& attempt = m_attempts[nUnit];
  if (nAttempt == 1 || attempt.szRunId.empty()) attempt.szRunId = NewAttemptId();
  attempt.start = system_clock::now();
  attempt.started = steady_clock::now();
  attempt.bStarted = true;
}

void AttemptRecorder::Retried(std::size_t nUnit, const UnitResult& failed) {
  // The runner counts the retry that follows: this attempt had one fewer before it.
  Write(nUnit, failed, failed.nRetries - 1, false);
}

void AttemptRecorder::Ended(std::size_t nUnit, const UnitResult& result) {
  Write(nUnit, result, result.nRetries, true);
}

void AttemptRecorder::Write(std::size_t nUnit, const UnitResult& result, std::int32_t nRetries,
                            bool bFinal) {
  std::lock_guard<std::mutex> lock(m_mutex);
  UnitAttempt& attempt = m_attempts[nUnit];
  // A unit cancelled before it started has no attempt of its own: its record
  // is the run's, which ended before it began.
  if (!attempt.bStarted) {
    attempt.szRunId = NewAttemptId();
    attempt.start = result.start;
    attempt.started = steady_clock::now() - result.duration;
  }
  const AttemptRecord record = RecordOf(result, m_context, attempt.szRunId, nRetries, bFinal,
                                        attempt.start, steady_clock::now() - attempt.started);
  attempt.bStarted = false;
  if (!m_error.empty()) {
    if (bFinal || m_sink.RowPerAttempt()) ++m_unwritten;
    return;
  }
  try {
    m_sink.Write(record, result);
  } catch (const StoreError& e) {
    m_error = e.what();
    if (bFinal || m_sink.RowPerAttempt()) ++m_unwritten;
  }
}

std::string AttemptRecorder::Error() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_error.empty()) return {};
  const bool bAttempts = m_sink.RowPerAttempt();
  const char* szOne = bAttempts ? " attempt is" : " unit are";
  const char* szMany = bAttempts ? " attempts are" : " units are";
  return m_error + (bAttempts ? " (the records of " : " (the rows of ") +
         std::to_string(m_unwritten) + (m_unwritten == 1 ? szOne : szMany) + " missing)";
}

}  // namespace Bootload::Station
