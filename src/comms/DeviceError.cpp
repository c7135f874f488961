#include <bootloader/comms/DeviceError.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace Kestrix::Communication {

DeviceErrorKind DeviceErrorKindOf(int nOsError) {
  switch (nOsError) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return DeviceErrorKind::NotFound;
    case EBUSY:
      return DeviceErrorKind::InUse;
    case EACCES:
    case EPERM:
      return DeviceErrorKind::NoPermission;
    case ECONNREFUSED:
    case EADDRINUSE:
      return DeviceErrorKind::Refused;
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
      return DeviceErrorKind::Unreachable;
    case EINVAL:
      return DeviceErrorKind::Unsupported;
    default:
      return DeviceErrorKind::Other;
  }
}

std::string DeviceErrorReason(int nOsError) {
  switch (nOsError) {
    case 0:
      return "failed";
    case ENOENT:
      return "no such file or device";
    case EBUSY:
      return "in use by another program";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ECONNREFUSED:
      return "connection refused, nothing listens there";
    case ETIMEDOUT:
      return "no answer to the connection attempt in time";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "no route to the host";
    case EADDRINUSE:
      return "the port is taken by another program";
    case EADDRNOTAVAIL:
      return "the address is not one of this machine's";
    case EAFNOSUPPORT:
      return "this machine has no network of that address family";
    case ENOTTY:
      return "not a serial line";
    default: {
      std::string sz = std::generic_category().message(nOsError);
      if (!sz.empty()) sz[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sz[0])));
      return sz;
    }
  }
}

DeviceError::DeviceError(const std::string& szWhat, int nOsError)
    : std::runtime_error(nOsError != 0 ? szWhat + ": " + DeviceErrorReason(nOsError) : szWhat),
      m_osError(nOsError),
      m_kind(DeviceErrorKindOf(nOsError)) {}

DeviceError::DeviceError(const std::string& szText, int nOsError, DeviceErrorKind eKind)
    : std::runtime_error(szText), m_osError(nOsError), m_kind(eKind) {}

}  // namespace Kestrix::Communication
