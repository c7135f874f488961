/*
 * Counts the operations borrowing one device under a mutex and puts off its closing until none is
 * left. Once a close is asked for, Use throws, so the count can only fall.
 */
#include "Device.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace BootloaderPython {

// m_address is declared before m_pDevice, so it is filled when OpenDevice reads it.
Device::Device(Kestrix::Communication::DeviceAddress address, std::int32_t nBaudRate)
    : m_address(std::move(address)),
      m_pDevice(Kestrix::Communication::OpenDevice(m_address, nBaudRate)) {}

Device::~Device() {
  // Only a thread that holds the GIL may release it.
  if (PyGILState_Check() != 0) {
    py::gil_scoped_release release;
    m_pDevice.reset();
  } else {
    m_pDevice.reset();
  }
}

Kestrix::Communication::ICommunicationDevice* Device::Use() {
  const std::lock_guard lock(m_mutex);
  if (m_bClosed) throw py::value_error("the device " + m_address.Text() + " is closed");
  ++m_nUsers;
  return m_pDevice.get();
}

void Device::Unuse() {
  const std::lock_guard lock(m_mutex);
  if (--m_nUsers == 0 && m_bClosed) ShutLocked();
}

void Device::Close() {
  const std::lock_guard lock(m_mutex);
  m_bClosed = true;
  if (m_nUsers == 0) ShutLocked();
}

void Device::ShutLocked() {
  // A second Close with no users stops here.
  if (m_bShut) return;
  m_bShut = true;
  m_pDevice->Close();
}

bool Device::Closed() const {
  const std::lock_guard lock(m_mutex);
  return m_bClosed;
}

Kestrix::Communication::ICommunicationDevice* Device::Raw() const {
  const std::lock_guard lock(m_mutex);
  return m_bClosed ? nullptr : m_pDevice.get();
}

}  // namespace BootloaderPython
