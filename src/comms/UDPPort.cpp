#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/UDPPort.h>

#include "comms/CommsConstants.h"
#include "comms/PosixIo.h"
#include "comms/ReceptionLoop.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Kestrix::Communication {

namespace {

ReceptionLoop::ReadOutcome ReadDatagram(int fd, std::span<std::uint8_t> buffer,
                                        std::size_t& nRead) {
  // The socket is connected, so the kernel hands over only the peer's datagrams.
  const ssize_t nResult = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (nResult > 0) {
    nRead = static_cast<std::size_t>(nResult);
    return ReceptionLoop::ReadOutcome::Chunk;
  }
  if (nResult == 0) return ReceptionLoop::ReadOutcome::Nothing;  // an empty datagram
  switch (errno) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // A peer that is not listening (yet) answers with ICMP; recv reports it once
    // and the socket stays usable.
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return ReceptionLoop::ReadOutcome::Nothing;
    default:
      return ReceptionLoop::ReadOutcome::End;
  }
}

void DrainDatagrams(int fd) {
  std::uint8_t ucDiscard[1];
  for (int n = 0; n < kFlushMaxReads; ++n) {
    const ssize_t nResult = ::recv(fd, ucDiscard, sizeof(ucDiscard), MSG_DONTWAIT | MSG_TRUNC);
    if (nResult < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  }
}

}  // namespace

UDPPort::UDPPort(std::string szHost, std::uint16_t nRemotePort, std::uint16_t nLocalPort)
    : m_szHost(std::move(szHost)),
      m_nRemotePort(nRemotePort),
      m_nLocalPort(nLocalPort),
      m_pReception(std::make_unique<ReceptionLoop>(this)) {
  Open();
}

UDPPort::~UDPPort() { Close(); }

void UDPPort::Open() {
  const std::string szAddress = DescribeAddress(m_szHost, m_nRemotePort);
  const sockaddr_in remote = ResolveIPv4(m_szHost, m_nRemotePort, "UDPPort");

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw DeviceError("UDPPort: cannot create a socket for " + szAddress, errno);
  auto fail = [fd](const std::string& szWhat) {
    const int nError = errno;
    ::close(fd);
    throw DeviceError(szWhat, nError);
  };

  // Reopening binds the port that was bound before, so the unit keeps its target.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(m_nLocalPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    fail("UDPPort: cannot bind local port " + std::to_string(m_nLocalPort) + " for " + szAddress);
  }
  socklen_t nLength = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &nLength) != 0) {
    fail("UDPPort: cannot read the local port for " + szAddress);
  }
  // Connected: sends go to the peer, and only the peer's datagrams are received.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    fail("UDPPort: cannot target " + szAddress);
  }

  try {
    m_pReception->Start(fd, kDatagramBytes, ReadDatagram);
  } catch (...) {
    ::close(fd);
    throw;
  }
  m_nLocalPort = ntohs(local.sin_port);
  m_fd = fd;
}

bool UDPPort::Transmit(std::span<const std::uint8_t> data) {
  if (m_fd < 0) return false;
  if (data.empty()) return true;
  // One datagram per call; WriteAll only waits for room, a datagram is never split.
  return WriteAll(m_fd, data, true);
}

void UDPPort::Flush() { m_pReception->Flush(m_fd, DrainDatagrams); }

bool UDPPort::SendBreak(std::int32_t /*lengthMS*/) { return m_fd >= 0; }

void UDPPort::SetBreakState(bool /*bOn*/) {}

bool UDPPort::Close() {
  return m_pReception->StopAndClose(m_fd);
}

void UDPPort::Reconnect() {
  Close();
  Open();
}

std::int32_t UDPPort::BaudRate() const { return m_nBaudRate.load(); }

void UDPPort::BaudRate(std::int32_t nBaudRate) { m_nBaudRate = nBaudRate; }

bool UDPPort::SubscribeForReception(const ReceiveData& callback) {
  return m_pReception->Subscribe(callback);
}

bool UDPPort::UnSubscribeForReception(const ReceiveData& callback) {
  return m_pReception->UnSubscribe(callback);
}

}  // namespace Kestrix::Communication
