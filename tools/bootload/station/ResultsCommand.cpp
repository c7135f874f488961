/*
 * Runs the results command: it checks the arguments, turns them into a RecordFilter, opens the
 * store, and prints either the attempts or the hourly summary. AddResultsOptions fills a
 * ResultsArgs while the command line is parsed; RunResultsWith then validates it through FilterOf
 * before any store is opened. Each of the two views can be written as JSON lines, as CSV or as an
 * aligned table. Records go to io.out and errors to io.err, so redirected output holds data only.
 * Mistakes in the command line end in kExitUsage, a store that fails in kExitFailed.
 */
#include "station/ResultsCommand.h"

#include "Console.h"
#include "Errors.h"
#include "ExitCodes.h"
#include "station/SqlLink.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <vector>

namespace Bootload::Station {

namespace {

// Counted in columns, not bytes; the last column of a table is exempt, so long details are shown
// whole.
constexpr std::size_t kMaxColumn = 40;

// A stored text for a terminal or a CSV cell: no control bytes.
std::string Cell(const std::string& sz) {
  // A line end or an escape byte in a stored text would otherwise break the row or steer the
  // terminal. Bytes from 0x80 up are kept, so UTF-8 letters survive.
  std::string szOut;
  for (const char c : sz) {
    const auto u = static_cast<unsigned char>(c);
    szOut += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  return szOut;
}

// UTF-8 letters count one column each.
std::size_t Columns(const std::string& sz) {
  // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which is one for
  // each character.
  return static_cast<std::size_t>(std::count_if(
      sz.begin(), sz.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts or pads a text to exactly nWidth columns. The cut falls only where a new character starts,
// so a multi-byte letter is never split. nColumns cannot pass nWidth, which keeps the subtraction
// for the padding from wrapping around.
std::string Fit(const std::string& sz, std::size_t nWidth) {
  std::string szOut;
  std::size_t nColumns = 0;
  for (std::size_t i = 0; i < sz.size(); ++i) {
    const bool bStart = (static_cast<unsigned char>(sz[i]) & 0xC0) != 0x80;
    if (bStart && nColumns == nWidth) break;
    if (bStart) ++nColumns;
    szOut += sz[i];
  }
  return szOut + std::string(nWidth - nColumns, ' ');
}

// Rows of cells as a table: each column as wide as its widest cell (at most
// kMaxColumn), the last one as it is.
void PrintTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: the list of widths grows to the longest row and never shrinks.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t c = 0; c < row.size(); ++c) {
      widths[c] = std::min(kMaxColumn, std::max(widths[c], Columns(row[c])));
    }
  }
  for (const auto& row : rows) {
    std::string szLine;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Two spaces separate the columns. The last cell is neither cut nor padded.
      szLine += c + 1 == row.size() ? row[c] : Fit(row[c], widths[c]) + "  ";
    }
    while (!szLine.empty() && szLine.back() == ' ') szLine.pop_back();
    out << szLine << '\n';
  }
}

std::string Fixed(double d, int nDecimals) {
  char sz[40];
  std::snprintf(sz, sizeof sz, "%.*f", nDecimals, d);
  return sz;
}

// Gives "no-answer 3, " style pairs of reason and count in the order of topReasons, joined by the
// separator; empty when nothing failed.
std::string ReasonsText(const HourSummary& row, const char* szSeparator) {
  std::string sz;
  for (const ReasonCount& reason : row.topReasons) {
    if (!sz.empty()) sz += szSeparator;
    sz += reason.szReason + " " + std::to_string(reason.nAttempts);
  }
  return sz;
}

// Without records, JSON prints nothing, CSV its header alone, and the table its header and "0
// attempts".
void ShowRecords(std::ostream& out, const ResultsArgs& a,
                 const std::vector<AttemptRecord>& records) {
  if (a.bJson) {
    for (const AttemptRecord& r : records) out << RecordJson(r) << '\n';
    return;
  }
  // The order of these cells has to match the CSV header below, name for name; a column added to
  // one must be added to the other at the same place. Absent optional values become empty cells,
  // so each row keeps its full number of fields.
  const auto columns = [](const AttemptRecord& r) {
    return std::vector<std::string>{TimeText(r.nStartMS),
                                    r.szStation,
                                    r.szOperator,
                                    r.szUnit,
                                    r.szDevice,
                                    r.szIdentity,
                                    r.szOperation,
                                    r.szImage,
                                    r.szImageSha256,
                                    r.nSlot ? std::to_string(*r.nSlot) : "",
                                    r.szBootloaderVersion,
                                    r.slotAfter ? r.slotAfter->szName : "",
                                    r.slotAfter ? std::to_string(r.slotAfter->nLength) : "",
                                    r.slotAfter ? CrcText(r.slotAfter->nCrc) : "",
                                    r.szResult,
                                    r.szReason,
                                    std::to_string(r.nRetries),
                                    r.bFinal ? "1" : "0",
                                    Fixed(r.dDurationS, 3),
                                    r.szDetail,
                                    r.szAttemptId,
                                    r.szRunId,
                                    r.szToolVersion};
  };
  if (a.bCsv) {
    out << "start,station,operator,unit,device,identity,operation,image,image_sha256,slot,"
           "bootloader_version,slot_name,slot_length,slot_crc,result,reason,retries,final,"
           "duration_s,detail,attempt_id,run_id,tool_version\r\n";
    for (const AttemptRecord& r : records) {
      std::string szLine;
      for (const std::string& sz : columns(r)) {
        // Relies on the first cell, the start time, never being empty. With a column that can be
        // empty in front, its comma would be lost and the row would shift.
        if (!szLine.empty()) szLine += ',';
        szLine += CsvField(Cell(sz));
      }
      out << szLine << "\r\n";
    }
    return;
  }
  std::vector<std::vector<std::string>> rows = {{"start", "station", "unit", "operation", "image",
                                                 "slot", "result", "reason", "retry", "seconds",
                                                 "detail"}};
  for (const AttemptRecord& r : records) {
    // The first 19 characters of the start end at the seconds: "2024-05-01T08:00:30.250Z" is shown
    // as "2024-05-01T08:00:30".
    rows.push_back({TimeText(r.nStartMS).substr(0, 19), Cell(r.szStation), Cell(r.szUnit),
                    r.szOperation, Cell(r.szImage), r.nSlot ? std::to_string(*r.nSlot) : "-",
                    r.szResult, r.szReason, std::to_string(r.nRetries), Fixed(r.dDurationS, 1),
                    Cell(r.szDetail)});
  }
  PrintTable(out, rows);
  out << records.size() << (records.size() == 1 ? " attempt\n" : " attempts\n");
}

void ShowSummary(std::ostream& out, const ResultsArgs& a, const std::vector<HourSummary>& rows) {
  // For the table only: 2 of 3 units is shown as "66.7%", while the CSV below writes the fraction
  // 0.6667. An hour without first attempts shows "-" here and an empty field there.
  const auto yield = [](const HourSummary& row) {
    const auto dYield = row.FirstPassYield();
    return dYield ? Fixed(*dYield * 100.0, 1) + "%" : std::string("-");
  };
  if (a.bJson) {
    for (const HourSummary& row : rows) out << SummaryJson(row) << '\n';
    return;
  }
  if (a.bCsv) {
    out << "hour,image,image_sha256,attempts,failed_attempts,first_units,first_pass,"
           "first_pass_yield,top_reasons\r\n";
    for (const HourSummary& row : rows) {
      const auto dYield = row.FirstPassYield();
      // The reasons are joined with "; " because a comma would force quotes around each cell that
      // lists several.
      out << TimeText(row.nHourMS) << ',' << CsvField(Cell(row.szImage)) << ',' << row.szImageSha256
          << ',' << row.nAttempts << ',' << row.nFailedAttempts << ',' << row.nFirstUnits << ','
          << row.nFirstPass << ',' << (dYield ? Fixed(*dYield, 4) : "") << ','
          << CsvField(ReasonsText(row, "; ")) << "\r\n";
    }
    return;
  }
  std::vector<std::vector<std::string>> table = {
      {"hour", "image", "attempts", "failed", "first", "first-pass", "yield", "top reasons"}};
  for (const HourSummary& row : rows) {
    // Sixteen characters keep the hour and its minutes, as in "2024-05-01T08:00".
    table.push_back({TimeText(row.nHourMS).substr(0, 16), Cell(row.szImage),
                     std::to_string(row.nAttempts), std::to_string(row.nFailedAttempts),
                     std::to_string(row.nFirstUnits), std::to_string(row.nFirstPass), yield(row),
                     ReasonsText(row, ", ")});
  }
  PrintTable(out, table);
}

}  // namespace

// The options are bound to the fields of `a` by reference and filled when the app parses, so `a`
// has to outlive the parsing. Times stay text at this point; FilterOf converts them.
void AddResultsOptions(CLI::App& app, ResultsArgs& a) {
  app.add_option("DB", a.szTarget,
                 "the records: an SQLite file (.db, .sqlite, .sqlite3) or a postgresql:// URL")
      ->required();
  app.add_option("--since", a.szSince,
                 "attempts that started at or after T: 2024-05-01, 2024-05-01T08:00[:00] (UTC), "
                 "or an age such as 90m, 12h, 7d")
      ->type_name("T");
  app.add_option("--until", a.szUntil, "attempts that started before T (as --since)")
      ->type_name("T");
  app.add_option("--unit", a.szUnit, "the attempts on this unit id")->type_name("ID");
  app.add_option("--image", a.szImage, "the attempts with this image: its file name or SHA-256")
      ->type_name("NAME");
  app.add_option("--station", a.szStation, "the attempts of this station")->type_name("NAME");
  app.add_flag("--failed", a.bFailed, "only the attempts that did not succeed");
  // The range starts at 1, which leaves 0 in nLimit to mean that no limit was given.
  app.add_option("--limit", a.nLimit, "only the newest N attempts")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 30))
      ->type_name("N");
  app.add_flag("--summary", a.bSummary,
               "per image and hour: attempts, first-pass yield and the top failure reasons");
  app.add_flag("--csv", a.bCsv, "CSV on stdout");
  app.add_flag("--json", a.bJson, "one JSON object a line on stdout");
  app.add_option("--results-password-file", a.szPasswordFile,
                 "the PostgreSQL password, on the first line of FILE (else PGPASSFILE)")
      ->type_name("FILE");
}

