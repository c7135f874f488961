/*
 * Runs the store's SQL on an SQLite file, through a library that is loaded at run time. Opening a
 * link loads the library, opens the file, sets the busy time-out and then the journal; after that
 * each statement is looked up or prepared, bound, stepped to its end and its rows copied out as
 * texts. The connection and its cache of statements are shared by all calls without a lock, so
 * callers must take turns, as SqlStore does with its mutex. In a build without SQLite, opening
 * throws a StoreError instead.
 */
#include "station/SqlLink.h"

#if BOOTLOAD_HAS_SQLITE

#include "os/ToolOs.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace Bootload::Station {

namespace {

// Several fleet processes on one machine write to one file: a writer waits
// this long for another's transaction (each is one attempt, milliseconds).
constexpr int kBusyTimeOutMS = 15000;

// The library, loaded by a run's first database rather than at every start
// of bootload: loading and binding it costs a start about a third of a
// millisecond, which every file-version and check would pay. Only its
// declarations come from sqlite3.h.
constexpr const char* kLibrary = "libsqlite3.so.0";

// Holds one pointer per SQLite function in use. The constructor binds them all or throws, so an
// object that exists can be called without null checks.
class Library {
 public:
  Library() : m_library(kLibrary, m_error) {
    if (!m_library.Loaded()) {
      throw StoreError("cannot load the SQLite library " + std::string(kLibrary) +
                       " (Debian package libsqlite3-0): " + m_error);
    }
    Bind("sqlite3_open_v2", openV2);
    Bind("sqlite3_close", close);
    Bind("sqlite3_errmsg", errmsg);
    Bind("sqlite3_errcode", errcode);
    Bind("sqlite3_extended_result_codes", extendedResultCodes);
    Bind("sqlite3_busy_timeout", busyTimeout);
    Bind("sqlite3_prepare_v2", prepareV2);
    Bind("sqlite3_finalize", finalize);
    Bind("sqlite3_reset", reset);
    Bind("sqlite3_clear_bindings", clearBindings);
    Bind("sqlite3_step", step);
    Bind("sqlite3_column_count", columnCount);
    Bind("sqlite3_column_type", columnType);
    Bind("sqlite3_column_text", columnText);
    Bind("sqlite3_column_bytes", columnBytes);
    Bind("sqlite3_bind_int64", bindInt64);
    Bind("sqlite3_bind_double", bindDouble);
    Bind("sqlite3_bind_text", bindText);
    Bind("sqlite3_bind_null", bindNull);
  }

  // The types come from the header through decltype, which needs no symbol at link time. A new
  // function needs a pointer here and a Bind line in the constructor; without the latter it stays
  // null.
  decltype(&::sqlite3_open_v2) openV2 = nullptr;
  decltype(&::sqlite3_close) close = nullptr;
  decltype(&::sqlite3_errmsg) errmsg = nullptr;
  decltype(&::sqlite3_errcode) errcode = nullptr;
  decltype(&::sqlite3_extended_result_codes) extendedResultCodes = nullptr;
  decltype(&::sqlite3_busy_timeout) busyTimeout = nullptr;
  decltype(&::sqlite3_prepare_v2) prepareV2 = nullptr;
  decltype(&::sqlite3_finalize) finalize = nullptr;
  decltype(&::sqlite3_reset) reset = nullptr;
  decltype(&::sqlite3_clear_bindings) clearBindings = nullptr;
  decltype(&::sqlite3_step) step = nullptr;
  decltype(&::sqlite3_column_count) columnCount = nullptr;
  decltype(&::sqlite3_column_type) columnType = nullptr;
  decltype(&::sqlite3_column_text) columnText = nullptr;
  decltype(&::sqlite3_column_bytes) columnBytes = nullptr;
  decltype(&::sqlite3_bind_int64) bindInt64 = nullptr;
  decltype(&::sqlite3_bind_double) bindDouble = nullptr;
  decltype(&::sqlite3_bind_text) bindText = nullptr;
  decltype(&::sqlite3_bind_null) bindNull = nullptr;

 private:
  template <typename Function>
  void Bind(const char* szName, Function& function) {
    if (!m_library.Bind(szName, function)) {
      throw StoreError("the SQLite library " + std::string(kLibrary) + " has no " + szName);
    }
  }

