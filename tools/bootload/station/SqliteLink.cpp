#include "station/SqlLink.h"

#if BOOTLOAD_HAS_SQLITE

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <thread>

namespace Bootload::Station {

namespace {

// Several fleet processes on one machine write to one file: a writer waits
// this long for another's transaction (each is one attempt, milliseconds).
constexpr int kBusyTimeOutMS = 15000;

class SqliteLink final : public SqlLink {
 public:
  SqliteLink(const std::string& szPath, bool bCreate) : m_path(szPath) {
    const int nFlags =
        SQLITE_OPEN_READWRITE | (bCreate ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(szPath.c_str(), &m_db, nFlags, nullptr) != SQLITE_OK) {
      const std::string szWhy =
          m_db != nullptr ? sqlite3_errmsg(m_db) : std::string("out of memory");
      sqlite3_close(m_db);
      m_db = nullptr;
      throw StoreError("cannot open the database '" + szPath + "': " + szWhy);
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeOutMS);
    try {
      // WAL: readers never block the writer and a kill leaves every committed
      // attempt; FULL: each commit is on the disk before the unit is shown as ended.
      Journal();
      Run("PRAGMA synchronous = FULL");
    } catch (...) {
      Close();
      throw;
    }
  }
  ~SqliteLink() override { Close(); }

  std::vector<SqlRow> Execute(const std::string& szSql,
                              const std::vector<SqlValue>& params) override {
    sqlite3_stmt* pStatement = Prepared(szSql);
    sqlite3_reset(pStatement);
    sqlite3_clear_bindings(pStatement);
    for (std::size_t i = 0; i < params.size(); ++i)
      Bind(pStatement, static_cast<int>(i) + 1, params[i]);
    std::vector<SqlRow> rows;
    for (;;) {
      const int nStep = sqlite3_step(pStatement);
      if (nStep == SQLITE_DONE) break;
      if (nStep != SQLITE_ROW) {
        const std::string szWhy = sqlite3_errmsg(m_db);
        sqlite3_reset(pStatement);
        throw StoreError(Shown() + ": " + szWhy);
      }
      SqlRow row;
      const int nColumns = sqlite3_column_count(pStatement);
      for (int c = 0; c < nColumns; ++c) {
        if (sqlite3_column_type(pStatement, c) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        const auto* pText = sqlite3_column_text(pStatement, c);
        row.emplace_back(
            std::string(reinterpret_cast<const char*>(pText),
                        static_cast<std::size_t>(sqlite3_column_bytes(pStatement, c))));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(pStatement);
    return rows;
  }

  void BeginWrite() override { Run("BEGIN IMMEDIATE"); }

  bool HasTable(const std::string& szName) override {
    return !Run("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {szName}).empty();
  }

  [[nodiscard]] std::string Shown() const override { return "the database '" + m_path + "'"; }

 private:
  void Close() {
    for (auto& [szSql, pStatement] : m_statements) sqlite3_finalize(pStatement);
    m_statements.clear();
    sqlite3_close(m_db);
    m_db = nullptr;
  }

  // The switch to WAL needs the file to itself for a moment: a process that
  // meets another's open waits for it as a writer would.
  void Journal() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeOutMS);
    for (;;) {
      try {
        const auto rows = Run("PRAGMA journal_mode = WAL");
        if (!rows.empty() && rows[0][0] == "wal") return;
        throw StoreError(Shown() + " does not take the WAL journal");
      } catch (const StoreError&) {
        if ((sqlite3_errcode(m_db) & 0xFF) != SQLITE_BUSY) throw;
        if (std::chrono::steady_clock::now() > until) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  sqlite3_stmt* Prepared(const std::string& szSql) {
    if (const auto it = m_statements.find(szSql); it != m_statements.end()) return it->second;
    sqlite3_stmt* pStatement = nullptr;
    if (sqlite3_prepare_v2(m_db, szSql.c_str(), static_cast<int>(szSql.size()), &pStatement,
                           nullptr) != SQLITE_OK) {
      // A file that is no SQLite database says so here, at its first statement.
      throw StoreError(Shown() + ": " + sqlite3_errmsg(m_db));
    }
    m_statements.emplace(szSql, pStatement);
    return pStatement;
  }

  void Bind(sqlite3_stmt* pStatement, int nIndex, const SqlValue& value) {
    int nResult = SQLITE_OK;
    if (const auto* pInt = std::get_if<std::int64_t>(&value)) {
      nResult = sqlite3_bind_int64(pStatement, nIndex, *pInt);
    } else if (const auto* pReal = std::get_if<double>(&value)) {
      nResult = sqlite3_bind_double(pStatement, nIndex, *pReal);
    } else if (const auto* pText = std::get_if<std::string>(&value)) {
      nResult = sqlite3_bind_text(pStatement, nIndex, pText->data(),
                                  static_cast<int>(pText->size()), SQLITE_TRANSIENT);
    } else {
      nResult = sqlite3_bind_null(pStatement, nIndex);
    }
    if (nResult != SQLITE_OK) throw StoreError(Shown() + ": " + sqlite3_errmsg(m_db));
  }

  std::string m_path;
  sqlite3* m_db = nullptr;
  std::map<std::string, sqlite3_stmt*> m_statements;
};

}  // namespace

std::unique_ptr<SqlLink> OpenSqliteLink(const std::string& szPath, bool bCreate) {
  return std::make_unique<SqliteLink>(szPath, bCreate);
}

}  // namespace Bootload::Station

#else

namespace Bootload::Station {

std::unique_ptr<SqlLink> OpenSqliteLink(const std::string& szPath, bool /*bCreate*/) {
  throw StoreError("cannot open the database '" + szPath +
                   "': this bootload was built without SQLite");
}

}  // namespace Bootload::Station

#endif