// Turns the parsed arguments into the store's filter and throws UsageError for values or
// combinations that make no sense. Both times are measured from the same nNowMS, so two ages
// compare exactly: "--since 12h --until 6h" is a window of six hours.
RecordFilter FilterOf(const ResultsArgs& a, std::int64_t nNowMS) {
  RecordFilter filter;
  const auto time = [&](const std::string& szText, const char* szOption) {
    const auto nMS = ParseTimeArg(szText, nNowMS);
    if (!nMS) {
      throw UsageError(std::string(szOption) + " '" + szText +
                       "' is no time: 2024-05-01, 2024-05-01T08:00, 2024-05-01T08:00:30 (UTC) "
                       "or an age such as 90m, 12h, 7d");
    }
    return *nMS;
  };
  // An empty text counts as an option not given and leaves that side of the window open.
  if (!a.szSince.empty()) filter.nSinceMS = time(a.szSince, "--since");
  if (!a.szUntil.empty()) filter.nUntilMS = time(a.szUntil, "--until");
  // Equal times are refused too: since is inclusive and until exclusive, so such a window could
  // hold no attempt.
  if (filter.nSinceMS && filter.nUntilMS && *filter.nUntilMS <= *filter.nSinceMS) {
    throw UsageError("--until " + a.szUntil + " is not after --since " + a.szSince);
  }
  if (a.bCsv && a.bJson) throw UsageError("give --csv or --json, not both");
  // A summary ignores both filter fields, so the combination is refused instead of silently
  // printing figures that were not narrowed.
  if (a.bSummary && (a.bFailed || a.nLimit > 0)) {
    throw UsageError("--summary counts every attempt: --failed and --limit are for the list");
  }
  filter.szUnit = a.szUnit;
  filter.szImage = a.szImage;
  filter.szStation = a.szStation;
  filter.bFailed = a.bFailed;
  filter.nLimit = a.nLimit;
  return filter;
}

