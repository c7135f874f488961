#include "packet/NetworkDevice.h"

namespace Bootloader::Packet {

bool IsNetworkDevice(const Kestrix::Communication::ICommunicationDevice* pDevice) {
  return pDevice != nullptr &&
         pDevice->Transport() != Kestrix::Communication::TransportKind::SerialLine;
}

}  // namespace Bootloader::Packet
