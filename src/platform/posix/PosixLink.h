// The POSIX backend's handles: a file descriptor per link, a pipe per
// reception thread.
#pragma once

#include "platform/Platform.h"

#include <cstdint>

namespace Bootloader::Platform {

enum class LinkKind { SerialLine, Datagram, Stream };

struct Link::Os {
  int fd = -1;
  LinkKind kind = LinkKind::SerialLine;
  std::uint16_t nLocalPort = 0;  // datagram links: the bound port
};

struct ReceptionThread::Waker {
  int nReadFd = -1;
  int nWriteFd = -1;
};

// The descriptor of an open link, -1 for a closed one.
inline int Descriptor(const Link& link) { return link.IsOpen() ? link.Handle()->fd : -1; }

// Wraps a freshly opened descriptor; the link closes it.
Link MakeLink(int fd, LinkKind kind, std::uint16_t nLocalPort = 0);

}  // namespace Bootloader::Platform
