// The network-device test: the reply time-out, the packet size, the wake-up and
// the speed handling all depend on whether a device is a network device.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

namespace Bootloader::Packet {

// True when the device's class is exactly UDPPort or AsynchronousNetworkClient.
// A subclass of either counts as a serial line; no device is not a network one;
// a TracingDevice is what it wraps.
bool IsNetworkDevice(const Kestrix::Communication::ICommunicationDevice* pDevice);

// True when a Transmit that the device refuses says that its link is gone:
// every device but a UDPPort (or a trace of one), whose send may fail once
// while the unit is not listening yet, as a datagram to a unit still starting is lost.
bool RefusalMeansLinkGone(const Kestrix::Communication::ICommunicationDevice* pDevice);

}  // namespace Bootloader::Packet
