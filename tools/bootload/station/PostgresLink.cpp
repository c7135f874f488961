#include "station/SqlLink.h"

#if BOOTLOAD_HAS_POSTGRESQL

#include "os/ToolOs.h"

#include <bootloader/core/SecureWipe.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Bootload::Station {

namespace {

// A server that goes away mid-statement is given up after this long, so
// that a unit's end never waits on a dead link for the OS's minutes.
constexpr const char* kTcpUserTimeOutMS = "10000";
constexpr const char* kConnectTimeOutS = "10";

// libpq's words on one line (it ends them with a line end and indents hints).
std::string OneLine(const char* szText) {
  std::string sz = szText != nullptr ? szText : "";
  std::string szOut;
  for (const char c : sz) {
    if (c == '\n' || c == '\t') {
      if (!szOut.empty() && szOut.back() != ' ') szOut += ' ';
    } else {
      szOut += c;
    }
  }
  while (!szOut.empty() && szOut.back() == ' ') szOut.pop_back();
  return szOut;
}

// The password file's first line; StoreError when it does not read.
std::string ReadPasswordFile(const std::string& szPath) {
  std::ifstream file(szPath, std::ios::binary);
  std::string szPassword;
  if (!file || !std::getline(file, szPassword)) {
    throw StoreError("cannot read the password file '" + szPath + "'");
  }
  if (!szPassword.empty() && szPassword.back() == '\r') szPassword.pop_back();
  if (szPassword.empty()) throw StoreError("the password file '" + szPath + "' holds no password");
  return szPassword;
}

void IgnoreNotice(void* /*arg*/, const char* /*szMessage*/) {}

// The client library, loaded by a run's first link rather than at every
// start of bootload: it and what it pulls in (TLS, Kerberos, LDAP) cost a
// process start several milliseconds, which every file-version and check
// would pay. Only its declarations come from libpq-fe.h.
constexpr const char* kClientLibrary = "libpq.so.5";

class ClientLibrary {
 public:
  ClientLibrary() : m_library(kClientLibrary, m_error) {
    if (!m_library.Loaded()) {
      throw StoreError("cannot load the PostgreSQL client library " + std::string(kClientLibrary) +
                       " (Debian package libpq5): " + m_error);
    }
    Bind("PQconnectdbParams", connectdbParams);
    Bind("PQstatus", status);
    Bind("PQerrorMessage", errorMessage);
    Bind("PQfinish", finish);
    Bind("PQsetNoticeProcessor", setNoticeProcessor);
    Bind("PQexecParams", execParams);
    Bind("PQresultStatus", resultStatus);
    Bind("PQresultErrorMessage", resultErrorMessage);
    Bind("PQclear", clear);
    Bind("PQntuples", ntuples);
    Bind("PQnfields", nfields);
    Bind("PQgetisnull", getisnull);
    Bind("PQgetvalue", getvalue);
    Bind("PQgetlength", getlength);
  }

  decltype(&::PQconnectdbParams) connectdbParams = nullptr;
  decltype(&::PQstatus) status = nullptr;
  decltype(&::PQerrorMessage) errorMessage = nullptr;
  decltype(&::PQfinish) finish = nullptr;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor = nullptr;
  decltype(&::PQexecParams) execParams = nullptr;
  decltype(&::PQresultStatus) resultStatus = nullptr;
  decltype(&::PQresultErrorMessage) resultErrorMessage = nullptr;
  decltype(&::PQclear) clear = nullptr;
  decltype(&::PQntuples) ntuples = nullptr;
  decltype(&::PQnfields) nfields = nullptr;
  decltype(&::PQgetisnull) getisnull = nullptr;
  decltype(&::PQgetvalue) getvalue = nullptr;
  decltype(&::PQgetlength) getlength = nullptr;

 private:
  template <typename Function>
  void Bind(const char* szName, Function& function) {
    if (!m_library.Bind(szName, function)) {
      throw StoreError("the PostgreSQL client library " + std::string(kClientLibrary) + " has no " +
                       szName);
    }
  }

