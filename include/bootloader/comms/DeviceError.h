// DeviceError: raised by a device's constructor or Reconnect when it cannot be
// opened. what() says in plain words what failed and why, naming the path or
// address ("cannot open /dev/ttyUSB0: in use by another program", "cannot
// connect to tcp:[::1]:5000: connection refused, nothing listens there");
// Kind() tells the common causes apart for a program, OsError() gives the OS's
// error number.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace Kestrix::Communication {

// Why a device could not be opened, for a program to act on.
enum class DeviceErrorKind : std::uint8_t {
  // Any other failure; OsError() tells more.
  Other,
  // No such serial line (or device file).
  NotFound,
  // The serial line is held by another program (or by another device object).
  InUse,
  // The user may not open the line or use the port.
  NoPermission,
  // The host name resolves to no address.
  UnknownHost,
  // Nothing listens at the address (a refused TCP connection), or a local
  // port asked for is taken.
  Refused,
  // The peer did not answer the connection attempt in time, or cannot be reached.
  Unreachable,
  // A setting the device cannot take (a line speed outside the seven).
  Unsupported,
};

// A device that cannot be opened or reopened; what() names it and the reason.
class DeviceError : public std::runtime_error {
 public:
  // szWhat: what failed; the OS's words for nOsError (errno, 0 for none) are
  // appended after ": ". The kind follows from nOsError.
  DeviceError(const std::string& szWhat, int nOsError);
  // szText: the whole of what(), reason included; eKind as given.
  DeviceError(const std::string& szText, int nOsError, DeviceErrorKind eKind);

  // The OS's error number (errno), 0 for none.
  [[nodiscard]] int OsError() const { return m_osError; }
  // Why, for a program (see DeviceErrorKind).
  [[nodiscard]] DeviceErrorKind Kind() const { return m_kind; }

 private:
  int m_osError;
  DeviceErrorKind m_kind;
};

// The kind that an OS error number stands for (EBUSY: InUse, ENOENT: NotFound, ...).
[[nodiscard]] DeviceErrorKind DeviceErrorKindOf(int nOsError);
// The OS error number in plain words, lower case ("in use by another program",
// "connection refused, nothing listens there").
[[nodiscard]] std::string DeviceErrorReason(int nOsError);

}  // namespace Kestrix::Communication
