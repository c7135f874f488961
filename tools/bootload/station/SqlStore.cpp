// The store of attempts on either database: the schema and its steps forward,
// the write of one attempt, the query and the summary, each one SQL text that
// SQLite and PostgreSQL both read.
#include "station/SqlLink.h"

#include "Console.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

namespace Bootload::Station {

namespace {

// The schema's steps: step N brings a database of schema N - 1 to N.
const std::vector<std::vector<std::string>>& SchemaSteps() {
  // BringForward runs step n from index n - 1, so kSchemaVersion must not exceed the number of
  // steps here. A database that has passed a step never runs it again: a change to an old step
  // would not reach it, so a new column or index belongs in a new step. The NOT NULL columns of
  // step 2 carry a default because rows already in the table need a value.
  static const std::vector<std::vector<std::string>> kSteps = {
      // 1: the first stations' table, one row per attempt.
      {"CREATE TABLE attempts ("
       "attempt_id TEXT PRIMARY KEY, unit TEXT NOT NULL, device TEXT NOT NULL, "
       "identity TEXT NOT NULL, operation TEXT NOT NULL, image TEXT NOT NULL, "
       "image_sha256 TEXT NOT NULL, slot INTEGER, bootloader_version TEXT NOT NULL, "
       "result TEXT NOT NULL, reason TEXT NOT NULL, detail TEXT NOT NULL, "
       "retries INTEGER NOT NULL, start_ms BIGINT NOT NULL, duration_s DOUBLE PRECISION NOT NULL)",
       "CREATE INDEX attempts_start ON attempts (start_ms)"},
      // 2: who and where, the slot's entry after, the tool; the attempts of one
      // run together. A row of schema 1 was a unit's run: its last attempt.
      {"ALTER TABLE attempts ADD COLUMN run_id TEXT NOT NULL DEFAULT ''",
       "ALTER TABLE attempts ADD COLUMN station TEXT NOT NULL DEFAULT ''",
       "ALTER TABLE attempts ADD COLUMN operator TEXT NOT NULL DEFAULT ''",
       "ALTER TABLE attempts ADD COLUMN slot_name TEXT",
       "ALTER TABLE attempts ADD COLUMN slot_length BIGINT",
       "ALTER TABLE attempts ADD COLUMN slot_crc BIGINT",
       "ALTER TABLE attempts ADD COLUMN final_attempt INTEGER NOT NULL DEFAULT 1",
       "ALTER TABLE attempts ADD COLUMN tool_version TEXT NOT NULL DEFAULT ''",
       "UPDATE attempts SET run_id = attempt_id WHERE run_id = ''",
       "CREATE INDEX attempts_unit ON attempts (unit, start_ms)",
       "CREATE INDEX attempts_image ON attempts (image, image_sha256, unit, start_ms)"},
  };
  return kSteps;
}

// The order is a contract: RecordOf reads columns by position, Write lists its values in the same
// order, and kColumnCount must match. The names are spelled out because the table's own order
// differs: run_id comes second here, but step 2 added it after duration_s.
constexpr const char* kColumns =
    "attempt_id, run_id, station, operator, unit, device, identity, operation, image, "
    "image_sha256, slot, bootloader_version, slot_name, slot_length, slot_crc, result, reason, "
    "detail, retries, final_attempt, start_ms, duration_s, tool_version";
constexpr std::size_t kColumnCount = 23;

// NULL, a text that starts with no number and a number out of range all give 0, since from_chars
// then leaves n alone. A caller to whom NULL and 0 differ has to test the column first, as
// RecordOf does for the slot.
std::int64_t IntOf(const std::optional<std::string>& sz) {
  std::int64_t n = 0;
  if (sz) std::from_chars(sz->data(), sz->data() + sz->size(), n);
  return n;
}

double RealOf(const std::optional<std::string>& sz) {
  return sz ? std::strtod(sz->c_str(), nullptr) : 0.0;
}

// The row must have kColumnCount columns, which Query checks before the call: the positions are
// not checked here. A NULL text reads as an empty one.
AttemptRecord RecordOf(const SqlRow& row) {
  AttemptRecord r;
  const auto text = [&](std::size_t i) { return row[i].value_or(std::string()); };
  r.szAttemptId = text(0);
  r.szRunId = text(1);
  r.szStation = text(2);
  r.szOperator = text(3);
  r.szUnit = text(4);
  r.szDevice = text(5);
  r.szIdentity = text(6);
  r.szOperation = text(7);
  r.szImage = text(8);
  r.szImageSha256 = text(9);
  if (row[10]) r.nSlot = static_cast<std::int32_t>(IntOf(row[10]));
  r.szBootloaderVersion = text(11);
  // Write fills these three columns together or leaves all three NULL, so one that is set means
  // there was an entry, even one with an empty name. Rows from schema 1 have NULL in all three and
  // get no slotAfter.
  if (row[12] || row[13] || row[14]) {
    r.slotAfter = SlotEntry{.szName = text(12), .nLength = IntOf(row[13]), .nCrc = IntOf(row[14])};
  }
  r.szResult = text(15);
  r.szReason = text(16);
  r.szDetail = text(17);
  r.nRetries = static_cast<std::int32_t>(IntOf(row[18]));
  r.bFinal = IntOf(row[19]) != 0;
  r.nStartMS = IntOf(row[20]);
  r.dDurationS = RealOf(row[21]);
  r.szToolVersion = text(22);
  return r;
}

// The WHERE conditions of a filter (after "WHERE 1 = 1"), and their values.
struct Where {
  std::string szSql;
  std::vector<SqlValue> values;
};

// Each condition is added together with its value, so the `?` marks and the values stay in the
// same order, which is how the link binds them. With no filter set the SQL is empty and the
// caller's own WHERE stands alone.
Where WhereOf(const RecordFilter& filter, bool bFailedToo) {
  Where where;
  const auto add = [&](const char* szCondition, SqlValue value) {
    where.szSql += szCondition;
    where.values.push_back(std::move(value));
  };
  // The range is half open: since 1000 and until 2000 take an attempt that started at 1999 but not
  // one at 2000, so adjoining ranges count no attempt twice.
  if (filter.nSinceMS) add(" AND start_ms >= ?", *filter.nSinceMS);
  if (filter.nUntilMS) add(" AND start_ms < ?", *filter.nUntilMS);
  if (!filter.szUnit.empty()) add(" AND unit = ?", filter.szUnit);
  if (!filter.szStation.empty()) add(" AND station = ?", filter.szStation);
  // One value may be an image's name or its hash, so it is bound twice. The bracket opened by the
  // first condition is closed by the second; without it the OR would bypass the other conditions.
  if (!filter.szImage.empty()) {
    add(" AND (image = ?", filter.szImage);
    add(" OR image_sha256 = ?)", filter.szImage);
  }
  if (bFailedToo && filter.bFailed) where.szSql += " AND result <> 'ok'";
  return where;
}

class SqlStore final : public ResultsStore {
 public:
  // m_link is set before the body runs. If BringForward throws, the link is destroyed with the
  // half-built store, so a caller only gets a store whose schema is current.
  explicit SqlStore(std::unique_ptr<SqlLink> pLink) : m_link(std::move(pLink)) { BringForward(); }

