#include "fleet/FleetCommand.h"

#include "Console.h"
#include "InterruptWatcher.h"
#include "Json.h"
#include "Options.h"
#include "fleet/FleetReport.h"
#include "fleet/FleetRun.h"
#include "fleet/Manifest.h"
#include "os/ToolOs.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <ostream>

namespace Bootload {

namespace {

constexpr std::size_t kDefaultHeight = 24;
constexpr std::size_t kDefaultWidth = 80;

// What the run reads: the manifest, and each unit's image and key file.
std::vector<InputFile> Inputs(const FleetArgs& a, const std::vector<ManifestUnit>& units) {
  std::vector<InputFile> inputs = {{"the manifest", a.szManifest}};
  for (const ManifestUnit& unit : units) {
    if (!unit.image.empty()) inputs.push_back({"the image file", unit.image.string()});
    if (!unit.keyFile.empty()) inputs.push_back({"the key file", unit.keyFile.string()});
  }
  return inputs;
}

}  // namespace

void AddFleetOptions(CLI::App& app, FleetArgs& a) {
  app.add_option("MANIFEST", a.szManifest, "the manifest (see README.md, Fleets)")->required();
  app.add_option("--jobs", a.nJobs, "at most N units at once (default: all)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->type_name("N");
  app.add_flag("--json", a.bJson, "JSON lines on stdout even on a terminal");
  app.add_option_function<std::string>(
         "--results",
         [&a](const std::string& szPath) {
           a.szResults = szPath;
           a.bResultsGiven = true;
         },
         "write the results to FILE (.csv: CSV, else JSON lines)")
      ->type_name("FILE");
  app.add_option("--shard", a.szShard, "run only shard K of N of the manifest")->type_name("K/N");
  app.add_option("--retries", a.nRetries, "re-run a failed unit's operation up to N times")
      ->check(CLI::Range(0, 100))
      ->type_name("N");
  app.add_option("--sys-root", a.szSysRoot, "where sysfs and /dev are read (for tests)")->group("");
}

int FleetUsageError(const std::string& szError, bool bJson, const BootloadIo& io) {
  Console(io.err, io.bErrIsTerminal, false).Error(szError);
  io.err << kFleetUsage << std::endl;
  if (bJson) {
    io.out
        << JsonObject().String("event", "error").Append(ErrorMembers(std::nullopt, szError)).Text()
        << std::endl;
  }
  return kExitUsage;
}

int RunFleet(const std::vector<std::string>& args, const BootloadIo& io) {
  FleetArgs a;
  CLI::App app("bootload fleet: every unit of a TOML manifest at once", "bootload fleet");
  app.set_help_flag("-h,--help", "this help");
  AddFleetOptions(app, a);
  std::string szError;
  if (!ParseCommandLine(app, args, io.out, szError)) {
    if (szError.empty()) return kExitOk;
    // --json is looked for in the words, so that a usage error is JSON too.
    return FleetUsageError(szError, std::find(args.begin(), args.end(), "--json") != args.end(),
                           io);
  }
  return RunFleetWith(a, io);
}

int RunFleetWith(const FleetArgs& a, const BootloadIo& io) {
  Console console(io.err, io.bErrIsTerminal, false);
  const auto usage = [&](const std::string& szError) {
    return FleetUsageError(szError, a.bJson, io);
  };
  std::string szError;
  // An empty name would write the results nowhere, silently.
  if (a.bResultsGiven && a.szResults.empty()) return usage("--results needs a file name");
  std::vector<ManifestUnit> units;
  try {
    units = ReadManifest(a.szManifest);
    if (!a.szShard.empty()) units = TakeShard(units, ParseShard(a.szShard));
    // The units that run together here; a shard's serial paths may be
    // another station's lines.
    CheckDistinctDevices(units, a.szManifest);
    if (!a.szResults.empty()) RefuseOutputOverInput("--results", a.szResults, Inputs(a, units));
  } catch (const ManifestError& e) {
    return usage(e.what());
  } catch (const UsageError& e) {
    return usage(e.what());
  }
  ResultsFile resultsFile;
  if (!a.szResults.empty()) {
    if (!resultsFile.Open(a.szResults, szError)) return usage(szError);
    // A results file that takes nothing stops the run before a unit is touched.
    if (!resultsFile.Begin(szError)) {
      console.Error(szError);
      return kExitFailed;
    }
  }
  if (units.empty()) console.Note("fleet: shard " + a.szShard + " holds no unit");
  Os::RaiseDescriptorLimit();

  const bool bTable = io.bOutIsTerminal && !a.bJson;
  std::size_t nHeight = kDefaultHeight;
  std::size_t nWidth = kDefaultWidth;
  if (bTable) Os::TerminalSize(io.nOutFd, nHeight, nWidth);
  std::unique_ptr<LiveTable> pTable;
  std::unique_ptr<JsonLinesReport> pJson;
  FleetObserver* pObserver = nullptr;
  if (bTable) {
    pTable = std::make_unique<LiveTable>(io.out, units, nHeight, nWidth);
    pObserver = pTable.get();
  } else {
    pJson = std::make_unique<JsonLinesReport>(io.out, units);
    pObserver = pJson.get();
  }
  RecordingObserver recorder(*pObserver, a.szResults.empty() ? nullptr : &resultsFile);
  FleetOptions options{.nJobs = a.nJobs, .nRetries = a.nRetries, .sysRoot = a.szSysRoot};
  Fleet fleet(units, options, recorder);
  // The table owns the terminal while it runs: the watcher says nothing there.
  Console watchConsole(io.err, io.bErrIsTerminal, bTable);
  std::vector<UnitResult> results;
  int nCancelExit = kExitInterrupted;
  bool bCancelled = false;
  {
    InterruptWatcher watcher(io.nInterruptFd, watchConsole);
    watcher.BeginCancellable([&fleet] { fleet.CancelAll(); });
    results = fleet.Run();
    watcher.EndCancellable();
    bCancelled = watcher.Cancelled();
    nCancelExit = watcher.CancelExit();
  }
  if (pTable) pTable->Finish();
  if (pJson) pJson->Summary(results);
  PrintSummary(bTable ? io.out : io.err, results);

  int nExit =
      std::all_of(results.begin(), results.end(), [](const UnitResult& r) { return r.Ok(); })
          ? kExitOk
          : kExitFailed;
  if (const std::string szRowError = recorder.Error(); !szRowError.empty()) {
    console.Error(szRowError);
    nExit = kExitFailed;
  }
  return bCancelled ? nCancelExit : nExit;
}

}  // namespace Bootload