int RunResultsWith(const ResultsArgs& a, const BootloadIo& io) {
  Console console(io.err, io.bErrIsTerminal, false);
  // Reports the error, then the usage text, and yields the exit code, so each early exit below is
  // a single return.
  const auto usage = [&](const std::string& szError) {
    console.Error(szError);
    io.err << kResultsUsage << std::endl;
    return kExitUsage;
  };
  if (!IsPostgresTarget(a.szTarget) && !IsSqliteTarget(a.szTarget)) {
    return usage(
        "results reads an SQLite file (.db, .sqlite, .sqlite3) or a postgresql:// URL, "
        "not '" +
        a.szTarget + "'");
  }
  if (!a.szPasswordFile.empty() && !IsPostgresTarget(a.szTarget)) {
    return usage("--results-password-file is for a postgresql:// database");
  }
  RecordFilter filter;
  // Everything that can be judged from the command line alone is settled in this block. A
  // StoreError raised here therefore counts as a usage error, whereas one from the block below
  // means that the store itself failed.
  try {
    const auto nNowMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    filter = FilterOf(a, nNowMS);
    if (IsPostgresTarget(a.szTarget)) CheckPostgresUrl(a.szTarget);
  } catch (const UsageError& e) {
    return usage(e.what());
  } catch (const StoreError& e) {
    return usage(e.what());
  }
  try {
    // bCreate keeps its default of false, so a mistyped file name does not leave a new, empty
    // database behind.
    const std::unique_ptr<ResultsStore> pStore =
        OpenResultsStore(a.szTarget, StoreOptions{.szPasswordFile = a.szPasswordFile});
    if (a.bSummary) {
      ShowSummary(io.out, a, pStore->Summary(filter));
    } else {
      // The query finishes before ShowRecords prints its first line, so a read that fails leaves
      // no partial output on io.out.
      ShowRecords(io.out, a, pStore->Query(filter));
    }
  } catch (const StoreError& e) {
    console.Error(e.what());
    return kExitFailed;
  }
  io.out.flush();
  return kExitOk;
}

}  // namespace Bootload::Station
