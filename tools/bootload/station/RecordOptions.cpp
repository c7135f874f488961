/*
 * Turns the record options of a command line into a working recording. AddRecordOptions has the
 * parser fill a RecordArgs, and after parsing OpenRecording builds from it the sink and the
 * recorder that writes to it. Without a target both stay null.
 */
#include "station/RecordOptions.h"

#include "os/ToolOs.h"

#include <CLI/CLI.hpp>

namespace Bootload::Station {

void AddRecordOptions(CLI::App& app, RecordArgs& a) {
  app.add_option_function<std::string>(
         "--results",
         [&a](const std::string& szTarget) {
           // Runs during parsing through a reference, so `a` must outlive the parse.
           a.szResults = szTarget;
           a.bResultsGiven = true;
         },
         "record the results in TARGET: an SQLite file (.db, .sqlite, .sqlite3) or a "
         "postgresql:// URL (a record per attempt), else a file (.csv: CSV, else JSON lines)")
      ->type_name("TARGET");
  app.add_option("--station", a.szStation, "the station the records name (default: the host name)")
      ->type_name("NAME");
  app.add_option("--operator", a.szOperator, "the operator the records name")->type_name("NAME");
  app.add_option("--results-password-file", a.szPasswordFile,
                 "the PostgreSQL password, on the first line of FILE (else PGPASSFILE)")
      ->type_name("FILE");
}

std::string ToolVersion() { return BOOTLOAD_VERSION; }

Recording OpenRecording(const RecordArgs& a, std::size_t nUnits, const std::string& szSpoolPath,
                        std::function<void(const std::string&)> onNote) {
  Recording recording;
  // An explicit empty --results also ends here; only bResultsGiven tells it from an absent one.
  if (a.szResults.empty()) return recording;
  SinkOptions options;
  options.store.szPasswordFile = a.szPasswordFile;
  options.szSpoolPath = szSpoolPath;
  options.onNote = std::move(onNote);
  recording.sink = OpenRecordSink(a.szResults, options);
  StationContext context{.szStation = a.szStation.empty() ? Os::HostName() : a.szStation,
                         .szOperator = a.szOperator,
                         .szToolVersion = ToolVersion()};
  // The recorder keeps a reference to the sink, so the sink is opened first. It lives on the heap,
  // so moving the Recording leaves that reference valid.
  recording.recorder =
      std::make_unique<AttemptRecorder>(*recording.sink, std::move(context), nUnits);
  return recording;
}

}  // namespace Bootload::Station
