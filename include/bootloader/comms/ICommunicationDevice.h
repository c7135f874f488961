// The device contract that every bootloader variant talks through: a serial
// line, a UDP port or a TCP client. Devices belong to the host; bootloaders only
// borrow them for the duration of an operation.
//
// Threads: reception callbacks are called on the device's own reception thread,
// one call per received chunk, every byte once and in arrival order, only while
// subscribed. An exception that leaves a reception callback is caught on the
// reception thread and dropped: reception and the other subscribers go on, and
// nobody is told. Every other call comes from the caller's thread.
#pragma once

#include <bootloader/comms/ReceiveData.h>

#include <cstdint>
#include <span>

namespace Kestrix::Communication {

// How a device reaches the unit: a serial line (BREAK, line speeds) or a
// network, on which the packet protocol neither wakes the unit nor changes its
// speed, and waits and sends as a network needs; of datagrams (UDP), where a
// refused send may be followed by one that goes through, or a stream (TCP),
// whose refused send means the link is gone, as a serial line's does.
enum class TransportKind { SerialLine, DatagramNetwork, StreamNetwork };

// A device that a bootloader talks through; the opening comment holds its contract.
class ICommunicationDevice {
 public:
  // Not copyable: a device owns its line or socket and its reception thread.
  //@{
  ICommunicationDevice() = default;
  ICommunicationDevice(const ICommunicationDevice&) = delete;
  ICommunicationDevice& operator=(const ICommunicationDevice&) = delete;
  virtual ~ICommunicationDevice() = default;
  //@}

  // Sends the bytes in order; false when the device could not take them.
  virtual bool Transmit(std::span<const std::uint8_t> data) = 0;
  // Drops received data that is still pending.
  virtual void Flush() = 0;
  // Holds the line in BREAK for `lengthMS` milliseconds (a no-op on networks).
  virtual bool SendBreak(std::int32_t lengthMS) = 0;
  // Sets or clears a lasting BREAK condition.
  virtual void SetBreakState(bool bOn) = 0;
  // Stops reception and closes the line or socket; false when nothing was
  // open or the OS reported a failure.
  virtual bool Close() = 0;
  // Opens the same device again with the same settings; throws on failure.
  virtual void Reconnect() = 0;
  // Line speed in bits per second; applies to all later traffic.
  [[nodiscard]] virtual std::int32_t BaudRate() const = 0;
  // Sets the line speed in bits per second for all later traffic (stored
  // only, on a network device).
  virtual void BaudRate(std::int32_t nBaudRate) = 0;
  // Adds a reception callback at the end of the list; true once added.
  virtual bool SubscribeForReception(const ReceiveData& callback) = 0;
  // Removes the latest addition of the callback; false when it was not
  // subscribed. Once it returns, that callback is not running.
  virtual bool UnSubscribeForReception(const ReceiveData& callback) = 0;
  // How the device reaches the unit. Exactly the classes UDPPort (datagrams)
  // and AsynchronousNetworkClient (a stream) are network devices; every other
  // device, their subclasses included, is a serial line unless it says
  // otherwise here.
  [[nodiscard]] virtual TransportKind Transport() const { return TransportKind::SerialLine; }
};

}  // namespace Kestrix::Communication
