// A resolved socket address as both backends keep it, and the portable rules
// about addresses: how a link names its address in an error, the order in
// which a name's addresses are tried, and the error of a name that does not
// resolve. The OS's structures are filled in by each backend.
#pragma once

#include "platform/Platform.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader::Platform {

struct SocketAddress {
  // Room for the OS's sockaddr_in or sockaddr_in6.
  alignas(std::max_align_t) std::array<unsigned char, 128> storage{};
  std::uint32_t nLength = 0;
  int nFamily = 0;  // the OS's AF_INET or AF_INET6
  bool bIPv6 = false;
};

// "udp:127.0.0.1:5000", "tcp:[::1]:5000": the form the device addresses use.
[[nodiscard]] std::string DescribeAddress(std::string_view szScheme, const std::string& szHost,
                                          std::uint16_t nPort);

// IPv4 addresses first, each family in the resolver's order: a name that used
// to reach a unit over IPv4 still does, and a unit on IPv6 alone is reached
// after its IPv4 address (if any) refused. A datagram link takes the first.
void OrderForConnecting(std::vector<SocketAddress>& addresses);

// The error of a host name that resolves to no usable address; szAddress as
// DescribeAddress gives it.
[[nodiscard]] Error UnknownHost(const std::string& szAddress, std::string szReason);

// Both backends' sockaddr_in and sockaddr_in6 keep the port, in network byte
// order, at this offset (each backend checks it).
inline constexpr std::size_t kPortOffset = 2;
void SetPort(SocketAddress& address, std::uint16_t nPort);
[[nodiscard]] std::uint16_t PortOf(const SocketAddress& address);
// The address of a resolver entry of nLength bytes (at most the storage's
// size), at nPort.
[[nodiscard]] SocketAddress AddressOf(const void* pSockaddr, std::size_t nLength, int nFamily,
                                      bool bIPv6, std::uint16_t nPort);

// Filled in by each backend.
// The wildcard address of the family, at nPort.
[[nodiscard]] SocketAddress AnyAddress(int nFamily, std::uint16_t nPort);

}  // namespace Bootloader::Platform
