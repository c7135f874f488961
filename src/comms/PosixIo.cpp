/*
 * Provides blocking-style writes, IPv4 lookup and flag setup for file descriptors. WriteAll and
 * MakeNonBlocking report failure as false, while ResolveIPv4 throws DeviceError.
 */
#include "comms/PosixIo.h"

#include "comms/CommsConstants.h"

#include <bootloader/comms/DeviceError.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Kestrix::Communication {

bool WriteAll(int fd, std::span<const std::uint8_t> data, bool bSocket) {
  if (fd < 0) return false;
  std::size_t nDone = 0;
  while (nDone < data.size()) {
    const std::uint8_t* pFrom = data.data() + nDone;
    const std::size_t nLeft = data.size() - nDone;
    const ssize_t nWritten =
        bSocket ? ::send(fd, pFrom, nLeft, MSG_NOSIGNAL) : ::write(fd, pFrom, nLeft);
    if (nWritten > 0) {
      // A partial write only moves the start: after 40 of 100 bytes the next pass offers the
      // remaining 60.
      nDone += static_cast<std::size_t>(nWritten);
      continue;
    }
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      int nReady;
      do {
        // The timeout bounds one wait, not the whole write; a wait restarted after EINTR gets the
        // full time again.
        nReady = ::poll(&pfd, 1, kTransmitStallTimeOutMS);
      } while (nReady < 0 && errno == EINTR);
      if (nReady <= 0) return false;  // stalled or poll failed
      // If POLLOUT is set as well, the loop tries again and lets the write itself report the
      // error.
      if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (pfd.revents & POLLOUT) == 0) {
        return false;
      }
      continue;
    }
    return false;  // EIO of a vanished tty, EPIPE or ECONNRESET of a socket, ...
  }
  return true;
}

std::string DescribeAddress(const std::string& szHost, std::uint16_t nPort) {
  return szHost + ":" + std::to_string(nPort);
}

sockaddr_in ResolveIPv4(const std::string& szHost, std::uint16_t nPort, const std::string& szWho) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* pResult = nullptr;
  const int nStatus = ::getaddrinfo(szHost.c_str(), nullptr, &hints, &pResult);
  if (nStatus != 0 || pResult == nullptr) {
    // Only EAI_SYSTEM leaves its cause in errno, which is read before later calls can change it.
    // Other statuses are not errno values, so they become EINVAL and the message carries their
    // text.
    const int nOsError = nStatus == EAI_SYSTEM ? errno : EINVAL;
    const std::string szReason = nStatus != 0 ? ::gai_strerror(nStatus) : "no address";
    if (pResult != nullptr) ::freeaddrinfo(pResult);
    throw DeviceError(
        szWho + ": cannot resolve " + DescribeAddress(szHost, nPort) + " (" + szReason + ")",
        nOsError);
  }
  sockaddr_in address{};
  // Takes the first result, copied because freeaddrinfo releases the list. The lookup got no
  // service name, so the port is filled in below, in network byte order.
  std::memcpy(&address, pResult->ai_addr, sizeof(address));
  ::freeaddrinfo(pResult);
  address.sin_family = AF_INET;
  address.sin_port = htons(nPort);
  return address;
}

bool MakeNonBlocking(int fd) {
  const int nFlags = ::fcntl(fd, F_GETFL);
  // The flags already set are read first and kept, since F_SETFL replaces the whole set.
  if (nFlags < 0 || ::fcntl(fd, F_SETFL, nFlags | O_NONBLOCK) != 0) return false;
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace Kestrix::Communication
