// The bootload tool's exit status for each outcome, in one table.
#pragma once

#include <bootloader/interface/Outcome.h>

#include <string>

namespace Bootload {

// The exit status of a command whose operation ended with eOutcome; with
// bStopped, of a run that eOutcome stopped before or outside an operation (a
// file or a device that cannot be opened). A cancel gives kExitInterrupted
// here; the signal that caused it decides between 130 and 143.
[[nodiscard]] int ExitCode(Bootloader::Outcome eOutcome, bool bStopped = false);

// The "reason" of the JSON result: the outcome's text form.
[[nodiscard]] std::string ReasonText(Bootloader::Outcome eOutcome);

}  // namespace Bootload
