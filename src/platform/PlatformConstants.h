// Fixed values of the OS links, the same on every backend.
#pragma once

#include <cstddef>

namespace Bootloader::Platform {

// Largest chunk read from a serial line or a TCP stream in one go.
inline constexpr std::size_t kReceiveChunkBytes = 4096;
// Room for the largest UDP datagram.
inline constexpr std::size_t kDatagramBytes = 65536;
// WriteAll gives up when the OS takes no byte for this long (a peer that stopped
// reading); long enough for a full tty output buffer to drain at 2400 bit/s.
inline constexpr int kTransmitStallTimeOutMS = 20000;
// DropInput discards at most this many queued datagrams or stream reads, so a
// peer that keeps sending cannot hold it forever.
inline constexpr int kFlushMaxReads = 1024;

}  // namespace Bootloader::Platform
