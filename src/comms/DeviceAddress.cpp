/*
 * Parses a textual device address, prints it back and opens the device it describes.
 * ParseDeviceAddress picks the kind by prefix and leaves host and port to ParseHostPort; text with
 * no network prefix is taken as a serial path. Bad text gives nullopt with the reason in szError,
 * whereas OpenDevice can throw.
 */
#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>

#include <charconv>

namespace Kestrix::Communication {

namespace {

constexpr std::string_view kUdpPrefix = "udp:";
constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kSerialPrefix = "serial:";

// Appended in place: g++ 12 at -O3 takes "'" + a temporary for an overlapping
// copy and says so (a false -Wrestrict).
std::string Quoted(std::string_view sz) {
  std::string szOut;
  szOut.reserve(sz.size() + 2);
  szOut.append(1, '\'').append(sz).append(1, '\'');
  return szOut;
}

}  // namespace

std::string DeviceAddress::Text() const {
  if (eKind == DeviceKind::Serial) return szPath;
  // A host containing colons is bracketed to keep the port apart: ::1 with port 80 over TCP prints
  // as tcp:[::1]:80, and ParseHostPort strips the brackets again.
  const bool bBrackets = remote.szHost.find(':') != std::string::npos;
  std::string sz(eKind == DeviceKind::Udp ? kUdpPrefix : kTcpPrefix);
  sz += bBrackets ? "[" + remote.szHost + "]" : remote.szHost;
  return sz + ":" + std::to_string(remote.nPort);
}

std::optional<HostPort> ParseHostPort(std::string_view szText, std::string& szError) {
  // The last colon separates the port, so [::1]:5000 splits into [::1] and 5000.
  const auto nColon = szText.rfind(':');
  if (nColon == std::string_view::npos || nColon == 0 || nColon + 1 == szText.size()) {
    szError = Quoted(szText) + " is not HOST:PORT";
    return std::nullopt;
  }
  std::string_view szHost = szText.substr(0, nColon);
  if (szHost.size() > 2 && szHost.front() == '[' && szHost.back() == ']') {
    szHost = szHost.substr(1, szHost.size() - 2);
  }
  const std::string_view szPort = szText.substr(nColon + 1);
  unsigned nPort = 0;
  const auto [ptr, ec] = std::from_chars(szPort.data(), szPort.data() + szPort.size(), nPort);
  // The ptr test refuses trailing characters, as in 80x, where parsing stops at the x. The range
  // test keeps the cast below from truncating: 65536 would become 0.
  if (ec != std::errc() || ptr != szPort.data() + szPort.size() || nPort == 0 || nPort > 65535) {
    szError = Quoted(szText) + ": " + Quoted(szPort) + " is not a port number";
    return std::nullopt;
  }
  return HostPort{std::string(szHost), static_cast<std::uint16_t>(nPort)};
}

std::optional<DeviceAddress> ParseDeviceAddress(std::string_view szText, std::string& szError) {
  DeviceAddress address;
  for (const auto& [szPrefix, eKind] :
       {std::pair{kUdpPrefix, DeviceKind::Udp}, std::pair{kTcpPrefix, DeviceKind::Tcp}}) {
    if (!szText.starts_with(szPrefix)) continue;
    std::string szWhy;
    auto remote = ParseHostPort(szText.substr(szPrefix.size()), szWhy);
    if (!remote) {
      // For udp:host the text reads: device address 'udp:host': 'host' is not HOST:PORT.
      szError = "device address " + Quoted(szText) + ": " + szWhy;
      return std::nullopt;
    }
    address.eKind = eKind;
    address.remote = std::move(*remote);
    return address;
  }
  std::string_view szPath = szText;
  // The prefix is optional: serial:/dev/ttyS0 and /dev/ttyS0 give the same path, while serial:
  // alone leaves nothing and is refused.
  if (szPath.starts_with(kSerialPrefix)) szPath.remove_prefix(kSerialPrefix.size());
  if (szPath.empty()) {
    szError = "device address " + Quoted(szText) + " names no serial line";
    return std::nullopt;
  }
  address.szPath = std::string(szPath);
  return address;
}

std::unique_ptr<ICommunicationDevice> OpenDevice(const DeviceAddress& address,
                                                 std::int32_t nBaudRate) {
  switch (address.eKind) {
    case DeviceKind::Udp:
      return std::make_unique<UDPPort>(address.remote.szHost, address.remote.nPort);
    case DeviceKind::Tcp:
      // Connects inside the constructor, so a failed connection leaves as a DeviceError, not as a
      // null pointer.
      return std::make_unique<AsynchronousNetworkClient>(address.remote.szHost,
                                                         address.remote.nPort);
    case DeviceKind::Serial:
      break;
  }
  return std::make_unique<SerialPort>(address.szPath, nBaudRate);
}

}  // namespace Kestrix::Communication
