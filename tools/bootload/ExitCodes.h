// The bootload tool's exit status: one stable table that scripts may rely on
// (docs/TOOL.md shows it). The status follows from the library's Outcome of the
// run, never from a status text; every command goes through ExitCodeFor.
//
//   0    the operation succeeded
//   1    the operation failed (slot-refused, not-offered, access-denied,
//        unit-mismatch; an unexpected error; a result that stdout did not take)
//   2    usage error: the command line, or a value it gave that the run
//        refused before any operation (a --baud the variant does not offer, a
//        key file that cannot be opened or holds no key)
//   3    device-error: the device was not found, cannot be opened, or failed
//   4    image-invalid, image-too-large: the image file cannot be read or is
//        no image this unit can take
//   5    unit-rejected: the unit refused a step or answered it unusably
//   6    no-answer: the unit did not answer a step within its time-out
//   130  cancelled by Ctrl-C (128 + SIGINT, as a shell reports it)
//   143  cancelled by SIGTERM (128 + SIGTERM)
#pragma once

#include <bootloader/interface/Outcome.h>

#include <string>

namespace Bootload {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDevice = 3;
inline constexpr int kExitImage = 4;
inline constexpr int kExitRejected = 5;
inline constexpr int kExitTimeOut = 6;
inline constexpr int kExitInterrupted = 130;  // Ctrl-C (128 + SIGINT)
inline constexpr int kExitTerminated = 143;   // SIGTERM (128 + SIGTERM)

// Where the run was when eOutcome ended it.
enum class Stage {
  // A command's operation ended with it.
  Operation,
  // It stopped the run before any operation, on something the command line
  // named (a file, the device, a value).
  Setup,
};

// The exit status of a run that eOutcome ended at eStage. Cancelled gives
// kExitInterrupted; a caller that knows the signal behind the cancel takes
// ExitCodeForSignal instead.
[[nodiscard]] int ExitCodeFor(Bootloader::Outcome eOutcome, Stage eStage = Stage::Operation);

// The exit status of a run cancelled or ended by signal nSignal (SIGTERM:
// kExitTerminated; SIGINT and any other: kExitInterrupted).
[[nodiscard]] int ExitCodeForSignal(int nSignal);

// The "reason" of the JSON result: the outcome's text form.
[[nodiscard]] std::string ReasonText(Bootloader::Outcome eOutcome);

}  // namespace Bootload
