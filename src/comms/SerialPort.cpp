#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/SerialPort.h>

#include "comms/CommsConstants.h"
#include "comms/PosixIo.h"
#include "comms/ReceptionLoop.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace Kestrix::Communication {

namespace {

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

speed_t CheckedSpeed(const std::string& szPath, std::int32_t nBaudRate) {
  const std::optional<speed_t> speed = SpeedConstant(nBaudRate);
  if (!speed) {
    throw DeviceError("SerialPort " + szPath + ": unsupported speed " + std::to_string(nBaudRate) +
                          " bit/s (supported: 2400, 4800, 9600, 19200, 38400, 57600, 115200)",
                      EINVAL);
  }
  return *speed;
}

ReceptionLoop::ReadOutcome ReadTty(int fd, std::span<std::uint8_t> buffer, std::size_t& nRead) {
  const ssize_t nResult = ::read(fd, buffer.data(), buffer.size());
  if (nResult > 0) {
    nRead = static_cast<std::size_t>(nResult);
    return ReceptionLoop::ReadOutcome::Chunk;
  }
  if (nResult < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    return ReceptionLoop::ReadOutcome::Nothing;
  }
  // 0 (hang-up) or EIO: the line is gone.
  return ReceptionLoop::ReadOutcome::End;
}

}  // namespace

SerialPort::SerialPort(std::string szPath, std::int32_t nBaudRate)
    : m_szPath(std::move(szPath)),
      m_nBaudRate(nBaudRate),
      m_pReception(std::make_unique<ReceptionLoop>(this)) {
  CheckedSpeed(m_szPath, nBaudRate);
  Open();
}

SerialPort::~SerialPort() { Close(); }

void SerialPort::Open() {
  const int fd = ::open(m_szPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw DeviceError("SerialPort: cannot open " + m_szPath, errno);

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int nError = errno;
    ::close(fd);
    throw DeviceError("SerialPort: " + m_szPath + " is not a serial line", nError);
  }
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  const speed_t speed = CheckedSpeed(m_szPath, m_nBaudRate.load());
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
      ::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int nError = errno;
    ::close(fd);
    throw DeviceError("SerialPort: cannot set up " + m_szPath, nError);
  }

  try {
    m_pReception->Start(fd, kReceiveChunkBytes, ReadTty);
  } catch (...) {
    ::close(fd);
    throw;
  }
  m_fd = fd;
}

bool SerialPort::Transmit(std::span<const std::uint8_t> data) {
  if (m_fd < 0 || m_pReception->HasEnded()) return false;
  return WriteAll(m_fd, data, false);
}

void SerialPort::Flush() {
  m_pReception->Flush(m_fd, [](int fd) { ::tcflush(fd, TCIFLUSH); });
}

bool SerialPort::SendBreak(std::int32_t lengthMS) {
  if (m_fd < 0 || ::ioctl(m_fd, TIOCSBRK) != 0) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(lengthMS > 0 ? lengthMS : 0));
  return ::ioctl(m_fd, TIOCCBRK) == 0;
}

void SerialPort::SetBreakState(bool bOn) {
  if (m_fd >= 0) ::ioctl(m_fd, bOn ? TIOCSBRK : TIOCCBRK);
}

bool SerialPort::Close() {
  return m_pReception->StopAndClose(m_fd);
}

void SerialPort::Reconnect() {
  Close();
  Open();
}

std::int32_t SerialPort::BaudRate() const { return m_nBaudRate.load(); }

void SerialPort::BaudRate(std::int32_t nBaudRate) {
  const speed_t speed = CheckedSpeed(m_szPath, nBaudRate);
  m_nBaudRate = nBaudRate;
  if (m_fd < 0) return;  // applied by the next Open
  termios tio{};
  // Immediately: bytes already handed to the OS may leave at the new speed, so
  // the protocol switches only after the unit has answered.
  if (::tcgetattr(m_fd, &tio) == 0 && ::cfsetispeed(&tio, speed) == 0 &&
      ::cfsetospeed(&tio, speed) == 0) {
    ::tcsetattr(m_fd, TCSANOW, &tio);
  }
}

bool SerialPort::SubscribeForReception(const ReceiveData& callback) {
  return m_pReception->Subscribe(callback);
}

bool SerialPort::UnSubscribeForReception(const ReceiveData& callback) {
  return m_pReception->UnSubscribe(callback);
}

}  // namespace Kestrix::Communication
