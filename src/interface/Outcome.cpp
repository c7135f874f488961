/*
 * Maps an outcome to a fixed lower-case word through a single switch; the returned views point at
 * string literals, so they stay valid for the whole run.
 */
#include <bootloader/interface/Outcome.h>

namespace Bootloader {

std::string_view OutcomeText(Outcome eOutcome) {
  switch (eOutcome) {
    case Outcome::Ok:
      return "ok";
    case Outcome::ImageInvalid:
      return "image-invalid";
    case Outcome::ImageTooLarge:
      return "image-too-large";
    case Outcome::SlotRefused:
      return "slot-refused";
    case Outcome::UnitRejected:
      return "unit-rejected";
    case Outcome::NoAnswer:
      return "no-answer";
    case Outcome::Cancelled:
      return "cancelled";
    case Outcome::DeviceError:
      return "device-error";
    case Outcome::NotOffered:
      return "not-offered";
    case Outcome::AccessDenied:
      return "access-denied";
    case Outcome::UnitMismatch:
      return "unit-mismatch";
  }
  // Reached by a value without a case above, such as an integer cast to Outcome.
  return "unknown";
}

}  // namespace Bootloader
