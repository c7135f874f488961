// The only place of the packet bootloader that knows concrete device classes.
#include "packet/NetworkDevice.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/TracingDevice.h>
#include <bootloader/comms/UDPPort.h>

#include <typeinfo>

namespace Bootloader::Packet {

bool IsNetworkDevice(const Kestrix::Communication::ICommunicationDevice* pDevice) {
  if (pDevice == nullptr) return false;
  // A trace changes nothing of the transport.
  if (const auto* pTrace = dynamic_cast<const Kestrix::Communication::TracingDevice*>(pDevice)) {
    return IsNetworkDevice(&pTrace->Inner());
  }
  const std::type_info& type = typeid(*pDevice);
  return type == typeid(Kestrix::Communication::UDPPort) ||
         type == typeid(Kestrix::AsynchronousNetworkClient);
}

}  // namespace Bootloader::Packet
