// DeviceAddress: the one text form in which scripts, manifests and the
// bindings name a device, so that every front end reads the same strings:
//   "udp:HOST:PORT"   a unit on UDP
//   "tcp:HOST:PORT"   a unit on TCP
//   "serial:PATH"     a serial line; any other text is a serial path as well
// HOST may be a name, an IPv4 address or an IPv6 address in brackets
// ("udp:[::1]:5000"); PORT is 1 to 65535.
//
// Parsing touches no device and throws nothing: a text that is no address
// gives nullopt and a reason that quotes it. OpenDevice opens what an address
// names and throws DeviceError as the device's constructor does; the caller
// owns the device.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Kestrix::Communication {

// The three kinds of device an address names.
enum class DeviceKind : std::uint8_t { Serial, Udp, Tcp };

// A unit's network address.
struct HostPort {
  // A name or an IP address (IPv6 without brackets).
  std::string szHost;
  // 1 to 65535.
  std::uint16_t nPort = 0;
  // Equal host texts and ports.
  bool operator==(const HostPort&) const = default;
};

// A device as an address text names it.
struct DeviceAddress {
  // Which device it is, and so which of szPath and remote holds it.
  DeviceKind eKind = DeviceKind::Serial;
  // Serial: the line's path.
  std::string szPath;
  // Udp and Tcp: the unit's host and port.
  HostPort remote;

  // The text form: "udp:HOST:PORT", "tcp:HOST:PORT" (an IPv6 host in
  // brackets) or the serial path.
  [[nodiscard]] std::string Text() const;
  // The same kind, path and remote.
  bool operator==(const DeviceAddress&) const = default;
};

// "HOST:PORT". On failure szError says why, e.g. "'unit7' is not HOST:PORT" or
// "'unit7:x': 'x' is not a port number".
[[nodiscard]] std::optional<HostPort> ParseHostPort(std::string_view szText, std::string& szError);
// One of the forms above. On failure szError says why, e.g. "device address
// 'udp:unit7' is not HOST:PORT after 'udp:'".
[[nodiscard]] std::optional<DeviceAddress> ParseDeviceAddress(std::string_view szText,
                                                              std::string& szError);

// Opens a SerialPort (at nBaudRate), a UDPPort (any free local port) or an
// AsynchronousNetworkClient; throws DeviceError when it cannot be opened.
[[nodiscard]] std::unique_ptr<ICommunicationDevice> OpenDevice(const DeviceAddress& address,
                                                               std::int32_t nBaudRate = 9600);

}  // namespace Kestrix::Communication
