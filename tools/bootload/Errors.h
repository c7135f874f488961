// The errors that stop the tool outside an operation's own result, and the one
// mapping of an error to its reason, its exit status and its JSON members, for
// `bootload COMMAND` and `bootload fleet` alike.
#pragma once

#include "ExitCodes.h"
#include "Json.h"

#include <bootloader/interface/Outcome.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace Bootload {

// Bad command line: exit 2 with the usage line. `eReason` when a library
// operation refused the value (a download speed the variant does not offer).
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& szText,
                      std::optional<Bootloader::Outcome> eCause = std::nullopt)
      : std::runtime_error(szText), eReason(eCause) {}
  std::optional<Bootloader::Outcome> eReason;
};

// A file or device that cannot be opened: `eReason` says which (the exit
// status is ExitCodeFor(eReason, Stage::Setup)).
struct OpenError : std::runtime_error {
  OpenError(const std::string& szText, Bootloader::Outcome eCause)
      : std::runtime_error(szText), eReason(eCause) {}
  Bootloader::Outcome eReason;
};

// An image file that the pre-flight check found unfit to send: the run stops
// before the device is opened, and exits as the library's refusal would.
struct ImageRefused : std::runtime_error {
  ImageRefused(const std::string& szText, Bootloader::Outcome eCause)
      : std::runtime_error(szText), eReason(eCause) {}
  Bootloader::Outcome eReason;
};

// What an error that stopped a run means.
struct StopReason {
  // Why, in the words of the JSON "reason"; none for a usage error without
  // one and for an unexpected error.
  std::optional<Bootloader::Outcome> eReason;
  // The error line's text: the library's or the OS's words without class names.
  std::string szText;
  // A usage error: exit 2 with the usage line.
  bool bUsage = false;
  // Neither a usage, a device nor an image error.
  bool bUnexpected = false;
  // Where the run was: the setup (a value, file or device the command line
  // named) or an operation under way.
  Stage eStage = Stage::Setup;
};

// The meaning of the error `error` (UsageError, OpenError, ImageRefused, a
// device error, ImageFileError, any other exception).
[[nodiscard]] StopReason StopReasonOf(const std::exception_ptr& error);

// The exit status of a run that `reason` stopped.
[[nodiscard]] int ExitStatusOf(const StopReason& reason);

// The members of every JSON error: "reason" (null when none) and "error".
[[nodiscard]] JsonObject ErrorMembers(std::optional<Bootloader::Outcome> eReason,
                                      const std::string& szError);

}  // namespace Bootload
