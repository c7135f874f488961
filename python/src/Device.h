// Device: an open serial line, UDP port or TCP connection as Python holds it.
// Bootloader objects borrow it for each operation; a close asked for while an
// operation uses it waits for that operation to end, so that the device is
// never closed under a running exchange.
#pragma once

#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/comms/ICommunicationDevice.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace BootloaderPython {

class Device {
 public:
  // Opens the device; call without the GIL (a TCP connect may take long).
  // Throws DeviceError.
  Device(Kestrix::Communication::DeviceAddress address, std::int32_t nBaudRate);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  // Closes with the GIL released: closing joins the reception thread, which
  // may be waiting for the GIL in a callback.
  ~Device();

  // The device for one operation; ValueError when it is closed.
  Kestrix::Communication::ICommunicationDevice* Use();
  // Ends a use; the last one carries out a close asked for meanwhile. Without the GIL.
  void Unuse();
  // Closes now, or when the last running operation ends. Without the GIL.
  void Close();
  [[nodiscard]] bool Closed() const;

  // The device itself, for a bootloader built on it; null once closed.
  [[nodiscard]] Kestrix::Communication::ICommunicationDevice* Raw() const;
  [[nodiscard]] const Kestrix::Communication::DeviceAddress& Address() const { return m_address; }

 private:
  void ShutLocked();

  Kestrix::Communication::DeviceAddress m_address;
  std::unique_ptr<Kestrix::Communication::ICommunicationDevice> m_device;
  mutable std::mutex m_mutex;
  int m_users = 0;
  bool m_closed = false;
  bool m_shut = false;
};

}  // namespace BootloaderPython
