// The argument of a reception callback: one chunk of received bytes.
#pragma once

#include <bootloader/comms/DataPacket.h>
#include <bootloader/comms/EventArgs.h>

namespace Kestrix::Communication {

// One chunk of received bytes, as a device hands it to its reception callbacks.
class ReceivedDataEventArgs : public EventArgs {
 public:
  // An empty chunk.
  ReceivedDataEventArgs() = default;
  // The chunk of `packet`'s bytes.
  explicit ReceivedDataEventArgs(DataPacket packet) : DataPkt(std::move(packet)) {}

  // The bytes received, in arrival order.
  DataPacket DataPkt;
};

}  // namespace Kestrix::Communication
