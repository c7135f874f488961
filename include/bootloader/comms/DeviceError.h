// DeviceError: raised by a device's constructor or Reconnect when it cannot be
// opened; the text names the path or address and the OS error.
#pragma once

#include <stdexcept>
#include <string>

namespace Kestrix::Communication {

// A device that cannot be opened or reopened; what() names it and the OS error.
class DeviceError : public std::runtime_error {
 public:
  // szWhat: the text of what(); nOsError: the OS's error number (errno), 0 for none.
  DeviceError(const std::string& szWhat, int nOsError);

  // The OS's error number (errno), 0 for none.
  [[nodiscard]] int OsError() const { return m_nOsError; }

 private:
  int m_nOsError;
};

}  // namespace Kestrix::Communication
