// IBootloaderCapabilities: what a variant offers beyond IBootloader, reached
// from any IBootloader through Capabilities(), so that a host that holds only
// the interface sets the time-outs, the update access text or the automatic
// download speed, and reads the speeds a variant takes, the line speed of the
// last data phase or the host's copy of a slot's entry, without knowing which
// variant it holds.
//
// Calling order: as for the operations of IBootloader (IBootloader.h), on the
// thread that runs them and between them; a setter takes effect at the next
// operation. The object is the variant itself: it lives as long as the variant
// and is never released through this interface.
//
// What a variant lacks answers "not offered": a setter returns false and
// changes nothing, a reader gives its empty value (no entry, speed 0, false).
// What each variant offers:
//
// | capability                         | CQVDBootLoader | LegacyBootloader | SimulationBootloader |
// |------------------------------------|----------------|------------------|----------------------|
// | DownloadSpeeds                     | yes            | yes              | yes                  |
// | SetTimeOut, SetTimeOutScale        | yes            | yes              | no                   |
// | SetUpdateAccessText                | yes            | yes              | no                   |
// | SetAutoBaudRate, AutoBaudRate      | yes            | no               | no                   |
// | DataPhaseBaudRate                  | yes            | no               | no                   |
// | SlotTableEntry                     | yes            | no               | no                   |
//
// A setter that refuses a value sets the variant's outcome as the variant's
// own setter does (NotOffered for a value outside the limits); the "not
// offered" answers of a variant that lacks the capability leave it as it was.
#pragma once

#include <bootloader/core/SlotRecord.h>
#include <bootloader/interface/TimeOuts.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace Bootloader {

// The capabilities of one variant; the opening comment holds their contract.
class IBootloaderCapabilities {
 public:
  // The line speeds, in bits per second and ascending, that the variant's
  // SetDownloadBaudRate takes.
  [[nodiscard]] virtual std::span<const std::int32_t> DownloadSpeeds() const = 0;

  // The time-outs of the waits for the unit (TimeOuts.h for the classes and
  // limits; each variant's header says which wait each class is).
  //@{
  virtual bool SetTimeOut(TimeOutClass /*eClass*/, std::int32_t /*nMS*/) { return false; }
  virtual bool SetTimeOutScale(double /*dScale*/) { return false; }
  //@}

  // Sets the update access text of the object's settings
  // (BootloaderSettings::SetUpdateAccessText); false when it is refused or the
  // variant keeps none.
  virtual bool SetUpdateAccessText(std::string_view /*szText*/) { return false; }

  // The automatic download speed of a serial line (the packet variant's header
  // tells the search); a variant without it ignores the setting and reads false.
  //@{
  virtual void SetAutoBaudRate(bool /*bAuto*/) {}
  [[nodiscard]] virtual bool AutoBaudRate() const { return false; }
  //@}

  // The line speed of the last download's or update's data phase; 0 before
  // one reached it, on a network device, and where the variant does not keep it.
  [[nodiscard]] virtual std::int32_t DataPhaseBaudRate() const { return 0; }

  // The host's copy of slot nSlot's table entry as the variant last read or
  // wrote it (after a download, an erase or a choice of the running slot, what
  // the unit's table now holds); empty for a slot outside the table last read
  // and where the variant keeps no copy.
  [[nodiscard]] virtual std::optional<Core::AppStruct> SlotTableEntry(
      std::int32_t /*nSlot*/) const {
    return std::nullopt;
  }

 protected:
  // Released only as the variant it is.
  //@{
  IBootloaderCapabilities() = default;
  IBootloaderCapabilities(const IBootloaderCapabilities&) = default;
  IBootloaderCapabilities& operator=(const IBootloaderCapabilities&) = default;
  ~IBootloaderCapabilities() = default;
  //@}
};

}  // namespace Bootloader
