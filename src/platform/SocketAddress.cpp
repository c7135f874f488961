#include "platform/SocketAddress.h"

#include <algorithm>
#include <cstring>

namespace Bootloader::Platform {

std::string DescribeAddress(std::string_view szScheme, const std::string& szHost,
                            std::uint16_t nPort) {
  std::string sz(szScheme);
  sz += ':';
  const bool bBrackets = szHost.find(':') != std::string::npos;
  if (bBrackets) sz += '[';
  sz += szHost;
  if (bBrackets) sz += ']';
  sz += ':';
  sz += std::to_string(nPort);
  return sz;
}

void OrderForConnecting(std::vector<SocketAddress>& addresses) {
  std::stable_partition(addresses.begin(), addresses.end(),
                        [](const SocketAddress& address) { return !address.bIPv6; });
}

void SetPort(SocketAddress& address, std::uint16_t nPort) {
  address.storage[kPortOffset] = static_cast<unsigned char>(nPort >> 8);
  address.storage[kPortOffset + 1] = static_cast<unsigned char>(nPort & 0xFF);
}

std::uint16_t PortOf(const SocketAddress& address) {
  return static_cast<std::uint16_t>((address.storage[kPortOffset] << 8) |
                                    address.storage[kPortOffset + 1]);
}

SocketAddress AddressOf(const void* pSockaddr, std::size_t nLength, int nFamily, bool bIPv6,
                        std::uint16_t nPort) {
  SocketAddress address;
  std::memcpy(address.storage.data(), pSockaddr, std::min(nLength, address.storage.size()));
  address.nLength = static_cast<std::uint32_t>(nLength);
  address.nFamily = nFamily;
  address.bIPv6 = bIPv6;
  SetPort(address, nPort);
  return address;
}

Error UnknownHost(const std::string& szAddress, std::string szReason) {
  Error error;
  error.szWhat = "cannot resolve " + szAddress;
  error.szReason = std::move(szReason);
  error.eKind = ErrorKind::UnknownHost;
  return error;
}

}  // namespace Bootloader::Platform
