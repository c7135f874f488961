// `bootload fleet MANIFEST [--jobs N] [--json] [--results FILE] [--shard K/N]
// [--retries N]`: every unit of a manifest at once (see README.md, "Fleets").
#pragma once

#include "Bootload.h"

#include <string>
#include <vector>

namespace Bootload {

// args: the command line without the program name and the word "fleet".
// Exit 0 when every unit succeeded, 1 when any failed (their count is in the
// summary), 2 for a usage error or a manifest that does not read, 130 / 143
// after a Ctrl-C / SIGTERM cancelled the run (the summary still prints).
int RunFleet(const std::vector<std::string>& args, const BootloadIo& io);

}  // namespace Bootload
