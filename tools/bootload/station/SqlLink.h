// One connection to a database, as the store of attempts uses it: statements
// with `?` parameters and rows of texts, whichever database answers. The
// store's SQL (station/SqlStore.cpp) is written once for both; each link
// says only what differs (how a write transaction begins, how a table is
// looked up).
#pragma once

#include "station/Records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace Bootload::Station {

// A parameter: NULL, an integer, a real or a text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
// A row of a result: each column as its text, or none for NULL.
using SqlRow = std::vector<std::optional<std::string>>;

class SqlLink {
 public:
  SqlLink() = default;
  SqlLink(const SqlLink&) = delete;
  SqlLink& operator=(const SqlLink&) = delete;
  virtual ~SqlLink() = default;

  // One statement, its `?` bound to `params` in order; its rows. Throws
  // StoreError naming the database.
  std::vector<SqlRow> Run(const std::string& szSql, const std::vector<SqlValue>& params = {}) {
    return Execute(szSql, params);
  }
  // Begins a transaction that holds the database's write lock from its start,
  // so that two processes that bring a schema forward do it one after the other.
  virtual void BeginWrite() = 0;
  [[nodiscard]] virtual bool HasTable(const std::string& szName) = 0;
  // The database as an error names it.
  [[nodiscard]] virtual std::string Shown() const = 0;

 protected:
  virtual std::vector<SqlRow> Execute(const std::string& szSql,
                                      const std::vector<SqlValue>& params) = 0;
};

// The SQLite file szPath in WAL mode with a busy time-out; created with
// bCreate. Throws StoreError (also in a build without SQLite).
std::unique_ptr<SqlLink> OpenSqliteLink(const std::string& szPath, bool bCreate);
// The PostgreSQL server of szUrl (which holds no password: see
// CheckPostgresUrl). Throws StoreError (also in a build without libpq).
std::unique_ptr<SqlLink> OpenPostgresLink(const std::string& szUrl, const StoreOptions& options);
// Throws StoreError when szUrl holds a password (in its user part or as a
// parameter); the error never shows it.
void CheckPostgresUrl(const std::string& szUrl);

// A text as a database column takes it: valid UTF-8 without zero bytes as it
// is, any other byte string as the terminal shows it (DisplayText).
[[nodiscard]] std::string StoredText(const std::string& szBytes);

}  // namespace Bootload::Station
