// The platform seam where no device test reaches it: closed links, line
// operations on sockets, and the reception thread stopped or restarted from
// its own sink.
#include "DeviceRigs.h"

#include "platform/Platform.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace CommsTest {
namespace {

namespace Platform = Bootloader::Platform;

// Pairs an operation with a name for the failure trace and reduces its outcome to one bool, so a
// single loop can check them all.
struct LineOperation {
  const char* szName;
  std::function<bool(Platform::Link&)> fnSucceeds;
};

// SetLineSpeed reports through an error value and not a bool, so its entry negates Failed() to
// make true mean success, as in the other entries.
const LineOperation kLineOperations[] = {
    {"WriteAll", [](Platform::Link& link) { return Platform::WriteAll(link, Text("x")); }},
    {"HoldBreak", [](Platform::Link& link) { return Platform::HoldBreak(link, 1); }},
    {"SetBreak", [](Platform::Link& link) { return Platform::SetBreak(link, true); }},
    {"SetLineSpeed",
     [](Platform::Link& link) { return !Platform::SetLineSpeed(link, 9600).Failed(); }},
    {"Close", [](Platform::Link& link) { return link.Close(); }},
};

TEST(PlatformLink, AClosedLinkRefusesEveryOperationWithoutHarm) {
  // Default-constructed and not opened, so even Close has nothing to close and must return false.
  Platform::Link link;
  for (const LineOperation& operation : kLineOperations) {
    SCOPED_TRACE(operation.szName);
    EXPECT_FALSE(operation.fnSucceeds(link));
  }
  // DropInput gives no result to check here; it only has to return. LocalPort answers 0 when there
  // is no socket to ask.
  Platform::DropInput(link);
  EXPECT_EQ(Platform::LocalPort(link), 0);
  Platform::ReceptionThread reception;
  // A failed Start is reported in the returned error, with both an OS code and a text.
  const Platform::Error error = reception.Start(link, [](std::span<const std::uint8_t>) {});
  EXPECT_EQ(error.nOsError, EBADF);
  EXPECT_FALSE(error.szWhat.empty());
}

TEST(PlatformLink, LineOperationsOnADatagramLinkFailAndLeaveItOpen) {
  std::uint16_t nPeerPort = 0;
  const int nPeerFd = BindLoopback(SOCK_DGRAM, 0, nPeerPort);
  Platform::Result<Platform::Link> opened = Platform::OpenDatagram("127.0.0.1", nPeerPort, 0);
  ASSERT_TRUE(opened.Ok()) << opened.error.szWhat;
  EXPECT_NE(Platform::LocalPort(opened.value), 0);
  EXPECT_FALSE(Platform::HoldBreak(opened.value, 1));
  EXPECT_FALSE(Platform::SetBreak(opened.value, true));
  EXPECT_TRUE(Platform::SetLineSpeed(opened.value, 9600).Failed());
  // The three refusals above must not cost the caller the socket: it is still open, and its first
  // Close succeeds.
  EXPECT_TRUE(opened.value.IsOpen());
  EXPECT_TRUE(opened.value.Close());
  ::close(nPeerFd);
}

TEST(PlatformLink, ASpeedWithoutAnOsSettingIsRefusedWithEinval) {
  for (const std::int32_t nBaudRate : {0, -1, 1200, 230400}) {
    SCOPED_TRACE(nBaudRate);
    const Platform::Result<Platform::Link> opened =
        Platform::OpenSerialLine("/dev/no-such-line", nBaudRate);
    // The path does not exist either, so EINVAL in place of ENOENT shows that the speed is checked
    // before the line is opened. The message must contain the refused number, for example
    // "230400".
    EXPECT_EQ(opened.error.nOsError, EINVAL);
    EXPECT_NE(opened.error.szWhat.find(std::to_string(nBaudRate)), std::string::npos);
    EXPECT_FALSE(opened.value.IsOpen());
  }
}

// A pty pair with the slave opened as a platform serial line.
class PtyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    char szName[256] = {};
    // TearDown runs even if an assertion here fails, which is why both descriptors start at -1 and
    // not at 0, a valid descriptor.
    ASSERT_EQ(::openpty(&m_nMasterFd, &m_nSlaveFd, szName, nullptr, nullptr), 0);
    Platform::Result<Platform::Link> opened = Platform::OpenSerialLine(szName, 9600);
    ASSERT_TRUE(opened.Ok()) << opened.error.szWhat;
    m_link = std::move(opened.value);
  }
  void TearDown() override {
    // Reception has to stop before the link closes, because its thread reads from that link and
    // its sink writes to the fixture's members.
    m_reception.Stop();
    m_link.Close();
    ::close(m_nMasterFd);
    ::close(m_nSlaveFd);
  }
  void PeerSend(const std::string& szText) {
    ASSERT_EQ(::write(m_nMasterFd, szText.data(), szText.size()),
              static_cast<ssize_t>(szText.size()));
  }
  // Runs on the reception thread while the test thread polls Received, so both take the mutex, and
  // Received returns a copy. Chunks are appended, so the text grows across restarts.
  void Record(std::span<const std::uint8_t> chunk) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_szReceived.append(chunk.begin(), chunk.end());
  }
  std::string Received() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_szReceived;
  }

  int m_nMasterFd = -1;
  int m_nSlaveFd = -1;
  Platform::Link m_link;
  std::mutex m_mutex;
  std::string m_szReceived;
  // Declared last and so destroyed first, before the link, mutex and string that the thread and
  // its sinks use.
  Platform::ReceptionThread m_reception;
};

