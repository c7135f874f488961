// The argument of a reception callback: one chunk of received bytes.
#pragma once

#include <bootloader/comms/DataPacket.h>
#include <bootloader/comms/EventArgs.h>

namespace Kestrix::Communication {

class ReceivedDataEventArgs : public EventArgs {
 public:
  ReceivedDataEventArgs() = default;
  explicit ReceivedDataEventArgs(DataPacket packet) : DataPkt(std::move(packet)) {}

  DataPacket DataPkt;
};

}  // namespace Kestrix::Communication