  std::vector<AttemptRecord> Query(const RecordFilter& filter) override {
    const Where where = WhereOf(filter, true);
    std::string szSql =
        std::string("SELECT ") + kColumns + " FROM attempts WHERE 1 = 1" + where.szSql;
    // The inner query picks the newest rows and the outer order turns them oldest first: of starts
    // 10, 20 and 30 a limit of 2 picks 30 and 20, and returns 20, 30. attempt_id settles equal
    // starts, so the cut is the same each time. A limit of 0 means no limit.
    if (filter.nLimit > 0) {
      szSql = "SELECT * FROM (" + szSql + " ORDER BY start_ms DESC, attempt_id DESC LIMIT " +
              std::to_string(filter.nLimit) + ") AS newest";
    }
    szSql += " ORDER BY start_ms, attempt_id";
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<AttemptRecord> records;
    for (const SqlRow& row : m_link->Run(szSql, where.values)) {
      if (row.size() == kColumnCount) records.push_back(RecordOf(row));
    }
    return records;
  }

  // Three grouped queries are merged into one row per hour, image and hash. The filter is applied
  // after ROW_NUMBER has ranked a unit's attempts: a unit first tried at 1:00 and again at 3:00
  // adds nothing to the first units of a summary since 2:00, where filtering first would make its
  // retry look like a first try. Attempts without an image are left out, and filter.bFailed is
  // ignored, as a pass rate needs the passes too.
  std::vector<HourSummary> Summary(const RecordFilter& filter) override {
    const Where where = WhereOf(filter, false);
    // Integer division cuts a start down to its full hour: 7500000 / 3600000 is 2, which gives
    // 7200000.
    const std::string szHour = "(start_ms / 3600000) * 3600000";
    // A unit's first attempt for an image: its earliest in the whole database.
    const std::string szFirsts =
        "SELECT image, image_sha256, " + szHour +
        " AS hour_ms, COUNT(*), SUM(CASE WHEN result = 'ok' THEN 1 ELSE 0 END) FROM (SELECT *, "
        "ROW_NUMBER() OVER (PARTITION BY image, image_sha256, unit ORDER BY start_ms, retries, "
        "attempt_id) AS nth FROM attempts WHERE image <> '') AS ranked WHERE nth = 1" +
        where.szSql + " GROUP BY image, image_sha256, hour_ms";
    const std::string szAttempts =
        "SELECT image, image_sha256, " + szHour +
        " AS hour_ms, COUNT(*), SUM(CASE WHEN result = 'ok' THEN 0 ELSE 1 END) FROM attempts "
        "WHERE image <> ''" +
        where.szSql + " GROUP BY image, image_sha256, hour_ms";
    const std::string szReasons = "SELECT image, image_sha256, " + szHour +
                                  " AS hour_ms, reason, COUNT(*) FROM attempts WHERE image <> '' "
                                  "AND result <> 'ok'" +
                                  where.szSql + " GROUP BY image, image_sha256, hour_ms, reason";
    std::lock_guard<std::mutex> lock(m_mutex);
    using Key = std::tuple<std::int64_t, std::string, std::string>;
    // The key begins with the hour, so walking the map yields the summaries by hour, then image,
    // then hash, without another sort.
    std::map<Key, HourSummary> rows;
    // Finds or makes the entry for a result row. It relies on each of the three queries selecting
    // image, hash and hour as its first three columns.
    const auto rowOf = [&](const SqlRow& row) -> HourSummary& {
      const std::string szImage = row[0].value_or("");
      const std::string szSha = row[1].value_or("");
      const std::int64_t nHour = IntOf(row[2]);
      HourSummary& summary = rows[{nHour, szImage, szSha}];
      summary.szImage = szImage;
      summary.szImageSha256 = szSha;
      summary.nHourMS = nHour;
      return summary;
    };
    for (const SqlRow& row : m_link->Run(szAttempts, where.values)) {
      HourSummary& summary = rowOf(row);
      summary.nAttempts = IntOf(row[3]);
      summary.nFailedAttempts = IntOf(row[4]);
    }
    for (const SqlRow& row : m_link->Run(szFirsts, where.values)) {
      HourSummary& summary = rowOf(row);
      summary.nFirstUnits = IntOf(row[3]);
      summary.nFirstPass = IntOf(row[4]);
    }
    for (const SqlRow& row : m_link->Run(szReasons, where.values)) {
      rowOf(row).topReasons.push_back(
          {.szReason = row[3].value_or(""), .nAttempts = IntOf(row[4])});
    }
    std::vector<HourSummary> summaries;
    summaries.reserve(rows.size());
    for (auto& [key, summary] : rows) {
      auto& reasons = summary.topReasons;
      // The most frequent reason comes first and equal counts go by name, so the cut below does
      // not depend on the order the database returned: counts of timeout 2, crc 5, abort 2 become
      // crc, abort, timeout.
      std::sort(reasons.begin(), reasons.end(), [](const ReasonCount& a, const ReasonCount& b) {
        return a.nAttempts != b.nAttempts ? a.nAttempts > b.nAttempts : a.szReason < b.szReason;
      });
      if (reasons.size() > kTopReasons) reasons.resize(kTopReasons);
      summaries.push_back(std::move(summary));
    }
    return summaries;
  }

