#include "ExitCodes.h"

// SIGINT and SIGTERM are the interrupt pipe's words on every OS (the OS seam's
// main writes them), by their standard C++ names.
#include <csignal>

namespace Bootload {

using Bootloader::Outcome;

int ExitCodeFor(Outcome eOutcome, Stage eStage) {
  // No default: a new outcome must be given its status here (-Wswitch).
  switch (eOutcome) {
    case Outcome::Ok:
      return kExitOk;
    case Outcome::DeviceError:
      return kExitDevice;
    case Outcome::ImageInvalid:
    case Outcome::ImageTooLarge:
      return kExitImage;
    case Outcome::UnitRejected:
      return kExitRejected;
    case Outcome::NoAnswer:
      return kExitTimeOut;
    case Outcome::Cancelled:
      return kExitInterrupted;
    case Outcome::NotOffered:
    case Outcome::AccessDenied:
      // Refused before any operation, these are values the user gave.
      return eStage == Stage::Setup ? kExitUsage : kExitFailed;
    case Outcome::SlotRefused:
    case Outcome::UnitMismatch:
      return kExitFailed;
  }
  return kExitFailed;
}

int ExitCodeForSignal(int nSignal) {
  return nSignal == SIGTERM ? kExitTerminated : kExitInterrupted;
}

std::string ReasonText(Outcome eOutcome) { return std::string(Bootloader::OutcomeText(eOutcome)); }

}  // namespace Bootload
