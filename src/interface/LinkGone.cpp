#include "interface/LinkGone.h"

namespace Bootloader {

bool RefusalMeansLinkGone(const Kestrix::Communication::ICommunicationDevice* pDevice) {
  return pDevice != nullptr &&
         pDevice->Transport() != Kestrix::Communication::TransportKind::DatagramNetwork;
}

}  // namespace Bootloader