  // Declared before m_library, whose constructor is handed this text: members are built in order
  // of declaration, so the string must exist first.
  std::string m_error;
  Os::SharedLibrary m_library;
};

class SqliteLink final : public SqlLink {
 public:
  SqliteLink(const std::string& szPath, bool bCreate)
      : m_path(szPath), m_lib(std::make_unique<const Library>()) {
    // NOMUTEX turns off SQLite's own lock on the connection, which leaves it to the caller to keep
    // two threads from using it at once. Without bCreate a missing file is an error.
    const int nFlags =
        SQLITE_OPEN_READWRITE | (bCreate ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    // A failed open usually still yields a handle, which holds the message and has to be closed.
    // The message is copied first because it belongs to the handle; closing a null one does
    // nothing.
    if (m_lib->openV2(szPath.c_str(), &m_db, nFlags, nullptr) != SQLITE_OK) {
      const std::string szWhy =
          m_db != nullptr ? m_lib->errmsg(m_db) : std::string("out of memory");
      m_lib->close(m_db);
      m_db = nullptr;
      throw StoreError("cannot open the database '" + szPath + "': " + szWhy);
    }
    m_lib->extendedResultCodes(m_db, 1);
    m_lib->busyTimeout(m_db, kBusyTimeOutMS);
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

  // Each call runs the statement to its end and returns copies, so no cursor stays open between
  // calls and the rows outlive the statement.
  std::vector<SqlRow> Execute(const std::string& szSql,
                              const std::vector<SqlValue>& params) override {
    sqlite3_stmt* pStatement = Prepared(szSql);
    // The statement comes from the cache and may have been left in the middle by an error. A reset
    // keeps the old bindings, so they are cleared too: a parameter not given reads as NULL, not as
    // the last call's value.
    m_lib->reset(pStatement);
    m_lib->clearBindings(pStatement);
    // SQLite counts parameters from 1, the vector from 0.
    for (std::size_t i = 0; i < params.size(); ++i)
      Bind(pStatement, static_cast<int>(i) + 1, params[i]);
    std::vector<SqlRow> rows;
    for (;;) {
      const int nStep = m_lib->step(pStatement);
      if (nStep == SQLITE_DONE) break;
      if (nStep != SQLITE_ROW) {
        const std::string szWhy = m_lib->errmsg(m_db);
        m_lib->reset(pStatement);
        throw StoreError(Shown() + ": " + szWhy);
      }
      SqlRow row;
      const int nColumns = m_lib->columnCount(pStatement);
      for (int c = 0; c < nColumns; ++c) {
        // The type is asked before the text, since reading the text may convert the value and
        // leave its type undefined.
        if (m_lib->columnType(pStatement, c) == SQLITE_NULL) {
          row.emplace_back();
          continue;
        }
        // Numbers come out as text too, 42 as "42". The length is asked after the text because it
        // then counts the converted form, and the copy is needed because the pointer ends with the
        // next step.
        const auto* pText = m_lib->columnText(pStatement, c);
        row.emplace_back(
            std::string(reinterpret_cast<const char*>(pText),
                        static_cast<std::size_t>(m_lib->columnBytes(pStatement, c))));
      }
      rows.push_back(std::move(row));
    }
    m_lib->reset(pStatement);
    return rows;
  }

  // A plain BEGIN takes the write lock only at the first write, so two processes could both read
  // the old schema version before either changed it.
  void BeginWrite() override { Run("BEGIN IMMEDIATE"); }

  bool HasTable(const std::string& szName) override {
    return !Run("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {szName}).empty();
  }

  [[nodiscard]] std::string Shown() const override { return "the database '" + m_path + "'"; }

 private:
  // The statements go first: sqlite3_close refuses a connection that still has some, and would
  // leave the file open. m_lib is a member, so it is still there when the destructor calls this.
  void Close() {
    for (auto& [szSql, pStatement] : m_statements) m_lib->finalize(pStatement);
    m_statements.clear();
    m_lib->close(m_db);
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
        // Extended codes are on, so the low byte is compared: SQLITE_BUSY_RECOVERY is 261, and 261
        // & 0xFF is 5, SQLITE_BUSY.
        if ((m_lib->errcode(m_db) & 0xFF) != SQLITE_BUSY) throw;
        if (std::chrono::steady_clock::now() > until) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  // Keeps one statement per SQL text until Close, so a repeated write is parsed once; queries that
  // differ in their limit are separate entries. Statements from prepare_v2 are prepared again by
  // SQLite after a schema change, so cached ones survive the schema steps.
  sqlite3_stmt* Prepared(const std::string& szSql) {
    if (const auto it = m_statements.find(szSql); it != m_statements.end()) return it->second;
    sqlite3_stmt* pStatement = nullptr;
    if (m_lib->prepareV2(m_db, szSql.c_str(), static_cast<int>(szSql.size()), &pStatement,
                           nullptr) != SQLITE_OK) {
      // A file that is no SQLite database says so here, at its first statement.
      throw StoreError(Shown() + ": " + m_lib->errmsg(m_db));
    }
    m_statements.emplace(szSql, pStatement);
    return pStatement;
  }

  void Bind(sqlite3_stmt* pStatement, int nIndex, const SqlValue& value) {
    int nResult = SQLITE_OK;
    if (const auto* pInt = std::get_if<std::int64_t>(&value)) {
      nResult = m_lib->bindInt64(pStatement, nIndex, *pInt);
    } else if (const auto* pReal = std::get_if<double>(&value)) {
      nResult = m_lib->bindDouble(pStatement, nIndex, *pReal);
    } else if (const auto* pText = std::get_if<std::string>(&value)) {
      // TRANSIENT makes SQLite copy the text, so the binding does not depend on how long the
      // caller's value lives.
      nResult = m_lib->bindText(pStatement, nIndex, pText->data(),
                                  static_cast<int>(pText->size()), SQLITE_TRANSIENT);
    } else {
      nResult = m_lib->bindNull(pStatement, nIndex);
    }
    if (nResult != SQLITE_OK) throw StoreError(Shown() + ": " + m_lib->errmsg(m_db));
  }

  std::string m_path;
  std::unique_ptr<const Library> m_lib;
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

// Has the same signature as the other build's function, so callers need no condition of their own
// and learn of the lack as an ordinary StoreError.
std::unique_ptr<SqlLink> OpenSqliteLink(const std::string& szPath, bool /*bCreate*/) {
  throw StoreError("cannot open the database '" + szPath +
                   "': this bootload was built without SQLite");
}

}  // namespace Bootload::Station

#endif
