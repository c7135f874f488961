// `bootload fleet MANIFEST [--jobs N] [--json] [--results FILE] [--shard K/N]
// [--retries N]`: every unit of a manifest at once (see README.md, "Fleets").
#pragma once

#include "Bootload.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace Bootload {

inline constexpr const char* kFleetUsage =
    "usage: bootload fleet MANIFEST [--jobs N] [--json] [--results FILE] [--shard K/N] "
    "[--retries N]";

// The command line of `bootload fleet`.
struct FleetArgs {
  std::string szManifest;
  std::size_t nJobs = 0;
  bool bJson = false;
  std::string szResults;
  bool bResultsGiven = false;  // --results was given, even as ""
  std::string szShard;
  std::int32_t nRetries = 0;
  std::string szSysRoot = "/";
};

// The fleet's options and MANIFEST, added to `app` (the fleet command of
// bootload's parser, or a parser of its own), filling `a`.
void AddFleetOptions(CLI::App& app, FleetArgs& a);

// A usage error of the fleet: the error line, the usage line and, with
// --json, the error event; kExitUsage.
int FleetUsageError(const std::string& szError, bool bJson, const BootloadIo& io);

// Runs the fleet of a parsed command line. Exit 0 when every unit succeeded,
// 1 when any failed (their count is in the summary), 2 for a usage error or a
// manifest that does not read, 130 / 143 after a Ctrl-C / SIGTERM cancelled
// the run (the summary still prints).
int RunFleetWith(const FleetArgs& a, const BootloadIo& io);

// The same from the command line without the program name and the word
// "fleet" (for programs that run the fleet alone).
int RunFleet(const std::vector<std::string>& args, const BootloadIo& io);

}  // namespace Bootload
