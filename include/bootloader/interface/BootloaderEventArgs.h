// The two event records that reach a host's progress and status handlers.
#pragma once

#include <bootloader/comms/EventArgs.h>

#include <cstdint>
#include <string>

namespace Bootloader {

// A progress event: a percentage, or a failure flag.
class BootloaderProgressEventArgs : public Kestrix::Communication::EventArgs {
 public:
  // The failure event: error true, progress 0.
  BootloaderProgressEventArgs() : progress(0), error(true) {}
  // A progress event of nProgress percent.
  explicit BootloaderProgressEventArgs(std::int32_t nProgress)
      : progress(nProgress), error(false) {}

  std::int32_t progress;  // percent done; 0 in a failure event
  bool error;             // true: the transfer failed
};

// A status event: one line of text for the user. Texts are byte strings; a
// byte above 0x7F is a character of that code.
class BootloaderStatusEventArgs : public Kestrix::Communication::EventArgs {
 public:
  // A status event with the text szStatus.
  explicit BootloaderStatusEventArgs(std::string szStatus) : status(std::move(szStatus)) {}

  std::string status;  // the text, one line
};

// The record a handler was given, as the kind it subscribed for: the status
// or progress record that `args` is, or null when it is another kind.
//@{
[[nodiscard]] const BootloaderStatusEventArgs* StatusEventOf(
    const Kestrix::Communication::EventArgs& args);
[[nodiscard]] const BootloaderProgressEventArgs* ProgressEventOf(
    const Kestrix::Communication::EventArgs& args);
//@}

}  // namespace Bootloader