  std::string m_error;
  Os::SharedLibrary m_library;
};

class PostgresLink final : public SqlLink {
 public:
  PostgresLink(const std::string& szUrl, const StoreOptions& options) : m_url(szUrl) {
    CheckPostgresUrl(szUrl);
    m_pq = std::make_unique<const ClientLibrary>();
    // The environment is readable by other tools of the same user, and a
    // station's scripts tend to leave it set: the password comes from a file only.
    if (std::getenv("PGPASSWORD") != nullptr) {
      throw StoreError(
          "PGPASSWORD is set: bootload takes the database password only from "
          "--results-password-file or PGPASSFILE");
    }
    std::string szPassword;
    if (!options.szPasswordFile.empty()) szPassword = ReadPasswordFile(options.szPasswordFile);
    const char* keys[] = {"dbname",           "connect_timeout", "tcp_user_timeout",
                          "application_name", "password",        nullptr};
    const char* values[] = {szUrl.c_str(),
                            kConnectTimeOutS,
                            kTcpUserTimeOutMS,
                            "bootload",
                            szPassword.empty() ? nullptr : szPassword.c_str(),
                            nullptr};
    if (szPassword.empty()) keys[4] = nullptr;
    m_conn = m_pq->connectdbParams(keys, values, 1);
    Bootloader::Core::SecureWipe(szPassword);
    if (m_conn == nullptr || m_pq->status(m_conn) != CONNECTION_OK) {
      const std::string szWhy =
          m_conn != nullptr ? OneLine(m_pq->errorMessage(m_conn)) : "no memory";
      m_pq->finish(m_conn);
      m_conn = nullptr;
      throw StoreError("cannot reach " + Shown() + ": " + szWhy);
    }
    m_pq->setNoticeProcessor(m_conn, IgnoreNotice, nullptr);
  }
  ~PostgresLink() override { m_pq->finish(m_conn); }

  std::vector<SqlRow> Execute(const std::string& szSql,
                              const std::vector<SqlValue>& params) override {
    // `?` becomes $1, $2, ...: the store's SQL holds no `?` of its own.
    std::string szNumbered;
    int nParam = 0;
    for (const char c : szSql) {
      if (c == '?') {
        // Appended in two steps: g++ 12 at -O3 sees a false overlap in "$" + text.
        szNumbered += '$';
        szNumbered += std::to_string(++nParam);
      } else {
        szNumbered += c;
      }
    }
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (const auto* pInt = std::get_if<std::int64_t>(&params[i])) {
        texts[i] = std::to_string(*pInt);
      } else if (const auto* pReal = std::get_if<double>(&params[i])) {
        char sz[40];
        std::snprintf(sz, sizeof sz, "%.17g", *pReal);
        texts[i] = sz;
      } else if (const auto* pText = std::get_if<std::string>(&params[i])) {
        texts[i] = *pText;
      } else {
        continue;
      }
      values[i] = texts[i].c_str();
    }
    PGresult* pResult =
        m_pq->execParams(m_conn, szNumbered.c_str(), static_cast<int>(params.size()), nullptr,
                         values.data(), nullptr, nullptr, 0);
    const ExecStatusType eStatus = m_pq->resultStatus(pResult);
    if (eStatus != PGRES_COMMAND_OK && eStatus != PGRES_TUPLES_OK) {
      std::string szWhy = OneLine(m_pq->resultErrorMessage(pResult));
      if (szWhy.empty()) szWhy = OneLine(m_pq->errorMessage(m_conn));
      m_pq->clear(pResult);
      throw StoreError(Shown() + ": " + szWhy);
    }
    std::vector<SqlRow> rows;
    const int nRows = m_pq->ntuples(pResult);
    const int nColumns = m_pq->nfields(pResult);
    rows.reserve(static_cast<std::size_t>(nRows));
    for (int r = 0; r < nRows; ++r) {
      SqlRow row;
      for (int c = 0; c < nColumns; ++c) {
        if (m_pq->getisnull(pResult, r, c) != 0) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(m_pq->getvalue(pResult, r, c),
                                       static_cast<std::size_t>(m_pq->getlength(pResult, r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    m_pq->clear(pResult);
    return rows;
  }

  void BeginWrite() override {
    Run("BEGIN", {});
    // One key for every bootload: the stations that bring the schema forward
    // at once do it one after the other.
    Run("SELECT pg_advisory_xact_lock(7405001)", {});
  }

  bool HasTable(const std::string& szName) override {
    return !Run("SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() "
                "AND table_name = ?",
                {szName})
                .empty();
  }

  [[nodiscard]] std::string Shown() const override { return "the database " + m_url; }

 private:
  std::string m_url;
  std::unique_ptr<const ClientLibrary> m_pq;
  PGconn* m_conn = nullptr;
};

}  // namespace

std::unique_ptr<SqlLink> OpenPostgresLink(const std::string& szUrl, const StoreOptions& options) {
  return std::make_unique<PostgresLink>(szUrl, options);
}

}  // namespace Bootload::Station

#else

namespace Bootload::Station {

std::unique_ptr<SqlLink> OpenPostgresLink(const std::string& szUrl,
                                          const StoreOptions& /*options*/) {
  CheckPostgresUrl(szUrl);
  throw StoreError("cannot reach the database " + szUrl +
                   ": this bootload was built without PostgreSQL");
}

}  // namespace Bootload::Station

#endif
