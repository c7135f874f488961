// A download over a real UDPPort on 127.0.0.1, with a peer socket playing the
// unit on its own thread.
#include "DownloadTestSupport.h"

#include <bootloader/comms/UDPPort.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Bootloader;
using BootloaderTest::Bytes;
using BootloaderTest::MakeImage;
using PacketTest::UnitFrame;

namespace {

// Sleeps take no time; waits are real, so that the peer's answers can end them.
// Nothing here runs into a time-out: the peer answers every request.
class InstantSleepClock final : public Clock {
 public:
  void SleepMS(std::int64_t nMS) override { m_nNowMS += nMS; }
  bool WaitMS(WaitableEvent& event, std::int64_t nTimeOutMS) override {
    return event.WaitFor(std::chrono::milliseconds(nTimeOutMS));
  }
  std::int64_t NowMS() override { return m_nNowMS; }

 private:
  std::atomic<std::int64_t> m_nNowMS{0};
};

// The unit: answers every request at once; refuses the Data packet at
// `nRefusedAddress` the first `nRefusals` times.
class NetworkUnit {
 public:
  NetworkUnit(PacketTest::UdpPeer& peer, std::uint16_t nHostPort)
      : m_peer(peer), m_nHostPort(nHostPort) {
    const Bytes empty = PacketTest::SlotRecordBytes(0, 0, "");
    m_table = empty;
    m_table.insert(m_table.end(), empty.begin(), empty.end());
  }
  ~NetworkUnit() { Stop(); }
  NetworkUnit(const NetworkUnit&) = delete;
  NetworkUnit& operator=(const NetworkUnit&) = delete;

  void Start(std::uint32_t nRefusedAddress, int nRefusals) {
    m_nRefusedAddress = nRefusedAddress;
    m_nRefusals = nRefusals;
    m_bStop = false;
    m_thread = std::thread([this] { Serve(); });
  }
  // The requests received since Start.
  std::vector<Bytes> Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    return std::move(m_requests);
  }

 private:
  void Serve() {
    while (!m_bStop) {
      const Bytes request = m_peer.Receive(std::chrono::milliseconds(20));
      if (request.size() < 6) continue;
      m_requests.push_back(request);
      Bytes reply = PacketTest::AckFrame();
      switch (request[2]) {
        case 0x04:
          reply = UnitFrame(0x04, m_table);
          break;
        case 0x05:
          m_table.assign(request.begin() + 5, request.end() - 1);
          break;
        case 0x02:
          if (request.size() > 10 && Address(request) == m_nRefusedAddress && m_nRefusals > 0) {
            --m_nRefusals;
            reply = PacketTest::NackFrame();
          }
          break;
        default:
          break;
      }
      m_peer.SendTo(m_nHostPort, reply);
    }
  }
  static std::uint32_t Address(const Bytes& r) {
    return (std::uint32_t{r[5]} << 24) | (std::uint32_t{r[6]} << 16) | (std::uint32_t{r[7]} << 8) |
           r[8];
  }

  PacketTest::UdpPeer& m_peer;
  std::uint16_t m_nHostPort;
  Bytes m_table;
  std::uint32_t m_nRefusedAddress = 0;
  int m_nRefusals = 0;
  std::atomic<bool> m_bStop{false};
  std::vector<Bytes> m_requests;
  std::thread m_thread;
};

std::vector<std::uint32_t> DataAddressesOf(const std::vector<Bytes>& requests) {
  std::vector<std::uint32_t> addresses;
  for (const Bytes& r : requests) {
    if (r.size() > 10 && r[2] == 0x02) {
      EXPECT_EQ(r.size(), 512U + 10U);
      addresses.push_back((std::uint32_t{r[5]} << 24) | (std::uint32_t{r[6]} << 16) |
                          (std::uint32_t{r[7]} << 8) | r[8]);
    }
  }
  return addresses;
}

}  // namespace

TEST(DownloadOnNetwork, SmallPacketsAndAHundredFirstAttempts) {
  InstantSleepClock clock;
  PacketTest::UdpPeer peer;
  Kestrix::Communication::UDPPort udp("127.0.0.1", peer.Port());
  CQVDBootLoader bl(true, &udp, false, 300, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  PacketTest::EventLog log;
  log.Attach(bl);
  NetworkUnit unit(peer, udp.LocalPort());
  auto file = PacketTest::ImageFile(MakeImage(1000, "Network app"));

  // The first packet is refused 99 times and taken at its 100th sending.
  unit.Start(0, 99);
  EXPECT_TRUE(bl.DownloadApplication(0, file->Path(), &udp));
  std::vector<Bytes> requests = unit.Stop();
  ASSERT_FALSE(requests.empty());
  // No wake-up text and no speed change: the table request comes first.
  EXPECT_EQ(BootloaderTest::ToHex(requests[0]), "AA BF 04 00 00 9E");
  for (const Bytes& r : requests) EXPECT_NE(r[2], 0x06);
  std::vector<std::uint32_t> expected(99, 0);
  for (std::uint32_t n = 0; n < 128; ++n) expected.push_back(512 * n);
  EXPECT_EQ(DataAddressesOf(requests), expected);
  EXPECT_EQ(PacketTest::Occurrences(log.Status(), "Retrying packet..."), 99U);
  EXPECT_EQ(log.Status().back(), "Application Now Running");
  EXPECT_TRUE(a.NewStyle());
  EXPECT_EQ(a.DownloadPacketSize(), 512);

  // Later packets get five sendings; the hundred hold only until the first
  // acknowledgement.
  log.Clear();
  unit.Start(512, 1000);
  EXPECT_FALSE(bl.DownloadApplication(0, file->Path(), &udp));
  requests = unit.Stop();
  EXPECT_EQ(DataAddressesOf(requests), (std::vector<std::uint32_t>{0, 512, 512, 512, 512, 512}));
  EXPECT_EQ(PacketTest::Occurrences(log.Status(), "Retrying packet..."), 5U);
  EXPECT_EQ(log.Progress().back(), -1000);
}