  // The values follow kColumns one for one; a column added there needs its value at the same place
  // here. Optional fields become NULL rather than 0 or an empty text, so that RecordOf can tell
  // them apart.
  void Write(const AttemptRecord& r) override {
    const std::vector<SqlValue> values = {
        StoredText(r.szAttemptId),
        StoredText(r.szRunId),
        StoredText(r.szStation),
        StoredText(r.szOperator),
        StoredText(r.szUnit),
        StoredText(r.szDevice),
        StoredText(r.szIdentity),
        StoredText(r.szOperation),
        StoredText(r.szImage),
        StoredText(r.szImageSha256),
        r.nSlot ? SqlValue(std::int64_t{*r.nSlot}) : SqlValue(),
        StoredText(r.szBootloaderVersion),
        r.slotAfter ? SqlValue(StoredText(r.slotAfter->szName)) : SqlValue(),
        r.slotAfter ? SqlValue(r.slotAfter->nLength) : SqlValue(),
        r.slotAfter ? SqlValue(r.slotAfter->nCrc) : SqlValue(),
        StoredText(r.szResult),
        StoredText(r.szReason),
        StoredText(r.szDetail),
        std::int64_t{r.nRetries},
        std::int64_t{r.bFinal ? 1 : 0},
        r.nStartMS,
        r.dDurationS,
        StoredText(r.szToolVersion)};
    // One mark per value: three values would give "?, ?, ?".
    std::string szMarks;
    for (std::size_t i = 0; i < values.size(); ++i) szMarks += i == 0 ? "?" : ", ?";
    // One statement is one transaction on either database; a second write of
    // an attempt (a spool sent again after a kill) is dropped.
    const std::string szSql = std::string("INSERT INTO attempts (") + kColumns + ") VALUES (" +
                              szMarks + ") ON CONFLICT (attempt_id) DO NOTHING";
    std::lock_guard<std::mutex> lock(m_mutex);
    m_link->Run(szSql, values);
  }