TEST_F(PtyLink, StopFromTheSinkEndsReceptionAfterThatChunkAndAStartResumesIt) {
  ASSERT_FALSE(m_reception
                   .Start(m_link,
                          [this](std::span<const std::uint8_t> chunk) {
                            Record(chunk);
                            // This call comes from the reception thread itself, which cannot join
                            // itself; it can only ask for the stop and return.
                            m_reception.Stop();
                          })
                   .Failed());
  PeerSend("a");
  ASSERT_TRUE(WaitUntil([this] { return !Received().empty(); }));
  PeerSend("b");
  // Nothing signals that a chunk was not delivered, so the test allows 50 ms in which a reception
  // still running would pick up "b".
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Received(), "a");
  EXPECT_TRUE(m_reception.StopRequested());
  // A stop that was asked for is kept apart from reception that ended by itself: StopRequested is
  // true, HasEnded stays false.
  EXPECT_FALSE(m_reception.HasEnded());

  // The stopped thread is joined here; "b" waited in the line meanwhile.
  ASSERT_FALSE(
      m_reception.Start(m_link, [this](std::span<const std::uint8_t> chunk) { Record(chunk); })
          .Failed());
  // "a" came through the first sink and "b" through the second, so "ab" shows that nothing was
  // lost or delivered twice.
  EXPECT_TRUE(WaitUntil([this] { return Received() == "ab"; })) << Received();
}

TEST_F(PtyLink, ARestartFromTheSinkIsRefusedAndReceptionGoesOn) {
  std::atomic<int> nRefusal{0};
  ASSERT_FALSE(m_reception
                   .Start(m_link,
                          [this, &nRefusal](std::span<const std::uint8_t> chunk) {
                            Record(chunk);
                            // The sink offered here records nothing. Had this Start replaced the
                            // running reception, the "2" sent later would not show up in Received.
                            const Platform::Error error =
                                m_reception.Start(m_link, [](std::span<const std::uint8_t>) {});
                            nRefusal = error.nOsError;
                          })
                   .Failed());
  PeerSend("1");
  ASSERT_TRUE(WaitUntil([this] { return Received() == "1"; }));
  EXPECT_EQ(nRefusal.load(), EDEADLK);
  PeerSend("2");
  EXPECT_TRUE(WaitUntil([this] { return Received() == "12"; })) << Received();
}

}  // namespace
}  // namespace CommsTest
