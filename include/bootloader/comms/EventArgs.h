// The common base of every event argument that travels through a ReceiveData
// callback: received chunks from a device, and the progress and status records
// that a bootloader raises.
#pragma once

namespace Kestrix::Communication {

// The base of the event arguments: a handler casts it to the kind it expects.
class EventArgs {
 public:
  // Copyable and movable, as every event argument is.
  //@{
  EventArgs() = default;
  EventArgs(const EventArgs&) = default;
  EventArgs& operator=(const EventArgs&) = default;
  EventArgs(EventArgs&&) = default;
  EventArgs& operator=(EventArgs&&) = default;
  virtual ~EventArgs() = default;
  //@}
};

}  // namespace Kestrix::Communication
