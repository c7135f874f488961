// UDPPort specifics on 127.0.0.1: datagrams, the peer filter, a peer that goes away.
#include "DeviceRigs.h"

#include <bootloader/comms/DeviceError.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace CommsTest {
namespace {

using Kestrix::Communication::DeviceError;
using Kestrix::Communication::UDPPort;

// The wait is for 3 + 5 = 8 bytes. The joined text would look the same if both datagrams had been
// merged into one chunk, so only the chunk list checked afterwards proves that the boundaries
// survive.
TEST(UDPPort, EachDatagramIsOneChunkAndEachTransmitOneDatagram) {
  UdpRig rig;
  Collector collector;
  const Subscription subscription(rig.Port(), collector.Callback());
  rig.PeerSend(Text("one"));
  rig.PeerSend(Text("three"));
  ASSERT_EQ(collector.WaitForBytes(8), Text("onethree"));
  EXPECT_EQ(collector.Chunks(), (std::vector<Bytes>{Text("one"), Text("three")}));

  EXPECT_TRUE(rig.Port().Transmit(Text("ab")));
  EXPECT_TRUE(rig.Port().Transmit(Text("cde")));
  EXPECT_EQ(rig.PeerReceive(2), Text("ab"));
  EXPECT_EQ(rig.PeerReceive(3), Text("cde"));
}

TEST(UDPPort, OnlyThePeersDatagramsAreDelivered) {
  UdpRig rig;
  Collector collector;
  const Subscription subscription(rig.Port(), collector.Callback());
  // Port 0 lets the system pick a free port, so the stranger shares the peer's loopback address
  // and differs from it only in port number. A filter that compared addresses alone would let it
  // through.
  std::uint16_t nStrangerPort = 0;
  const int nStrangerFd = BindLoopback(SOCK_DGRAM, 0, nStrangerPort);
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  device.sin_port = htons(rig.Port().LocalPort());
  ASSERT_EQ(::sendto(nStrangerFd, "bad", 3, 0, reinterpret_cast<const sockaddr*>(&device),
                     sizeof(device)),
            3);
  ::close(nStrangerFd);
  // "bad" is sent before "ok", so if it were not filtered out it would normally be collected ahead
  // of the peer's bytes.
  rig.PeerSend(Text("ok"));
  EXPECT_EQ(collector.WaitForBytes(2), Text("ok"));
  // The pause gives a stray datagram that arrives late time to show up before the collected bytes
  // are compared again.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(collector.AllBytes(), Text("ok"));
}

// A datagram of no bytes is a datagram like any other: reception goes on.
TEST(UDPPort, AnEmptyDatagramDoesNotEndReception) {
  UdpRig rig;
  Collector collector;
  const Subscription subscription(rig.Port(), collector.Callback());
  // On a stream socket a receive of 0 bytes means the end; on a datagram socket it is just an
  // empty datagram. A reader that mixed the two up would stop here and "after" would not arrive.
  rig.PeerSend(Bytes{});
  rig.PeerSend(Text("after"));
  EXPECT_EQ(collector.WaitForBytes(5), Text("after"));
  for (const Bytes& chunk : collector.Chunks()) EXPECT_FALSE(chunk.empty());
}

TEST(UDPPort, AGivenLocalPortIsBoundAndKeptOverReconnect) {
  std::uint16_t nPeerPort = 0;
  const int nPeerFd = BindLoopback(SOCK_DGRAM, 0, nPeerPort);
  // The system picks the number and the socket is closed at once, which leaves the port free for
  // UDPPort to bind.
  std::uint16_t nFreePort = 0;
  ::close(BindLoopback(SOCK_DGRAM, 0, nFreePort));
  UDPPort port("127.0.0.1", nPeerPort, nFreePort);
  EXPECT_EQ(port.LocalPort(), nFreePort);
  port.Reconnect();
  EXPECT_EQ(port.LocalPort(), nFreePort);
  EXPECT_TRUE(port.Transmit(Text("hi")));
  sockaddr_in from{};
  socklen_t nLength = sizeof(from);
  char szBuffer[8] = {};
  ASSERT_EQ(::recvfrom(nPeerFd, szBuffer, sizeof(szBuffer), 0, reinterpret_cast<sockaddr*>(&from),
                       &nLength),
            2);
  // The source port seen by the peer shows that datagrams really leave from the bound port after
  // Reconnect, not just that LocalPort reports it.
  EXPECT_EQ(ntohs(from.sin_port), nFreePort);
  ::close(nPeerFd);
}

TEST(UDPPort, APeerThatGoesAwayLeavesReceptionRunning) {
  UdpRig rig;
  Collector collector;
  const Subscription subscription(rig.Port(), collector.Callback());
  rig.ClosePeer();
  // Each datagram to the closed port draws a refusal; the socket survives them.
  for (int n = 0; n < 5; ++n) {
    // The result is ignored because a refusal may be reported by a later call than the send that
    // caused it.
    rig.Port().Transmit(Text("lost"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The limit is half of the 200 ms window: a receiving loop that spins on the socket error
  // instead of sleeping would use up more than that.
  EXPECT_LT(CpuTimeWhileIdle(std::chrono::milliseconds(200)), std::chrono::milliseconds(100));
  rig.ReopenPeer();
  // Transmit is retried because a refusal still pending from the closed peer can make the first
  // attempts fail.
  EXPECT_TRUE(WaitUntil([&] { return rig.Port().Transmit(Text("ping")); }));
  rig.PeerSend(Text("back"));
  EXPECT_EQ(collector.WaitForBytes(4), Text("back"));
}

TEST(UDPPort, AddressProblemsRaiseDeviceErrorNamingTheAddress) {
  try {
    UDPPort port("no.such.host.invalid", 4000);
    ADD_FAILURE() << "no DeviceError";
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("no.such.host.invalid:4000"), std::string::npos)
        << e.what();
  }

  // The socket stays open until the end, so binding the same local port must fail. The message has
  // to name both the remote address and this local port.
  std::uint16_t nBusyPort = 0;
  const int nBusyFd = BindLoopback(SOCK_DGRAM, 0, nBusyPort);
  try {
    UDPPort port("127.0.0.1", 4000, nBusyPort);
    ADD_FAILURE() << "no DeviceError";
  } catch (const DeviceError& e) {
    const std::string szWhat = e.what();
    EXPECT_NE(szWhat.find("127.0.0.1:4000"), std::string::npos) << szWhat;
    EXPECT_NE(szWhat.find(std::to_string(nBusyPort)), std::string::npos) << szWhat;
    EXPECT_EQ(e.OsError(), EADDRINUSE);
  }
  ::close(nBusyFd);
}

}  // namespace
}  // namespace CommsTest
