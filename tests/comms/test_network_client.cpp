// AsynchronousNetworkClient specifics on 127.0.0.1: streams, refusal, peers that leave.
#include "DeviceRigs.h"

#include <bootloader/comms/DeviceError.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace CommsTest {
namespace {

using Kestrix::AsynchronousNetworkClient;
using Kestrix::Communication::DeviceError;

// Data runs through one connection in each direction in turn; comparing whole byte vectors catches
// loss, repetition and reordering alike.
TEST(AsynchronousNetworkClient, ALargeStreamKeepsItsOrderBothWays) {
  TcpRig rig;
  Collector collector;
  const Subscription subscription(rig.Device(), collector.Callback());
  const Bytes incoming = CountingBytes(200000, 3);
  rig.PeerSend(incoming);
  EXPECT_EQ(collector.WaitForBytes(incoming.size()), incoming);

  // More than the socket buffers hold, so Transmit resumes after partial sends.
  const Bytes outgoing = CountingBytes(8000000, 11);
  Bytes received;
  // The peer has to read on its own thread while Transmit runs: with nobody draining 8,000,000
  // bytes, the socket buffers would fill and the send could not finish. The join comes before the
  // comparison because the thread assigns received.
  std::thread reader([&] { received = rig.PeerReceive(outgoing.size()); });
  EXPECT_TRUE(rig.Device().Transmit(outgoing));
  reader.join();
  EXPECT_EQ(received, outgoing);
}

TEST(AsynchronousNetworkClient, ARefusedConnectionRaisesDeviceErrorNamingTheAddress) {
  std::uint16_t nPort = 0;
  // The descriptor stays open until the end of the test, so the port remains taken and no other
  // program can start listening on it meanwhile.
  const int nBoundFd = BindLoopback(SOCK_STREAM, 0, nPort);  // bound, not listening
  try {
    AsynchronousNetworkClient client("127.0.0.1", nPort);
    ADD_FAILURE() << "no DeviceError";
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(nPort)), std::string::npos)
        << e.what();
    EXPECT_EQ(e.OsError(), ECONNREFUSED);
  }
  ::close(nBoundFd);
}

TEST(AsynchronousNetworkClient, APeerThatClosesOrResetsEndsReceptionQuietly) {
  for (const bool bReset : {false, true}) {
    SCOPED_TRACE(bReset ? "reset" : "close");
    TcpRig rig;
    Collector collector;
    const Subscription subscription(rig.Device(), collector.Callback());
    rig.PeerSend(Text("bye"));
    // Waiting for the bytes before the peer leaves matters, since a reset can discard data not yet
    // read.
    ASSERT_EQ(collector.WaitForBytes(3), Text("bye"));

    rig.ClosePeer(bReset);
    // A first send after the peer has gone can still succeed, because TCP learns of the loss only
    // from the answer; hence the polling. After the first failure, the next Transmit must fail
    // too.
    EXPECT_TRUE(WaitUntil([&] { return !rig.Device().Transmit(Text("x")); }));
    EXPECT_FALSE(rig.Device().Transmit(Text("y")));
    // A socket at its end stays readable, so a loop that kept polling it would burn close to the
    // full 200 ms.
    EXPECT_LT(CpuTimeWhileIdle(std::chrono::milliseconds(200)), std::chrono::milliseconds(100));
    rig.Device().Flush();

    // The listener is still there: the same object connects again.
    rig.Reconnect();
    EXPECT_TRUE(rig.Device().Transmit(Text("hello")));
    EXPECT_EQ(rig.PeerReceive(5), Text("hello"));
  }
}

}  // namespace
}  // namespace CommsTest
