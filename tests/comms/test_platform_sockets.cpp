// The platform seam's sockets against a plain loopback peer, on every OS (the
// Windows build runs these under Wine): datagrams as chunks, a peer that goes
// away, a stream the peer resets, a refused connection, both families.
#include "platform/Platform.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace Platform = Bootloader::Platform;
using BootloaderTest::LoopbackSocket;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kWaitLimit = std::chrono::seconds(3);

Bytes Text(const std::string& szText) { return Bytes(szText.begin(), szText.end()); }

// What a reception thread hands over, chunk by chunk.
class Chunks {
 public:
  Platform::ReceptionThread::Sink Sink() {
    return [this](std::span<const std::uint8_t> chunk) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_chunks.emplace_back(chunk.begin(), chunk.end());
      m_cv.notify_all();
    };
  }
  std::vector<Bytes> WaitFor(std::size_t nCount) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, kWaitLimit, [&] { return m_chunks.size() >= nCount; });
    return m_chunks;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Bytes> m_chunks;
};

bool WaitUntilEnded(const Platform::ReceptionThread& reception) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!reception.HasEnded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return reception.HasEnded();
}

TEST(PlatformSockets, DatagramsAreChunksAndAPeerThatGoesAwayDoesNotEndReception) {
  auto pPeer = std::make_unique<LoopbackSocket>(LoopbackSocket::Kind::Datagram);
  Platform::Result<Platform::Link> opened = Platform::OpenDatagram("127.0.0.1", pPeer->Port(), 0);
  ASSERT_TRUE(opened.Ok()) << opened.error.szWhat;
  Platform::Link& link = opened.value;
  const std::uint16_t nLocalPort = Platform::LocalPort(link);
  ASSERT_NE(nLocalPort, 0);
  Chunks chunks;
  Platform::ReceptionThread reception;
  ASSERT_FALSE(reception.Start(link, chunks.Sink()).Failed());

  // An empty datagram is skipped and ends nothing.
  pPeer->SendTo(nLocalPort, Text("one"));
  pPeer->SendTo(nLocalPort, Bytes{});
  pPeer->SendTo(nLocalPort, Text("three"));
  EXPECT_EQ(chunks.WaitFor(2), (std::vector<Bytes>{Text("one"), Text("three")}));
  ASSERT_TRUE(Platform::WriteAll(link, Text("ab")));
  EXPECT_EQ(pPeer->Receive(3000), Text("ab"));

  // Sent to a closed port, the datagram comes back as ICMP "unreachable".
  pPeer.reset();
  Platform::WriteAll(link, Text("lost"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(reception.HasEnded());
  reception.Stop();
  EXPECT_TRUE(link.Close());
}

TEST(PlatformSockets, AStreamThePeerResetsEndsReception) {
  auto pListener = std::make_unique<LoopbackSocket>(LoopbackSocket::Kind::Listener);
  Platform::Result<Platform::Link> opened =
      Platform::OpenStream("127.0.0.1", pListener->Port(), 3000);
  ASSERT_TRUE(opened.Ok()) << opened.error.szWhat;
  Chunks chunks;
  Platform::ReceptionThread reception;
  ASSERT_FALSE(reception.Start(opened.value, chunks.Sink()).Failed());
  // A listener closed with the connection still unaccepted resets it.
  pListener.reset();
  EXPECT_TRUE(WaitUntilEnded(reception));
  reception.Stop();
}

TEST(PlatformSockets, IPv6LoopbackCarriesDatagramsAndAStream) {
  // Two datagram links on ::1 aimed at each other: the first is reopened on
  // its own port once the second's is known.
  Platform::Result<Platform::Link> first = Platform::OpenDatagram("::1", 9, 0);
  ASSERT_TRUE(first.Ok()) << first.error.szWhat;
  const std::uint16_t nFirstPort = Platform::LocalPort(first.value);
  Platform::Result<Platform::Link> second = Platform::OpenDatagram("::1", nFirstPort, 0);
  ASSERT_TRUE(second.Ok()) << second.error.szWhat;
  first.value.Close();
  first = Platform::OpenDatagram("::1", Platform::LocalPort(second.value), nFirstPort);
  ASSERT_TRUE(first.Ok()) << first.error.szWhat;
  Chunks datagrams;
  Platform::ReceptionThread reception;
  ASSERT_FALSE(reception.Start(second.value, datagrams.Sink()).Failed());
  ASSERT_TRUE(Platform::WriteAll(first.value, Text("over six")));
  EXPECT_EQ(datagrams.WaitFor(1), std::vector<Bytes>{Text("over six")});
  reception.Stop();

  LoopbackSocket listener(LoopbackSocket::Kind::Listener, true);
  Platform::Result<Platform::Link> stream = Platform::OpenStream("::1", listener.Port(), 3000);
  ASSERT_TRUE(stream.Ok()) << stream.error.szWhat;
  ASSERT_TRUE(listener.Accept(3000));
  ASSERT_TRUE(Platform::WriteAll(stream.value, Text("six")));
  EXPECT_EQ(listener.ReceiveStream(3000), Text("six"));
}

// Sockets are served by the process's one reactor: every link's datagrams
// reach its own sink, on a thread of the reactor's that serves up to 64
// sockets (63 on Windows), so 200 links need 4 threads, not 200.
TEST(PlatformSockets, ManySocketsShareAFewReceptionThreads) {
  constexpr std::size_t kLinks = 200;
  constexpr std::size_t kThreads = 4;
  const LoopbackSocket peer(LoopbackSocket::Kind::Datagram);
  std::vector<Platform::Link> links(kLinks);
  std::vector<Chunks> chunks(kLinks);
  std::vector<std::thread::id> threads(kLinks);
  std::vector<std::unique_ptr<Platform::ReceptionThread>> receptions;
  for (std::size_t i = 0; i < kLinks; ++i) {
    Platform::Result<Platform::Link> opened = Platform::OpenDatagram("127.0.0.1", peer.Port(), 0);
    ASSERT_TRUE(opened.Ok()) << opened.error.szWhat;
    links[i] = std::move(opened.value);
    receptions.push_back(std::make_unique<Platform::ReceptionThread>());
    ASSERT_FALSE(receptions[i]
                     ->Start(links[i],
                             [&, i, sink = chunks[i].Sink()](std::span<const std::uint8_t> chunk) {
                               threads[i] = std::this_thread::get_id();
                               sink(chunk);
                             })
                     .Failed());
  }
  for (std::size_t i = 0; i < kLinks; ++i) {
    peer.SendTo(Platform::LocalPort(links[i]), Text("to " + std::to_string(i)));
  }
  for (std::size_t i = 0; i < kLinks; ++i) {
    EXPECT_EQ(chunks[i].WaitFor(1), std::vector<Bytes>{Text("to " + std::to_string(i))});
  }
  const std::set<std::thread::id> distinct(threads.begin(), threads.end());
  EXPECT_EQ(distinct.size(), kThreads);
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0U);
  for (auto& pReception : receptions) pReception->Stop();
}

// On the shared thread one link's sink may stop another link and itself; a
// stopped link hands over nothing more, and a Start from outside resumes it.
TEST(PlatformSockets, ASinkStopsAnotherSocketAndItselfAndAStartResumes) {
  const LoopbackSocket peer(LoopbackSocket::Kind::Datagram);
  Platform::Result<Platform::Link> first = Platform::OpenDatagram("127.0.0.1", peer.Port(), 0);
  Platform::Result<Platform::Link> second = Platform::OpenDatagram("127.0.0.1", peer.Port(), 0);
  ASSERT_TRUE(first.Ok() && second.Ok());
  Platform::ReceptionThread firstReception;
  Platform::ReceptionThread secondReception;
  Chunks firstChunks;
  Chunks secondChunks;
  std::atomic<int> nRestartRefusal{0};
  ASSERT_FALSE(secondReception.Start(second.value, secondChunks.Sink()).Failed());
  ASSERT_FALSE(firstReception
                   .Start(first.value,
                          [&, sink = firstChunks.Sink()](std::span<const std::uint8_t> chunk) {
                            secondReception.Stop();
                            firstReception.Stop();
                            nRestartRefusal =
                                firstReception
                                    .Start(first.value, [](std::span<const std::uint8_t>) {})
                                    .nOsError;
                            // Last: once the test sees the chunk, the rest is done.
                            sink(chunk);
                          })
                   .Failed());
  peer.SendTo(Platform::LocalPort(first.value), Text("stop"));
  EXPECT_EQ(firstChunks.WaitFor(1), std::vector<Bytes>{Text("stop")});
  EXPECT_EQ(nRestartRefusal.load(), EDEADLK);
  EXPECT_TRUE(firstReception.StopRequested());
  EXPECT_TRUE(secondReception.StopRequested());

  // Both now wait in their sockets; the first is started again from here.
  peer.SendTo(Platform::LocalPort(first.value), Text("kept"));
  peer.SendTo(Platform::LocalPort(second.value), Text("unread"));
  Chunks resumed;
  ASSERT_FALSE(firstReception.Start(first.value, resumed.Sink()).Failed());
  EXPECT_EQ(resumed.WaitFor(1), std::vector<Bytes>{Text("kept")});
  EXPECT_TRUE(secondChunks.WaitFor(0).empty());
  firstReception.Stop();
  secondReception.Stop();
}

TEST(PlatformSockets, ARefusedConnectionNamesTheAddress) {
  std::uint16_t nPort = 0;
  {
    const LoopbackSocket listener(LoopbackSocket::Kind::Listener);
    nPort = listener.Port();
  }
  // Windows itself retries a refused connect for about 2 s; Linux and Wine answer at once.
  const Platform::Result<Platform::Link> opened = Platform::OpenStream("127.0.0.1", nPort, 5000);
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.error.nOsError, ECONNREFUSED);
  EXPECT_NE(opened.error.szWhat.find("127.0.0.1:" + std::to_string(nPort)), std::string::npos)
      << opened.error.szWhat;
  EXPECT_FALSE(opened.value.IsOpen());
}

}  // namespace
