#include "Device.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace BootloaderPython {

Device::Device(Kestrix::Communication::DeviceAddress address, std::int32_t nBaudRate)
    : m_address(std::move(address)),
      m_device(Kestrix::Communication::OpenDevice(m_address, nBaudRate)) {}

Device::~Device() {
  if (PyGILState_Check() != 0) {
    py::gil_scoped_release release;
    m_device.reset();
  } else {
    m_device.reset();
  }
}

Kestrix::Communication::ICommunicationDevice* Device::Use() {
  const std::lock_guard lock(m_mutex);
  if (m_closed) throw py::value_error("the device " + m_address.Text() + " is closed");
  ++m_users;
  return m_device.get();
}

void Device::Unuse() {
  const std::lock_guard lock(m_mutex);
  if (--m_users == 0 && m_closed) ShutLocked();
}

void Device::Close() {
  const std::lock_guard lock(m_mutex);
  m_closed = true;
  if (m_users == 0) ShutLocked();
}

void Device::ShutLocked() {
  if (m_shut) return;
  m_shut = true;
  m_device->Close();
}

bool Device::Closed() const {
  const std::lock_guard lock(m_mutex);
  return m_closed;
}

Kestrix::Communication::ICommunicationDevice* Device::Raw() const {
  const std::lock_guard lock(m_mutex);
  return m_closed ? nullptr : m_device.get();
}

}  // namespace BootloaderPython
