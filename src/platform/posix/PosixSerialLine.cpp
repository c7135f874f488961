// Serial lines through termios.
#include "platform/posix/PosixLink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace Bootloader::Platform {

namespace {

// Opens a terminal device as a raw line with 8 data bits, no parity, one stop bit and no flow
// control, and hands its descriptor to a Link. Speed changes and breaks later fetch that
// descriptor from the Link again, and fail when the link is closed or of another kind. A rate must
// be in the table below; any other number ends in EINVAL before the device is touched.
std::optional<speed_t> SpeedConstant(std::int32_t nBaudRate) {
  switch (nBaudRate) {
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return std::nullopt;
  }
}

Error UnsupportedSpeed(std::int32_t nBaudRate) {
  return Error{EINVAL, "unsupported speed " + std::to_string(nBaudRate) + " bit/s"};
}

Error OpenError(const std::string& szPath, int nError) {
  Error error{nError, "cannot open " + szPath};
  if (nError == EBUSY) error.eKind = ErrorKind::InUse;
  return error;
}

int SerialDescriptor(const Link& link) {
  return link.IsOpen() && link.Handle()->kind == LinkKind::SerialLine ? link.Handle()->fd : -1;
}

}  // namespace

Result<Link> OpenSerialLine(const std::string& szPath, std::int32_t nBaudRate) {
  const std::optional<speed_t> speed = SpeedConstant(nBaudRate);
  if (!speed) return {{}, UnsupportedSpeed(nBaudRate)};

  // Non-blocking: the reception thread waits in poll, and Transmit waits only
  // as long as the stall rule allows.
  const int fd = ::open(szPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // EBUSY: another program holds the line in exclusive mode.
  if (fd < 0) return {{}, OpenError(szPath, errno)};
  auto fail = [fd](std::string szWhat) {
    const int nError = errno;
    ::close(fd);
    return Result<Link>{{}, Error{nError, std::move(szWhat)}};
  };
  // One program on a line at a time: two hosts on one unit would each read
  // the other's answers. The advisory lock holds for every program that asks
  // (root too, which exclusive mode lets through); exclusive mode keeps out
  // those that do not ask.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int nError = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return {{}, OpenError(szPath, nError)};
  }

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(szPath + " is not a serial line");
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return fail("cannot set up " + szPath);
  }
  // Not every line offers exclusive mode (a pty does); the lock still holds.
  static_cast<void>(::ioctl(fd, TIOCEXCL));
  return {MakeLink(fd, LinkKind::SerialLine), {}};
}

Error SetLineSpeed(Link& link, std::int32_t nBaudRate) {
  const std::optional<speed_t> speed = SpeedConstant(nBaudRate);
  if (!speed) return UnsupportedSpeed(nBaudRate);
  const int fd = SerialDescriptor(link);
  if (fd < 0) return Error{EBADF, "the line is not open"};
  termios tio{};
  // Only the speeds change in the settings just read. TCSANOW does not wait for queued output to
  // leave at the old speed.
  if (::tcgetattr(fd, &tio) != 0 || ::cfsetispeed(&tio, *speed) != 0 ||
      ::cfsetospeed(&tio, *speed) != 0 || ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    return Error{errno, "cannot set the speed"};
  }
  return {};
}

bool HoldBreak(Link& link, std::int32_t nLengthMS) {
  const int fd = SerialDescriptor(link);
  if (fd < 0 || ::ioctl(fd, TIOCSBRK) != 0) return false;
  // Blocks the calling thread while the break lasts; a negative length counts as 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(nLengthMS > 0 ? nLengthMS : 0));
  return ::ioctl(fd, TIOCCBRK) == 0;
}

bool SetBreak(Link& link, bool bOn) {
  const int fd = SerialDescriptor(link);
  return fd >= 0 && ::ioctl(fd, bOn ? TIOCSBRK : TIOCCBRK) == 0;
}

}  // namespace Bootloader::Platform
