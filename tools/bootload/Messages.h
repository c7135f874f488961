// What the tool says about a device, a refused value and a failed step, in
// one place, so that `bootload COMMAND` and a unit of `bootload fleet` use the
// same words. Each text names the device, file or value concerned and says
// what to do where there is something to do; none carries the name of one of
// the library's classes.
#pragma once

#include "Options.h"

#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/comms/DeviceError.h>
#include <bootloader/interface/IBootloader.h>
#include <bootloader/interface/Outcome.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Bootload {

// `szText` (a library's exception or error text) without the class names that
// lead it ("UDPPort: cannot resolve ..." gives "cannot resolve ...").
[[nodiscard]] std::string WithoutClassNames(std::string szText);

// Why the device at `address` could not be opened, naming it; a serial path
// that does not exist points to `bootload ports`.
[[nodiscard]] std::string OpenFailureText(const Kestrix::Communication::DeviceAddress& address,
                                          const Kestrix::Communication::DeviceError& error);

// "14400 is not a download speed of the packet protocol: it takes 2400, ...":
// the speeds `loader` (of eVariant) takes.
[[nodiscard]] std::string SpeedRefusalText(Variant eVariant, const Bootloader::IBootloader& loader,
                                           std::int32_t nBaud);

// Which slots `loader` (of eVariant) takes: the unit's own count once the
// packet variant has read the slot table, else the variant's numbering, e.g.
// "the unit has slots 0 to 1" or "the simulated unit has slot 0 only".
[[nodiscard]] std::string SlotsAllowedText(Variant eVariant, const Bootloader::IBootloader& loader);

// Why a bootloader update failed, for eOutcome: a wrong access text says so.
[[nodiscard]] std::string UpdateFailureText(Bootloader::Outcome eOutcome);

// Each protocol variant's own version (GetIBootloaderVersion), for --version:
// its JSON key, how it is shown, the text.
struct VariantVersion {
  const char* szKey;    // "packet", "text", "simulation"
  const char* szShown;  // "packet protocol", "text protocol", "simulated unit"
  std::string szVersion;
};
[[nodiscard]] std::vector<VariantVersion> VariantVersions();

}  // namespace Bootload
