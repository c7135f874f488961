// The bootloader variant that a run of the tool builds, in one place, so that
// `bootload COMMAND` and `bootload fleet` wake a unit the same way. The device
// itself is named and opened by the library (<bootloader/comms/DeviceAddress.h>).
#pragma once

#include "Options.h"

#include <bootloader/comms/ICommunicationDevice.h>
#include <bootloader/interface/Clock.h>
#include <bootloader/interface/IBootloader.h>

#include <cstdint>
#include <memory>

namespace Bootload {

// How the packet variant wakes the unit before each exchange.
struct PacketWake {
  bool bBreak = true;
  bool bUnlock = false;
  bool bBrenvik = false;
  std::int32_t nBreakMS = kDefaultBreakMS;
};

// The variant on `pDevice` (may be null until an operation; the simulated unit
// takes none); `pClock` for the simulated unit's pauses (null: real time).
[[nodiscard]] std::unique_ptr<Bootloader::IBootloader> MakeBootloader(
    Variant eVariant, Kestrix::Communication::ICommunicationDevice* pDevice, const PacketWake& wake,
    Bootloader::Clock* pClock = nullptr);

}  // namespace Bootload
