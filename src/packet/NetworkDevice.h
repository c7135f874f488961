// The network-device test: the reply time-out, the packet size, the wake-up and
// the speed handling all depend on whether a device is a network device.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

namespace Bootloader::Packet {

// True when the device says it is a network device (ICommunicationDevice's
// Transport: exactly the classes UDPPort and AsynchronousNetworkClient, a
// TracingDevice as what it wraps); no device is not a network one.
bool IsNetworkDevice(const Kestrix::Communication::ICommunicationDevice* pDevice);

}  // namespace Bootloader::Packet
