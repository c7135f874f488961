// The text-protocol bootloader over a real SerialPort on a pty pair, with the
// unit played on the master side: answers arrive on the port's reception
// thread. Real time, about two seconds.
#include <bootloader/comms/SerialPort.h>
#include <bootloader/legacy/LegacyBootloader.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Plays an older unit on the pty master: each command byte is answered after
// the time its byte would take on a line, some answers in two chunks.
class PtyUnit {
 public:
  PtyUnit() {
    char szName[256] = {};
    if (::openpty(&m_nMasterFd, &m_nSlaveFd, szName, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    m_szSlavePath = szName;
    m_thread = std::thread([this] { Run(); });
  }
  PtyUnit(const PtyUnit&) = delete;
  PtyUnit& operator=(const PtyUnit&) = delete;
  ~PtyUnit() {
    Stop();
    ::close(m_nMasterFd);
    ::close(m_nSlaveFd);
  }

  [[nodiscard]] const std::string& SlavePath() const { return m_szSlavePath; }
  [[nodiscard]] std::vector<std::uint8_t> Received() const {
    // Read only after the host is done; the thread appends until it stops.
    return m_received;
  }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Send(const std::string& szText) {
    ssize_t nDone = 0;
    while (nDone < static_cast<ssize_t>(szText.size())) {
      const ssize_t n = ::write(m_nMasterFd, szText.data() + nDone, szText.size() - nDone);
      if (n <= 0) return;
      nDone += n;
    }
  }

  void Answer(std::uint8_t ucCommand) {
    std::this_thread::sleep_for(20ms);
    switch (ucCommand) {
      case 0x05:
        Send("\x06");
        break;
      case '?':
        Send("BL pty 1.0\rApp ");
        std::this_thread::sleep_for(60ms);
        Send("One 2.1\r$End");
        break;
      case '!':
        Send("01");
        break;
      case 'S':
        Send("BEEF");
        break;
      default:
        break;
    }
  }

  void Run() {
    while (!m_bStop) {
      pollfd pfd{m_nMasterFd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      std::uint8_t ucBuffer[256];
      const ssize_t n = ::read(m_nMasterFd, ucBuffer, sizeof ucBuffer);
      if (n <= 0) continue;
      for (ssize_t i = 0; i < n; ++i) {
        m_received.push_back(ucBuffer[i]);
        Answer(ucBuffer[i]);
      }
    }
  }

  int m_nMasterFd = -1;
  int m_nSlaveFd = -1;
  std::string m_szSlavePath;
  std::atomic<bool> m_bStop{false};
  std::vector<std::uint8_t> m_received;
  std::thread m_thread;
};

TEST(LegacyOverSerialPort, VersionAndSlotListArriveOnTheReceptionThread) {
  PtyUnit unit;
  Kestrix::Communication::SerialPort port(unit.SlavePath(), 115200);
  Bootloader::LegacyBootloader lb;

  EXPECT_EQ(lb.GetBootLoaderVersion(&port), "BL pty 1.0");
  std::vector<std::string> names(4);
  std::vector<std::int32_t> lengths(4, -1);
  std::vector<std::int32_t> crcs(4, -1);
  std::int32_t nActive = -9;
  EXPECT_TRUE(lb.GetApplicationDetails(names, lengths, crcs, nActive, &port));
  EXPECT_EQ(names[0], "App One 2.1");
  EXPECT_EQ(nActive, 1);
  EXPECT_EQ(crcs[0], 0xBEEF);
  EXPECT_EQ(port.BaudRate(), 9600);

  unit.Stop();
  EXPECT_EQ(unit.Received(), (std::vector<std::uint8_t>{0x05, '?', 0x05, '?', 0x05, '!', 'S'}));
}

}  // namespace