  // An id that is not in the table deletes nothing and is no error.
  void Forget(const std::string& szAttemptId) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_link->Run("DELETE FROM attempts WHERE attempt_id = ?", {szAttemptId});
  }

  [[nodiscard]] std::string Shown() const override { return m_link->Shown(); }

 private:
  // The schema brought to kSchemaVersion in one write transaction; a newer
  // one is refused, untouched.
  void BringForward() {
    SqlLink& link = *m_link;
    // The lock comes before the first look at the schema. Of two processes opening a new database,
    // the second waits here and then reads the version the first one committed, instead of
    // creating the tables again. It stands outside the try because a begin that fails leaves
    // nothing to roll back.
    link.BeginWrite();
    try {
      if (!link.HasTable("bootload_schema")) {
        // Without a version table, an existing `attempts` belongs to something else; step 1 would
        // fail on it and later steps would alter it.
        if (link.HasTable("attempts")) {
          throw StoreError(link.Shown() + " holds a table 'attempts' that bootload did not write");
        }
        // A new database starts at version 0 and then takes the same steps as an old one, so there
        // is one path to the current schema.
        link.Run("CREATE TABLE bootload_schema (version INTEGER NOT NULL)");
        link.Run("INSERT INTO bootload_schema (version) VALUES (0)");
      }
      const auto rows = link.Run("SELECT version FROM bootload_schema");
      if (rows.size() != 1 || rows[0].empty()) {
        throw StoreError(link.Shown() + " has no schema version");
      }
      const std::int64_t nVersion = IntOf(rows[0][0]);
      if (nVersion > kSchemaVersion) {
        throw StoreError(link.Shown() + " has records of schema " + std::to_string(nVersion) +
                         ", newer than this bootload's " + std::to_string(kSchemaVersion) +
                         ": use a newer bootload (the database was not changed)");
      }
      // Stored version 1 starts at n = 2 and runs SchemaSteps()[1]; a database that is current
      // runs no step and goes on to the commit, which gives the write lock back.
      for (std::int64_t n = nVersion + 1; n <= kSchemaVersion; ++n) {
        for (const std::string& szStep : SchemaSteps()[static_cast<std::size_t>(n - 1)]) {
          link.Run(szStep);
        }
      }
      if (nVersion < kSchemaVersion) {
        link.Run("UPDATE bootload_schema SET version = ?", {std::int64_t{kSchemaVersion}});
      }
      link.Run("COMMIT");
    } catch (...) {
      // Both databases undo CREATE and ALTER in a rollback, so a failed step leaves the old schema
      // and version. A failure of the rollback itself is swallowed so that the caller sees the
      // first error.
      try {
        link.Run("ROLLBACK");
      } catch (const StoreError&) {
        // The link is gone: so is its transaction.
      }
      throw;
    }
  }

