#include "Devices.h"

#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>
#include <bootloader/simulation/SimulationBootloader.h>

namespace Bootload {

std::unique_ptr<Bootloader::IBootloader> MakeBootloader(
    Variant eVariant, Kestrix::Communication::ICommunicationDevice* pDevice, const PacketWake& wake,
    Bootloader::Clock* pClock) {
  switch (eVariant) {
    case Variant::Simulation:
      return std::make_unique<Bootloader::SimulationBootloader>(pClock);
    case Variant::Text:
      return std::make_unique<Bootloader::LegacyBootloader>();
    case Variant::Packet:
      break;
  }
  if (pDevice != nullptr) {
    return std::make_unique<Bootloader::CQVDBootLoader>(wake.bBreak, pDevice, wake.bBrenvik,
                                                        wake.nBreakMS, wake.bUnlock);
  }
  return std::make_unique<Bootloader::CQVDBootLoader>(wake.bBreak, wake.bUnlock);
}

}  // namespace Bootload
