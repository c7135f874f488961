// The network-device test: the reply time-out, the packet size, the wake-up and
// the speed handling all depend on whether a device is a network device.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

namespace Bootloader::Packet {

// True when the device's class is exactly UDPPort or AsynchronousNetworkClient.
// A subclass of either counts as a serial line; no device is not a network one;
// a TracingDevice is what it wraps.
bool IsNetworkDevice(const Kestrix::Communication::ICommunicationDevice* pDevice);

}  // namespace Bootloader::Packet
