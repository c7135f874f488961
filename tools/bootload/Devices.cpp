/*
 * Picks the bootloader class for a variant and hands the packet class its wake settings.
 */
#include "Devices.h"

#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootload {

std::unique_ptr<Bootloader::IBootloader> MakeDeviceBootloader(
    Variant eVariant, Kestrix::Communication::ICommunicationDevice* pDevice,
    const PacketWake& wake) {
  // Neither the device nor the wake settings are used for the text variant.
  if (eVariant == Variant::Text) return std::make_unique<Bootloader::LegacyBootloader>();
  if (pDevice != nullptr) {
    return std::make_unique<Bootloader::CQVDBootLoader>(wake.bBreak, pDevice, wake.bBrenvik,
                                                        wake.nBreakMS, wake.bUnlock);
  }
  // Without a device, nBreakMS and bBrenvik are not passed on.
  return std::make_unique<Bootloader::CQVDBootLoader>(wake.bBreak, wake.bUnlock);
}

}  // namespace Bootload
