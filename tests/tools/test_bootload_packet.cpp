// The bootload program with the packet protocol over a real UDP port, against
// a peer socket in the test: one that answers the version query, and one
// that stays silent.
#include "ToolRunner.h"
#include "packet/Frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using BootloadTest::RunTool;
using BootloadTest::ToolResult;

namespace {

// A unit on 127.0.0.1 that answers the version request with a fixed version.
class UdpPeer {
 public:
  explicit UdpPeer(bool bAnswer) : m_bAnswer(bAnswer) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t nLen = sizeof addr;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
    m_nPort = ntohs(addr.sin_port);
    m_thread = std::thread([this] { Serve(); });
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  ~UdpPeer() {
    m_bStop = true;
    m_thread.join();
    close(m_fd);
  }

  [[nodiscard]] std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }
  [[nodiscard]] int Requests() const { return m_nRequests; }

 private:
  void Serve() {
    const std::vector<std::uint8_t> versionRequest = {0xAA, 0xBF, 0x07, 0x00, 0x00, 0x7A};
    // Words 3, 2, 1, 0 of version 2.4.0.17, big-endian.
    const std::vector<std::uint8_t> payload = {0x00, 17, 0x00, 0, 0x00, 4, 0x00, 2};
    const auto reply =
        Bootloader::Packet::BuildFrame(Bootloader::Packet::kCrc8Table, 0x07, payload);
    while (!m_bStop) {
      pollfd fd{m_fd, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t nLen = sizeof from;
      const auto n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &nLen);
      if (n <= 0) continue;
      ++m_nRequests;
      if (m_bAnswer && std::vector<std::uint8_t>(buf, buf + n) == versionRequest) {
        sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), nLen);
      }
    }
  }

  bool m_bAnswer;
  int m_fd = -1;
  std::uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nRequests{0};
  std::thread m_thread;
};

}  // namespace

TEST(BootloadPacket, InfoOverUdp) {
  UdpPeer peer(true);
  const ToolResult r = RunTool({"--udp", peer.Address(), "--json", "info"});
  EXPECT_EQ(r.nExit, 0) << r.szErr;
  EXPECT_EQ(r.szOut,
            "{\"ok\":true,\"host\":\"R5 Bootloader 1.1.2.9\","
            "\"bootloader\":\"Bootloader firmware version 2-4-0-17\","
            "\"status\":[\"Getting bootloader version\"]}\n");
  EXPECT_EQ(r.szErr, "Getting bootloader version\n");
  EXPECT_EQ(peer.Requests(), 1);
}

TEST(BootloadPacket, SilentUnitFailsTheSlotQueryWithExit1) {
  UdpPeer peer(false);
  const ToolResult r = RunTool({"--udp", peer.Address(), "--json", "slots"});
  EXPECT_EQ(r.nExit, 1);
  EXPECT_NE(r.szOut.find("\"ok\":false"), std::string::npos) << r.szOut;
  EXPECT_NE(r.szOut.find("\"Comms timeout\""), std::string::npos) << r.szOut;
  EXPECT_NE(r.szErr.find("bootload: error: the slot table could not be read"), std::string::npos);
  EXPECT_GE(peer.Requests(), 1);
}