  // Held around each use of the link after construction, since a link is one connection and its
  // statements must not interleave. BringForward needs no lock: no other thread has the store yet.
  std::mutex m_mutex;
  std::unique_ptr<SqlLink> m_link;
};

// Walks the text one character at a time: the lead byte gives the number of bytes to follow and
// the limits of the second. C3 A9 passes as one character; C0 80 fails at its lead byte, and E0 80
// 80 at its second, which must be at least A0.
bool ValidUtf8(const std::string& sz) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sz[i]); };
  for (std::size_t i = 0; i < sz.size();) {
    const unsigned char c = byte(i);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t nMore = 0;
    // The second byte's range: no overlong form, no surrogate, nothing past U+10FFFF.
    unsigned char nLow = 0x80;
    unsigned char nHigh = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      nMore = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      nMore = 2;
      if (c == 0xE0) nLow = 0xA0;
      if (c == 0xED) nHigh = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      nMore = 3;
      if (c == 0xF0) nLow = 0x90;
      if (c == 0xF4) nHigh = 0x8F;
    } else {
      return false;
    }
    // The last byte of the character is at i + nMore, so a text cut off inside a character is
    // refused before the bytes below are read.
    if (i + nMore >= sz.size()) return false;
    if (byte(i + 1) < nLow || byte(i + 1) > nHigh) return false;
    for (std::size_t k = 2; k <= nMore; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    i += nMore + 1;
  }
  return true;
}

}  // namespace

// PostgreSQL refuses a text with a zero byte or a broken sequence, and one such field would cost
// the whole row.
std::string StoredText(const std::string& szBytes) {
  return ValidUtf8(szBytes) ? szBytes : DisplayText(szBytes);
}

void CheckPostgresUrl(const std::string& szUrl) {
  const std::string_view szRest = std::string_view(szUrl).substr(
      szUrl.find("://") == std::string::npos ? 0 : szUrl.find("://") + 3);
  // The authority ends at the first slash or question mark, so a colon or @ in the path or the
  // parameters is not taken for part of the user.
  const std::size_t nAuthorityEnd = szRest.find_first_of("/?");
  const std::string_view szAuthority = szRest.substr(0, nAuthorityEnd);
  const std::size_t nAt = szAuthority.rfind('@');
  // Only a colon before the last @ counts: user:word@host has a password, while in user@host:5432
  // the colon belongs to the port.
  bool bPassword = nAt != std::string_view::npos &&
                   szAuthority.substr(0, nAt).find(':') != std::string_view::npos;
  if (const std::size_t nQuery = szRest.find('?'); nQuery != std::string_view::npos) {
    std::string_view szQuery = szRest.substr(nQuery + 1);
    while (!szQuery.empty()) {
      const std::string_view szPair = szQuery.substr(0, szQuery.find('&'));
      std::string szKey;
      // libpq decodes %XX in a key as in a value.
      const std::string_view szRawKey = szPair.substr(0, szPair.find('='));
      for (std::size_t i = 0; i < szRawKey.size(); ++i) {
        // Decodes pass%77ord to password, so an escaped key is found as well. A % without two
        // characters after it is kept as it is.
        if (szRawKey[i] == '%' && i + 2 < szRawKey.size()) {
          unsigned nByte = 0;
          std::from_chars(szRawKey.data() + i + 1, szRawKey.data() + i + 3, nByte, 16);
          szKey += static_cast<char>(nByte);
          i += 2;
        } else {
          szKey += szRawKey[i];
        }
      }
      if (szKey == "password") bPassword = true;
      // The last pair has no & behind it, and removing its size plus one would go past the end.
      if (szPair.size() == szQuery.size()) break;
      szQuery.remove_prefix(szPair.size() + 1);
    }
  }
  if (bPassword) {
    throw StoreError(
        "the database URL holds a password: give it in a file (--results-password-file FILE) or "
        "PGPASSFILE, never on the command line, where every process can read it");
  }
}

std::unique_ptr<ResultsStore> OpenResultsStore(const std::string& szTarget,
                                               const StoreOptions& options, bool bCreate) {
  // Making the SqlStore brings the schema forward, so even a store opened for a query takes the
  // write lock once and may change the database. bCreate has no effect on a PostgreSQL target.
  if (IsPostgresTarget(szTarget)) {
    return std::make_unique<SqlStore>(OpenPostgresLink(szTarget, options));
  }
  if (!bCreate) {
    std::error_code ec;
    if (!std::filesystem::exists(szTarget, ec)) {
      throw StoreError("cannot open the database '" + szTarget + "': there is no such file");
    }
  }
  return std::make_unique<SqlStore>(OpenSqliteLink(szTarget, bCreate));
}

}  // namespace Bootload::Station
