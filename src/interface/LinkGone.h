// Whether a Transmit that a device refused means that its link is gone (a TCP
// peer that closed or reset, a serial line that vanished): then no answer can
// come and nothing more can be sent. A UDPPort's refused send does not: a
// datagram to a unit that is not listening yet may fail once and the next go
// through (ICommunicationDevice::Transport: a datagram network is exactly the
// class UDPPort). A TracingDevice is what it wraps.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

namespace Bootloader {

[[nodiscard]] bool RefusalMeansLinkGone(
    const Kestrix::Communication::ICommunicationDevice* pDevice);

}  // namespace Bootloader
