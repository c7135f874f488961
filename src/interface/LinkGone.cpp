#include "interface/LinkGone.h"

#include <bootloader/comms/TracingDevice.h>
#include <bootloader/comms/UDPPort.h>

#include <typeinfo>

namespace Bootloader {

bool RefusalMeansLinkGone(const Kestrix::Communication::ICommunicationDevice* pDevice) {
  if (pDevice == nullptr) return false;
  if (const auto* pTrace = dynamic_cast<const Kestrix::Communication::TracingDevice*>(pDevice)) {
    return RefusalMeansLinkGone(&pTrace->Inner());
  }
  return typeid(*pDevice) != typeid(Kestrix::Communication::UDPPort);
}

}  // namespace Bootloader
