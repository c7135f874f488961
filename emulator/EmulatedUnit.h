// EmulatedUnit: what a transport needs of an emulated unit. A unit is a pure
// state machine: bytes in, bytes out, with no clock and no I/O of its own. The
// transport feeds it what the host sent, tells it when the line has been
// quiet, writes its answers (after the delay that the fault plan asks for) and
// closes the link when the unit asks for it.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace Bootloader::Emulator {

// A check of the unit that a request failed, with the reason, kept for --state.
struct FailedCheck {
  std::string szCheck;
  std::string szWhy;
};

class EmulatedUnit {
 public:
  EmulatedUnit() = default;
  EmulatedUnit(const EmulatedUnit&) = delete;
  EmulatedUnit& operator=(const EmulatedUnit&) = delete;
  virtual ~EmulatedUnit() = default;

  // Takes bytes from the host; returns the unit's answer bytes (maybe none).
  virtual std::vector<std::uint8_t> Feed(std::span<const std::uint8_t> bytes) = 0;
  // How long the line must be quiet before OnQuiet matters, in ms; 0: never.
  [[nodiscard]] virtual std::int32_t QuietPauseMS() const { return 0; }
  // The line has been quiet for QuietPauseMS since the last byte.
  virtual std::vector<std::uint8_t> OnQuiet() { return {}; }
  // A new link (first connection, or a reconnection after a close).
  virtual void OnLinkOpened() {}
  // True once after the close-link fault fired; the transport then closes.
  virtual bool TakeLinkCloseRequest() = 0;
  // The delay in ms for the answer that the last Feed or OnQuiet returned.
  [[nodiscard]] virtual std::int32_t AnswerDelayMS() const = 0;
  // Answer bytes of the last Feed that go a second time, RepeatAfterMS after
  // the first; empty when nothing is repeated. A repeat holds no later answer back.
  [[nodiscard]] virtual const std::vector<std::uint8_t>& RepeatedAnswer() const {
    static const std::vector<std::uint8_t> kNone;
    return kNone;
  }
  [[nodiscard]] virtual std::int32_t RepeatAfterMS() const { return 0; }

  [[nodiscard]] virtual const std::vector<FailedCheck>& FailedChecks() const = 0;
  // The unit's state as JSON: slot table, slot images, failed checks.
  virtual void WriteStateJson(std::ostream& os) const = 0;
};

}  // namespace Bootloader::Emulator
