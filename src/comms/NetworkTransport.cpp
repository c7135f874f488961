// The two network devices' answer to Transport(). Only the classes themselves
// are network devices: a subclass counts as a serial line (it may say
// otherwise by its own override), as the packet protocol's hosts have always
// treated one. Which class an object finally is cannot be told without its
// type, so this is the one place that asks for it.
#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/UDPPort.h>

#include <typeinfo>

namespace Kestrix::Communication {

TransportKind UDPPort::Transport() const {
  return typeid(*this) == typeid(UDPPort) ? TransportKind::DatagramNetwork
                                          : TransportKind::SerialLine;
}

}  // namespace Kestrix::Communication

namespace Kestrix {

Communication::TransportKind AsynchronousNetworkClient::Transport() const {
  return typeid(*this) == typeid(AsynchronousNetworkClient)
             ? Communication::TransportKind::StreamNetwork
             : Communication::TransportKind::SerialLine;
}

}  // namespace Kestrix
