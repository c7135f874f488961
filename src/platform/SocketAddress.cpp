#include "platform/SocketAddress.h"

#include <algorithm>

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

Error UnknownHost(const std::string& szAddress, std::string szReason) {
  Error error;
  error.szWhat = "cannot resolve " + szAddress;
  error.szReason = std::move(szReason);
  error.eKind = ErrorKind::UnknownHost;
  return error;
}

}  // namespace Bootloader::Platform
