// Small POSIX helpers shared by the real devices.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string>

namespace Kestrix::Communication {

// Writes every byte to `fd`, resuming after partial writes, EINTR and (for a
// non-blocking fd) EAGAIN; sockets are written with MSG_NOSIGNAL so a closed
// peer never raises SIGPIPE. False on an error or when the OS takes nothing for
// kTransmitStallTimeOutMS.
bool WriteAll(int fd, std::span<const std::uint8_t> data, bool bSocket);

// "host:port" for messages.
std::string DescribeAddress(const std::string& szHost, std::uint16_t nPort);

// Resolves an IPv4 address; throws DeviceError whose text starts with szWho.
sockaddr_in ResolveIPv4(const std::string& szHost, std::uint16_t nPort, const std::string& szWho);

// Sets O_NONBLOCK and FD_CLOEXEC; false on failure.
bool MakeNonBlocking(int fd);

}  // namespace Kestrix::Communication
