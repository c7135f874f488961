// DeviceError: raised by a device's constructor or Reconnect when it cannot be
// opened; the text names the path or address and the OS error.
#pragma once

#include <stdexcept>
#include <string>

namespace Kestrix::Communication {

class DeviceError : public std::runtime_error {
 public:
  DeviceError(const std::string& szWhat, int nOsError);

  [[nodiscard]] int OsError() const { return m_nOsError; }

 private:
  int m_nOsError;
};

}  // namespace Kestrix::Communication
