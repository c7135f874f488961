// The unit server over real links (pty pair, TCP and UDP on 127.0.0.1), in
// short real time, with a peer in the test playing the host.
#include "emulator/PacketUnit.h"
#include "emulator/Transport.h"

#include <bootloader/core/Frame.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
namespace P = Bootloader::Core;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// An upper limit for slow machines. Reads return as soon as their bytes are there, so a passing
// test seldom waits this long.
constexpr int kReadTimeOutMS = 2000;

const Bytes kVersionRequest{0xAA, 0xBF, 0x07, 0x00, 0x00, 0x7A};

// Reads until `nBytes` came or the time-out passed.
Bytes ReadBytes(int fd, std::size_t nBytes, int nTimeOutMS = kReadTimeOutMS) {
  Bytes bytes;
  const auto end = Clock::now() + std::chrono::milliseconds(nTimeOutMS);
  while (bytes.size() < nBytes && Clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    // Polling in 20 ms slices keeps the overall limit close. A time-out and an interrupted call
    // both just lead to another look at the clock.
    if (::poll(&pfd, 1, 20) <= 0) continue;
    std::uint8_t buffer[4096];
    // Takes whatever is there, so the result may be longer than nBytes. Tests that compare the
    // exact content notice extra bytes this way.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of file or a hang-up ends the read early with what has come so far.
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

// ASSERT needs a function returning void. It leaves this helper, not the calling test, and treats
// a short write as a failure.
void WriteBytes(int fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

int OpenSlave(const std::string& szPath) {
  // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process.
  const int fd = ::open(szPath.c_str(), O_RDWR | O_NOCTTY);
  // Raw mode is needed because a terminal would otherwise echo, wait for line ends and translate
  // bytes such as 0D inside a frame.
  termios tio{};
  ::tcgetattr(fd, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  return fd;
}

sockaddr_in Loopback(std::uint16_t nPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(nPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

class UnitServerTest : public ::testing::Test {
 protected:
  // Builds unit and server but opens no link. A test then opens one, reads its path or port, and
  // calls Serve last, so set-up does not run alongside the server thread.
  void Start(const E::FaultPlan& plan = {}) {
    E::PacketUnitConfig config;
    config.nVersionWord = {1, 2, 3, 4};
    config.faults = plan;
    m_pUnit = std::make_unique<E::PacketUnit>(config);
    m_pServer = std::make_unique<E::UnitServer>(*m_pUnit);
  }
  void Serve() {
    m_thread = std::thread([this] { m_pServer->Run(20000); });
  }
  void TearDown() override {
    // A test that failed before Serve has no thread to stop. A running one must be joined here,
    // since destroying a joinable std::thread terminates the program.
    if (m_thread.joinable()) {
      m_pServer->Stop();
      m_thread.join();
    }
  }
  // The server refers to the unit, so the unit is declared first and destroyed after it.
  std::unique_ptr<E::PacketUnit> m_pUnit;
  std::unique_ptr<E::UnitServer> m_pServer;
  std::thread m_thread;
};

TEST_F(UnitServerTest, PtyAnswersAfterTheChosenDelay) {
  E::FaultPlan plan;
  plan.nDelayMS = 300;
  Start(plan);
  std::string szError;
  ASSERT_TRUE(m_pServer->OpenPty(szError)) << szError;
  const int fd = OpenSlave(m_pServer->SlavePath());
  ASSERT_GE(fd, 0);
  Serve();
  // Taken before the write, so the measured time cannot come out shorter than the server's delay.
  const auto start = Clock::now();
  WriteBytes(fd, kVersionRequest);
  const Bytes reply = ReadBytes(fd, 14);
  // The server counts in whole milliseconds.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_EQ(reply, P::BuildFrame(P::kCrc8Table, 0x07, Bytes{0, 4, 0, 3, 0, 2, 0, 1}));
  ::close(fd);
}

TEST_F(UnitServerTest, PtyRepeatsTheAnswerWithoutHoldingTheNextOneBack) {
  E::FaultPlan plan;
  ASSERT_TRUE(E::ParseFaultRule("1", plan.duplicateAnswer));
  // Far enough from zero to fit a whole second exchange before the copy is due.
  plan.nDuplicateAfterMS = 400;
  Start(plan);
  std::string szError;
  ASSERT_TRUE(m_pServer->OpenPty(szError)) << szError;
  const int fd = OpenSlave(m_pServer->SlavePath());
  ASSERT_GE(fd, 0);
  Serve();
  const Bytes version = P::BuildFrame(P::kCrc8Table, 0x07, Bytes{0, 4, 0, 3, 0, 2, 0, 1});
  const auto start = Clock::now();
  WriteBytes(fd, kVersionRequest);
  EXPECT_EQ(ReadBytes(fd, 14), version);
  // The next request is answered at once, before the copy of the first answer.
  const Bytes tableRequest{0xAA, 0xBF, 0x04, 0x00, 0x00, 0x9E};
  WriteBytes(fd, tableRequest);
  // Four records of 64 bytes and six bytes of frame. Had the copy come first, its 14 bytes would
  // be at the front and the version read below would fail.
  const Bytes table = ReadBytes(fd, 4 * 64 + 6);
  EXPECT_EQ(table.size(), 4U * 64U + 6U);
  // Below the 400 ms of the copy, which proves that the table did not wait for it.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(350));
  EXPECT_EQ(ReadBytes(fd, 14), version);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(390));
  ::close(fd);
}

TEST_F(UnitServerTest, PtyIsOpenedAnewWhenTheLinkCloses) {
  E::FaultPlan plan;
  ASSERT_TRUE(E::ParseCloseRule("1", plan.closeLink));
  Start(plan);
  // The callback runs on the server's thread while the test reads the path, so both sides lock.
  std::mutex mutex;
  std::string szNewPath;
  m_pServer->OnPtyReopened([&](const std::string& szPath) {
    std::lock_guard lock(mutex);
    szNewPath = szPath;
  });
  std::string szError;
  ASSERT_TRUE(m_pServer->OpenPty(szError)) << szError;
  const int fd = OpenSlave(m_pServer->SlavePath());
  Serve();
  // The first data packet triggers the close rule, so no programming init is needed.
  WriteBytes(fd, P::BuildFrame(P::kCrc8Table, 0x02, Bytes{0, 0, 0, 0, 0x11}));
  // The old slave sees the hang-up instead of an answer.
  EXPECT_TRUE(ReadBytes(fd, 1, 1000).empty());
  ::close(fd);
  std::string szPath;
  // Waits up to 100 * 10 ms for the new path. The sleep comes before the lock, so the callback is
  // not held up.
  for (int i = 0; i < 100 && szPath.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(mutex);
    szPath = szNewPath;
  }
  ASSERT_FALSE(szPath.empty());
  const int fdNew = OpenSlave(szPath);
  WriteBytes(fdNew, kVersionRequest);
  EXPECT_EQ(ReadBytes(fdNew, 14).size(), 14U);
  ::close(fdNew);
}

TEST_F(UnitServerTest, TcpServesOneClientAfterAnother) {
  Start();
  std::string szError;
  // Port 0 lets the system choose a free port, which Port() then reports.
  ASSERT_TRUE(m_pServer->OpenTcp(0, szError)) << szError;
  Serve();
  for (int nClient = 0; nClient < 2; ++nClient) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = Loopback(m_pServer->Port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // Half a frame, then the rest: the unit's parser starts afresh on each link.
    WriteBytes(fd, Bytes{0xAA, 0xBF, 0x07});
    // TCP keeps no message borders; the pause makes it likely that the server reads the two halves
    // separately.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    WriteBytes(fd, Bytes{0x00, 0x00, 0x7A});
    EXPECT_EQ(ReadBytes(fd, 14).size(), 14U) << "client " << nClient;
    // If these two bytes stayed in the parser, they would stand in front of the second client's
    // request.
    if (nClient == 0) WriteBytes(fd, Bytes{0xAA, 0xBF});  // left half-sent
    ::close(fd);
  }
}

TEST_F(UnitServerTest, UdpAnswersTheSender) {
  Start();
  std::string szError;
  ASSERT_TRUE(m_pServer->OpenUdp(0, szError)) << szError;
  Serve();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in addr = Loopback(m_pServer->Port());
  // On a UDP socket connect exchanges nothing. It fixes the peer, so plain read and write work and
  // only answers from the server's address arrive.
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  WriteBytes(fd, kVersionRequest);
  EXPECT_EQ(ReadBytes(fd, 14).size(), 14U);
  ::close(fd);
}

}  // namespace
