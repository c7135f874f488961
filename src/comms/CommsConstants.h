// Fixed values of the real devices.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrix::Communication {

// Largest chunk read from a serial line or a TCP stream in one go.
inline constexpr std::size_t kReceiveChunkBytes = 4096;
// Room for the largest UDP datagram.
inline constexpr std::size_t kDatagramBytes = 65536;
// Transmit gives up when the OS takes no byte for this long (a peer that stopped
// reading); long enough for a full tty output buffer to drain at 2400 bit/s.
inline constexpr int kTransmitStallTimeOutMS = 20000;
// A TCP connection attempt that is neither accepted nor refused ends after this.
inline constexpr int kConnectTimeOutMS = 5000;
// Flush drops at most this many queued datagrams or stream reads, so a peer that
// keeps sending cannot hold it forever.
inline constexpr int kFlushMaxReads = 1024;
// Line speed of a device until one is set.
inline constexpr std::int32_t kDefaultBaudRate = 9600;

}  // namespace Kestrix::Communication
