// The network devices by address: both families on loopback, and the words
// of a device error (what failed, the address, the reason, no class name).
#include "DeviceRigs.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/UDPPort.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

namespace CommsTest {
namespace {

using Kestrix::AsynchronousNetworkClient;
using Kestrix::Communication::DeviceError;
using Kestrix::Communication::DeviceErrorKind;
using Kestrix::Communication::ICommunicationDevice;
using Kestrix::Communication::UDPPort;

// A socket of the family bound to its loopback address (listening for TCP).
int BoundPeer(int nFamily, int nType, std::uint16_t& nPort) {
  const int fd = ::socket(nFamily, nType | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t nLength = 0;
  if (nFamily == AF_INET6) {
    auto* p = reinterpret_cast<sockaddr_in6*>(&address);
    p->sin6_family = AF_INET6;
    p->sin6_addr = in6addr_loopback;
    nLength = sizeof(sockaddr_in6);
  } else {
    auto* p = reinterpret_cast<sockaddr_in*>(&address);
    p->sin_family = AF_INET;
    p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    nLength = sizeof(sockaddr_in);
  }
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
      (nType == SOCK_STREAM && ::listen(fd, 1) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength);
  nPort = ntohs(nFamily == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

Bytes ReceiveFrom(int fd, std::size_t nBytes) {
  Bytes bytes(nBytes);
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, 2000) <= 0) return {};
  const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return bytes;
}

TEST(NetworkAddresses, BothDevicesReachAPeerOnEitherLoopback) {
  for (const int nFamily : {AF_INET, AF_INET6}) {
    for (const bool bStream : {false, true}) {
      SCOPED_TRACE(std::string(nFamily == AF_INET6 ? "::1 " : "127.0.0.1 ") +
                   (bStream ? "tcp" : "udp"));
      std::uint16_t nPort = 0;
      const int nPeer = BoundPeer(nFamily, bStream ? SOCK_STREAM : SOCK_DGRAM, nPort);
      ASSERT_GE(nPeer, 0);
      const std::string szHost = nFamily == AF_INET6 ? "::1" : "127.0.0.1";
      std::unique_ptr<ICommunicationDevice> pDevice;
      if (bStream) {
        pDevice = std::make_unique<AsynchronousNetworkClient>(szHost, nPort);
      } else {
        pDevice = std::make_unique<UDPPort>(szHost, nPort);
      }
      const int nTalk = bStream ? ::accept(nPeer, nullptr, nullptr) : nPeer;
      ASSERT_GE(nTalk, 0);
      ASSERT_TRUE(pDevice->Transmit(Text("ping")));
      EXPECT_EQ(ReceiveFrom(nTalk, 4), Text("ping"));
      if (nTalk != nPeer) ::close(nTalk);
      ::close(nPeer);
    }
  }
}

TEST(NetworkAddresses, ADeviceErrorSaysWhatFailedWhereAndWhyInPlainWords) {
  std::uint16_t nClosedPort = 0;
  const int nBound = BindLoopback(SOCK_STREAM, 0, nClosedPort);  // bound, not listening
  const std::string szClosed = std::to_string(nClosedPort);
  const struct {
    const char* szName;
    std::function<void()> fnOpen;
    std::string szWhat;
    DeviceErrorKind eKind;
  } kCases[] = {
      {"unknown host, UDP", [] { UDPPort port("no.such.host.invalid", 4000); },
       "cannot resolve udp:no.such.host.invalid:4000: no such host name",
       DeviceErrorKind::UnknownHost},
      {"unknown host, TCP", [] { AsynchronousNetworkClient client("no.such.host.invalid", 4000); },
       "cannot resolve tcp:no.such.host.invalid:4000: no such host name",
       DeviceErrorKind::UnknownHost},
      {"refused, TCP", [&] { AsynchronousNetworkClient client("127.0.0.1", nClosedPort); },
       "cannot connect to tcp:127.0.0.1:" + szClosed +
           ": connection refused, nothing listens there",
       DeviceErrorKind::Refused},
      {"refused, TCP over IPv6", [&] { AsynchronousNetworkClient client("::1", nClosedPort); },
       "cannot connect to tcp:[::1]:" + szClosed + ": connection refused, nothing listens there",
       DeviceErrorKind::Refused},
      {"no such serial line",
       [] { Kestrix::Communication::SerialPort port("/dev/no-such-serial-line"); },
       "cannot open /dev/no-such-serial-line: no such file or device", DeviceErrorKind::NotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szName);
    try {
      c.fnOpen();
      ADD_FAILURE() << "no DeviceError";
    } catch (const DeviceError& e) {
      EXPECT_EQ(std::string(e.what()), c.szWhat);
      EXPECT_EQ(e.Kind(), c.eKind);
    }
  }
  ::close(nBound);
}

}  // namespace
}  // namespace CommsTest
