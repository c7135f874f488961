#include "ExitCodes.h"

#include "Bootload.h"

#include <array>

namespace Bootload {

namespace {

using Bootloader::Outcome;

struct ExitRow {
  Outcome eOutcome;
  int nOperation;  // the command's operation ended with it
  int nStopped;    // it stopped the run before or outside an operation
};

// Only a file or a device that cannot be opened (or that fails while it is
// being opened) is exit 2; every reason an operation gives is a failure.
constexpr std::array<ExitRow, 11> kExitTable = {{
    {Outcome::Ok, kExitOk, kExitOk},
    {Outcome::ImageInvalid, kExitFailed, kExitUsage},
    {Outcome::ImageTooLarge, kExitFailed, kExitFailed},
    {Outcome::SlotRefused, kExitFailed, kExitFailed},
    {Outcome::UnitRejected, kExitFailed, kExitFailed},
    {Outcome::NoAnswer, kExitFailed, kExitFailed},
    {Outcome::Cancelled, kExitInterrupted, kExitInterrupted},
    {Outcome::DeviceError, kExitFailed, kExitUsage},
    {Outcome::NotOffered, kExitFailed, kExitFailed},
    {Outcome::AccessDenied, kExitFailed, kExitUsage},
    {Outcome::UnitMismatch, kExitFailed, kExitFailed},
}};

}  // namespace

int ExitCode(Outcome eOutcome, bool bStopped) {
  for (const ExitRow& row : kExitTable) {
    if (row.eOutcome == eOutcome) return bStopped ? row.nStopped : row.nOperation;
  }
  return kExitFailed;
}

std::string ReasonText(Outcome eOutcome) { return std::string(Bootloader::OutcomeText(eOutcome)); }

}  // namespace Bootload
