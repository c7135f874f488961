// Lifetime, writing and dropping input of every POSIX link.
#include "platform/posix/PosixLink.h"
#include "platform/PlatformConstants.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace Bootloader::Platform {

Link::Link() noexcept = default;
Link::Link(std::unique_ptr<Os> pOs) noexcept : m_os(std::move(pOs)) {}
Link::Link(Link&& other) noexcept = default;

Link& Link::operator=(Link&& other) noexcept {
  if (this != &other) {
    Close();
    m_os = std::move(other.m_os);
  }
  return *this;
}

Link::~Link() { Close(); }

bool Link::Close() {
  if (!m_os) return false;
  const int fd = m_os->fd;
  // A line that stays open elsewhere (a pty whose other end a unit holds)
  // keeps exclusive mode past this close: the next program must get in.
  if (fd >= 0 && m_os->kind == LinkKind::SerialLine) static_cast<void>(::ioctl(fd, TIOCNXCL));
  m_os.reset();
  return fd >= 0 && ::close(fd) == 0;
}

Link MakeLink(int fd, LinkKind kind, std::uint16_t nLocalPort) {
  auto pOs = std::make_unique<Link::Os>();
  pOs->fd = fd;
  pOs->kind = kind;
  pOs->nLocalPort = nLocalPort;
  return Link(std::move(pOs));
}

bool WriteAll(Link& link, std::span<const std::uint8_t> data) {
  const int fd = Descriptor(link);
  if (fd < 0) return false;
  const bool bSocket = link.Handle()->kind != LinkKind::SerialLine;
  std::size_t nDone = 0;
  while (nDone < data.size()) {
    const std::uint8_t* pFrom = data.data() + nDone;
    const std::size_t nLeft = data.size() - nDone;
    // MSG_NOSIGNAL: a closed peer must not raise SIGPIPE in the host.
    const ssize_t nWritten =
        bSocket ? ::send(fd, pFrom, nLeft, MSG_NOSIGNAL) : ::write(fd, pFrom, nLeft);
    if (nWritten > 0) {
      nDone += static_cast<std::size_t>(nWritten);
      continue;
    }
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      int nReady;
      do {
        nReady = ::poll(&pfd, 1, kTransmitStallTimeOutMS);
      } while (nReady < 0 && errno == EINTR);
      if (nReady <= 0) return false;  // stalled or poll failed
      if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (pfd.revents & POLLOUT) == 0) {
        return false;
      }
      continue;
    }
    return false;  // EIO of a vanished tty, EPIPE or ECONNRESET of a socket, ...
  }
  return true;
}

void DropInput(Link& link) {
  const int fd = Descriptor(link);
  if (fd < 0) return;
  switch (link.Handle()->kind) {
    case LinkKind::SerialLine:
      ::tcflush(fd, TCIFLUSH);
      return;
    case LinkKind::Stream: {
      std::uint8_t ucDiscard[kReceiveChunkBytes];
      for (int n = 0; n < kFlushMaxReads; ++n) {
        if (::recv(fd, ucDiscard, sizeof(ucDiscard), MSG_DONTWAIT) <= 0) return;
      }
      return;
    }
    case LinkKind::Datagram: {
      // MSG_TRUNC drops a whole datagram through a one-byte buffer; an empty
      // datagram reads as 0 and is dropped like any other.
      std::uint8_t ucDiscard[1];
      for (int n = 0; n < kFlushMaxReads; ++n) {
        const ssize_t nResult = ::recv(fd, ucDiscard, sizeof(ucDiscard), MSG_DONTWAIT | MSG_TRUNC);
        if (nResult < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      }
      return;
    }
  }
}

}  // namespace Bootloader::Platform
