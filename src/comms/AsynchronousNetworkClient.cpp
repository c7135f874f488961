#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/DeviceError.h>

#include "comms/CommsConstants.h"
#include "comms/PosixIo.h"
#include "comms/ReceptionLoop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Kestrix {

using Communication::DeviceError;
using Communication::ReceptionLoop;

namespace {

ReceptionLoop::ReadOutcome ReadStream(int fd, std::span<std::uint8_t> buffer, std::size_t& nRead) {
  const ssize_t nResult = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (nResult > 0) {
    nRead = static_cast<std::size_t>(nResult);
    return ReceptionLoop::ReadOutcome::Chunk;
  }
  if (nResult < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
    return ReceptionLoop::ReadOutcome::Nothing;
  }
  // 0: the peer closed; otherwise reset or another fault of the connection.
  return ReceptionLoop::ReadOutcome::End;
}

void DrainStream(int fd) {
  std::uint8_t ucDiscard[Communication::kReceiveChunkBytes];
  for (int n = 0; n < Communication::kFlushMaxReads; ++n) {
    if (::recv(fd, ucDiscard, sizeof(ucDiscard), MSG_DONTWAIT) <= 0) return;
  }
}

// Connects without blocking longer than kConnectTimeOutMS; 0 or an errno value.
int ConnectWithTimeOut(int fd, const sockaddr_in& remote) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  pollfd pfd{fd, POLLOUT, 0};
  int nReady;
  do {
    nReady = ::poll(&pfd, 1, Communication::kConnectTimeOutMS);
  } while (nReady < 0 && errno == EINTR);
  if (nReady < 0) return errno;
  if (nReady == 0) return ETIMEDOUT;
  int nError = 0;
  socklen_t nLength = sizeof(nError);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0) return errno;
  return nError;
}

}  // namespace

AsynchronousNetworkClient::AsynchronousNetworkClient(std::string szHost, std::uint16_t nPort)
    : m_szHost(std::move(szHost)),
      m_nPort(nPort),
      m_pReception(std::make_unique<ReceptionLoop>(this)) {
  Open();
}

AsynchronousNetworkClient::~AsynchronousNetworkClient() { Close(); }

void AsynchronousNetworkClient::Open() {
  const std::string szAddress = Communication::DescribeAddress(m_szHost, m_nPort);
  const sockaddr_in remote =
      Communication::ResolveIPv4(m_szHost, m_nPort, "AsynchronousNetworkClient");

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    throw DeviceError("AsynchronousNetworkClient: cannot create a socket for " + szAddress, errno);
  }
  const int nError = ConnectWithTimeOut(fd, remote);
  if (nError != 0) {
    ::close(fd);
    throw DeviceError("AsynchronousNetworkClient: cannot connect to " + szAddress, nError);
  }
  // Frames are small and each waits for its answer: send them at once.
  const int nOn = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));

  try {
    m_pReception->Start(fd, Communication::kReceiveChunkBytes, ReadStream);
  } catch (...) {
    ::close(fd);
    throw;
  }
  m_fd = fd;
}

bool AsynchronousNetworkClient::Transmit(std::span<const std::uint8_t> data) {
  // A peer that closed or reset has ended reception: its answers cannot come.
  if (m_fd < 0 || m_pReception->HasEnded()) return false;
  return Communication::WriteAll(m_fd, data, true);
}

void AsynchronousNetworkClient::Flush() { m_pReception->Flush(m_fd, DrainStream); }

bool AsynchronousNetworkClient::SendBreak(std::int32_t /*lengthMS*/) { return m_fd >= 0; }

void AsynchronousNetworkClient::SetBreakState(bool /*bOn*/) {}

bool AsynchronousNetworkClient::Close() {
  return m_pReception->StopAndClose(m_fd);
}

void AsynchronousNetworkClient::Reconnect() {
  Close();
  Open();
}

std::int32_t AsynchronousNetworkClient::BaudRate() const { return m_nBaudRate.load(); }

void AsynchronousNetworkClient::BaudRate(std::int32_t nBaudRate) { m_nBaudRate = nBaudRate; }

bool AsynchronousNetworkClient::SubscribeForReception(const Communication::ReceiveData& callback) {
  return m_pReception->Subscribe(callback);
}

bool AsynchronousNetworkClient::UnSubscribeForReception(
    const Communication::ReceiveData& callback) {
  return m_pReception->UnSubscribe(callback);
}

}  // namespace Kestrix
