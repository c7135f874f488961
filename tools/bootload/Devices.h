// What a run of the tool talks through: the device named by the command line
// or a fleet manifest, and the bootloader variant built on it. One place for
// both, so that `bootload COMMAND` and `bootload fleet` open and wake a unit
// the same way.
#pragma once

#include "Options.h"

#include <bootloader/comms/ICommunicationDevice.h>
#include <bootloader/interface/Clock.h>
#include <bootloader/interface/IBootloader.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Bootload {

enum class DeviceKind { Serial, Udp, Tcp };

struct DeviceAddress {
  DeviceKind eKind = DeviceKind::Serial;
  // A serial line's path, or HOST:PORT.
  std::string szWhere;
};

// "udp:HOST:PORT", "tcp:HOST:PORT", or else a serial line's path.
[[nodiscard]] DeviceAddress ParseDeviceText(const std::string& szText);
// The address as ParseDeviceText reads it.
[[nodiscard]] std::string DeviceText(const DeviceAddress& address);

// Opens the device; UsageError for a HOST:PORT that is none (naming
// szOption), a device error when it cannot be opened.
[[nodiscard]] std::unique_ptr<Kestrix::Communication::ICommunicationDevice> OpenDevice(
    const DeviceAddress& address, const char* szOption);

// How the packet variant wakes the unit before each exchange.
struct PacketWake {
  bool bBreak = true;
  bool bUnlock = false;
  bool bBrenvik = false;
  std::int32_t nBreakMS = kDefaultBreakMS;
};

// The packet or text variant on `pDevice` (may be null until an operation).
[[nodiscard]] std::unique_ptr<Bootloader::IBootloader> MakeDeviceBootloader(
    Variant eVariant, Kestrix::Communication::ICommunicationDevice* pDevice,
    const PacketWake& wake);

}  // namespace Bootload
