// The device address texts that scripts and manifests share: each form parses
// to its device and back to the same text; a text that is no address is refused
// with a reason that quotes it, and opening an address opens its device.
#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/UDPPort.h>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace KC = Kestrix::Communication;

// One row of the parse table. Serial rows leave host and port empty and zero, network rows leave
// the path empty, and szHost has no IPv6 brackets.
struct AddressCase {
  const char* szText;
  KC::DeviceKind eKind;
  const char* szPath;
  const char* szHost;
  std::uint16_t nPort;
  const char* szCanonical;
};

// The canonical text can differ from the input: "serial:/dev/ttyS1" comes back without its prefix,
// while the brackets of "udp:[::1]:65535" are put back around the host.
TEST(DeviceAddress, ParsesEveryForm) {
  const AddressCase cases[] = {
      {"udp:127.0.0.1:40001", KC::DeviceKind::Udp, "", "127.0.0.1", 40001, "udp:127.0.0.1:40001"},
      {"tcp:unit7.local:5001", KC::DeviceKind::Tcp, "", "unit7.local", 5001,
       "tcp:unit7.local:5001"},
      {"udp:[::1]:65535", KC::DeviceKind::Udp, "", "::1", 65535, "udp:[::1]:65535"},
      {"/dev/ttyUSB0", KC::DeviceKind::Serial, "/dev/ttyUSB0", "", 0, "/dev/ttyUSB0"},
      {"serial:/dev/ttyS1", KC::DeviceKind::Serial, "/dev/ttyS1", "", 0, "/dev/ttyS1"},
      // A path that merely looks like a prefix is a path.
      {"udp", KC::DeviceKind::Serial, "udp", "", 0, "udp"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.szText);
    std::string szError;
    const auto address = KC::ParseDeviceAddress(c.szText, szError);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(address.has_value()) << szError;
    EXPECT_EQ(address->eKind, c.eKind);
    EXPECT_EQ(address->szPath, c.szPath);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(address->remote, (KC::HostPort{c.szHost, c.nPort}));
    EXPECT_EQ(address->Text(), c.szCanonical);
  }
}

TEST(DeviceAddress, RefusesWithAReasonQuotingTheText) {
  // The ports 0 and 65536 lie just outside the accepted range, whose upper end 65535 is parsed in
  // the test above.
  const std::pair<const char*, const char*> cases[] = {
      {"udp:localhost", "device address 'udp:localhost': 'localhost' is not HOST:PORT"},
      {"tcp:", "device address 'tcp:': '' is not HOST:PORT"},
      {"tcp:host:", "'host:' is not HOST:PORT"},
      {"udp::5000", "':5000' is not HOST:PORT"},
      {"udp:host:0", "'host:0': '0' is not a port number"},
      {"udp:host:65536", "'65536' is not a port number"},
      {"tcp:host:12x", "'12x' is not a port number"},
      {"tcp:host:-1", "'-1' is not a port number"},
      {"", "device address '' names no serial line"},
      {"serial:", "device address 'serial:' names no serial line"},
  };
  for (const auto& [szText, szWhy] : cases) {
    SCOPED_TRACE(szText);
    std::string szError;
    EXPECT_FALSE(KC::ParseDeviceAddress(szText, szError).has_value());
    // A substring search, so a row may give just the part of the message that matters to it.
    EXPECT_NE(szError.find(szWhy), std::string::npos) << szError;
  }
}

TEST(DeviceAddress, OpensTheDeviceItNames) {
  std::string szError;
  // UDP needs no handshake, so the device opens without a peer on that port.
  const auto udp = KC::ParseDeviceAddress("udp:127.0.0.1:9", szError);
  ASSERT_TRUE(udp.has_value());
  auto pDevice = KC::OpenDevice(*udp);
  EXPECT_NE(dynamic_cast<KC::UDPPort*>(pDevice.get()), nullptr);

  const auto missing = KC::ParseDeviceAddress("/nonexistent/tty-for-a-test", szError);
  // Parsing accepts a path that does not exist; only opening it fails, with a DeviceError.
  ASSERT_TRUE(missing.has_value());
  EXPECT_THROW((void)KC::OpenDevice(*missing), KC::DeviceError);
}

}  // namespace
