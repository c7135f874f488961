// A serial line's reception thread: poll on the line and a wake pipe; and
// the reads of every link.
#include "platform/Backend.h"
#include "platform/PlatformConstants.h"
#include "platform/posix/PosixLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Bootloader::Platform {

void ReceptionThread::WakerCloser::operator()(Waker* pWaker) const noexcept {
  if (pWaker == nullptr) return;
  if (pWaker->nReadFd >= 0) ::close(pWaker->nReadFd);
  if (pWaker->nWriteFd >= 0) ::close(pWaker->nWriteFd);
  delete pWaker;
}

namespace Backend {

Result<WakerPointer> OpenWaker() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return {nullptr, Error{errno, "cannot create the wake pipe of the reception thread"}};
  }
  WakerPointer pWaker(new ReceptionThread::Waker{fds[0], fds[1]});
  return {std::move(pWaker), {}};
}

void Wake(ReceptionThread::Waker& waker) {
  const char cWake = 1;
  // A full pipe is already a pending wake.
  [[maybe_unused]] const ssize_t nWritten = ::write(waker.nWriteFd, &cWake, 1);
}

Readiness WaitForInput(const Link& link, ReceptionThread::Waker& waker) {
  pollfd fds[2] = {{Descriptor(link), POLLIN, 0}, {waker.nReadFd, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return errno == EINTR ? Readiness::Nothing : Readiness::Gone;
  if (fds[1].revents != 0) return Readiness::Woken;
  const short nEvents = fds[0].revents;
  if (nEvents == 0) return Readiness::Nothing;
  if ((nEvents & POLLNVAL) != 0) return Readiness::Gone;
  return (nEvents & POLLHUP) != 0 ? Readiness::InputAtHangUp : Readiness::Input;
}

ReadOutcome ReadInput(const Link& link, std::span<std::uint8_t> buffer, std::size_t& nRead) {
  const int fd = Descriptor(link);
  if (fd < 0) return ReadOutcome::End;
  const LinkKind kind = link.Handle()->kind;
  const ssize_t nResult = kind == LinkKind::SerialLine
                              ? ::read(fd, buffer.data(), buffer.size())
                              : ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (nResult > 0) {
    nRead = static_cast<std::size_t>(nResult);
    return ReadOutcome::Chunk;
  }
  if (nResult == 0) {
    // A tty hang-up or a stream peer's close; for datagrams an empty one.
    return kind == LinkKind::Datagram ? ReadOutcome::Nothing : ReadOutcome::End;
  }
  switch (errno) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return ReadOutcome::Nothing;
    // A datagram peer that is not listening (yet) answers with ICMP; recv
    // reports it once and the socket stays usable.
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return kind == LinkKind::Datagram ? ReadOutcome::Nothing : ReadOutcome::End;
    default:
      return ReadOutcome::End;  // EIO of a vanished tty, a reset stream, ...
  }
}

std::size_t ReadBufferBytes(const Link& link) {
  return link.IsOpen() && link.Handle()->kind == LinkKind::Datagram ? kDatagramBytes
                                                                    : kReceiveChunkBytes;
}

bool ServedByReactor(const Link& link) {
  return link.IsOpen() && link.Handle()->kind != LinkKind::SerialLine;
}

}  // namespace Backend
}  // namespace Bootloader::Platform
