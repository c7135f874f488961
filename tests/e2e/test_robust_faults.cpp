// Device faults over real links, in real time: a pty that closes in the middle
// of a download, a TCP peer that resets the connection, a UDP peer that goes
// away, an answer that never ends, noise between frames, and a unit that
// answers every request twice. Each operation ends with its documented result
// within its time-outs, leaves no reception subscription behind, and the next
// operation on a fresh link succeeds.
#include "RawPtyPeer.h"
#include "UnitOnLink.h"

#include "emulator/PacketUnit.h"
#include "emulator/TextUnit.h"
#include "support/SRecordBuilder.h"
#include "support/ScriptedDevice.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>
#include <bootloader/core/Frame.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
namespace P = Bootloader::Core;
using BootloaderE2e::ELink;
using BootloaderE2e::OpenDevice;
using BootloaderE2e::RawPtyPeer;
using BootloaderE2e::UnitOnLink;
using BootloaderE2e::WriteAll;
using Bytes = std::vector<std::uint8_t>;
using Kestrix::Communication::ICommunicationDevice;
using Kestrix::Communication::ReceiveData;
using SteadyClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time can't stretch or shorten a measured span.
// The cast cuts off fractions: 1999.9 ms counts as 1999.
std::int64_t MSSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// A serial line that counts its reception subscriptions; a wrapper counts as
// a serial device, like the SerialPort inside it.
class CountingLine final : public ICommunicationDevice {
 public:
  explicit CountingLine(const std::string& szPath) : m_port(szPath) {}
  bool Transmit(std::span<const std::uint8_t> data) override { return m_port.Transmit(data); }
  void Flush() override { m_port.Flush(); }
  bool SendBreak(std::int32_t nMS) override { return m_port.SendBreak(nMS); }
  void SetBreakState(bool bOn) override { m_port.SetBreakState(bOn); }
  bool Close() override { return m_port.Close(); }
  void Reconnect() override { m_port.Reconnect(); }
  [[nodiscard]] std::int32_t BaudRate() const override { return m_port.BaudRate(); }
  void BaudRate(std::int32_t nBaudRate) override { m_port.BaudRate(nBaudRate); }
  bool SubscribeForReception(const ReceiveData& callback) override {
    // Counts the call, whatever the port then returns. A final count of 0 therefore means that
    // subscribe and unsubscribe calls came in equal number; one unsubscribe too many would show as
    // -1 and fail the same check.
    ++m_nSubscribed;
    return m_port.SubscribeForReception(callback);
  }
  bool UnSubscribeForReception(const ReceiveData& callback) override {
    --m_nSubscribed;
    return m_port.UnSubscribeForReception(callback);
  }
  [[nodiscard]] int Subscribed() const { return m_nSubscribed.load(); }

 private:
  Kestrix::Communication::SerialPort m_port;
  // Atomic, so that the test can read the count no matter which thread subscribes or unsubscribes.
  std::atomic<int> m_nSubscribed{0};
};

// Status texts and error progress reports of one object, from any thread.
class Events {
 public:
  // The bootloader is handed callbacks bound to this object, and nothing here takes them back. The
  // object must therefore stay in place, and no operation may run on the bootloader after it is
  // destroyed. The tests declare it right after the bootloader and run nothing once it is gone.
  explicit Events(Bootloader::IBootloader& bootloader) {
    bootloader.SubscribeForStatus(ReceiveData(this, &Events::OnStatus));
    bootloader.SubscribeForProgress(ReceiveData(this, &Events::OnProgress));
  }
  void OnStatus(void*, const Kestrix::Communication::EventArgs& e) {
    // The pointer form of the cast gives null for another kind of event, which is then ignored
    // instead of throwing on the reporting thread.
    const auto* p = dynamic_cast<const Bootloader::BootloaderStatusEventArgs*>(&e);
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(m_mutex);
      if (p != nullptr) m_status.push_back(p->status);
      // The function is copied under the lock but called after it is released. It may take long,
      // as when it stops a link, and it may call Has(), which would deadlock on this non-recursive
      // mutex if the lock were still held.
      fn = m_onStatus;
    }
    if (fn && p != nullptr) fn(p->status);
  }
  void OnProgress(void*, const Kestrix::Communication::EventArgs& e) {
    const auto* p = dynamic_cast<const Bootloader::BootloaderProgressEventArgs*>(&e);
    std::lock_guard lock(m_mutex);
    if (p != nullptr && p->error) ++m_nErrors;
  }
  // Called on whichever thread reports a status.
  void OnEachStatus(std::function<void(const std::string&)> fn) {
    // An empty function switches the hook off. A report that has already copied the old function
    // still runs it, so clear the hook only when no operation is under way if the function refers
    // to something about to be destroyed.
    std::lock_guard lock(m_mutex);
    m_onStatus = std::move(fn);
  }
  bool Has(const std::string& szText) {
    std::lock_guard lock(m_mutex);
    // Compares whole texts, so a status that merely contains the wanted words does not count.
    return std::find(m_status.begin(), m_status.end(), szText) != m_status.end();
  }
  int Errors() {
    std::lock_guard lock(m_mutex);
    return m_nErrors;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_status;
  int m_nErrors = 0;
  std::function<void(const std::string&)> m_onStatus;
};

// Forwards to a unit and changes what it answers: noise around each answer,
// or each answer a second time, as a separate write once the line is quiet.
class AlteredUnit final : public E::EmulatedUnit {
 public:
  enum class EChange { eNoise, eTwice };
  // Keeps a reference to the unit, which must outlive this wrapper. The tests inspect the inner
  // unit afterwards, so the changes made here don't show in what they check.
  AlteredUnit(E::EmulatedUnit& unit, EChange eChange) : m_unit(unit), m_eChange(eChange) {}

  std::vector<std::uint8_t> Feed(std::span<const std::uint8_t> bytes) override {
    std::vector<std::uint8_t> out = m_unit.Feed(bytes);
    // With no answer there is nothing to surround or repeat. Without this return, a request that
    // the unit leaves unanswered would still produce noise on the line.
    if (out.empty()) return out;
    if (m_eChange == EChange::eTwice) {
      // Appends instead of replacing: if several answers go out before the line falls quiet, all
      // of them are repeated together, in their order.
      m_again.insert(m_again.end(), out.begin(), out.end());
      return out;
    }
    // Line noise: no sync pair, and no 0xAA right before a frame, whose sync
    // byte it would take.
    static constexpr std::uint8_t kNoise[] = {0x00, 0x13, 0xAA, 0x00, 0xFE, 0xBF, 0x55};
    // The noise goes out in one piece with the answer: a 10-byte answer becomes 7 + 10 + 7 = 24
    // bytes. The leading noise ends in 0x55, so the parser meets the real sync pair with nothing
    // half matched.
    std::vector<std::uint8_t> noisy(std::begin(kNoise), std::end(kNoise));
    noisy.insert(noisy.end(), out.begin(), out.end());
    noisy.insert(noisy.end(), std::begin(kNoise), std::end(kNoise));
    return noisy;
  }
  [[nodiscard]] std::int32_t QuietPauseMS() const override {
    // A pause is asked for only when there are answers to repeat; the noise variant has none
    // waiting.
    return m_eChange == EChange::eTwice ? 1 : 0;
  }
  std::vector<std::uint8_t> OnQuiet() override {
    std::vector<std::uint8_t> again;
    // The swap empties the store, so an answer is repeated once and a further quiet period yields
    // nothing.
    again.swap(m_again);
    return again;
  }
  void OnLinkOpened() override { m_unit.OnLinkOpened(); }
  bool TakeLinkCloseRequest() override { return m_unit.TakeLinkCloseRequest(); }
  [[nodiscard]] std::int32_t AnswerDelayMS() const override { return m_unit.AnswerDelayMS(); }
  [[nodiscard]] const std::vector<E::FailedCheck>& FailedChecks() const override {
    return m_unit.FailedChecks();
  }
  void WriteStateJson(std::ostream& os) const override { m_unit.WriteStateJson(os); }

 private:
  E::EmulatedUnit& m_unit;
  EChange m_eChange;
  std::vector<std::uint8_t> m_again;
};

// Serves a unit over TCP on 127.0.0.1, one client at a time; when the unit
// asks to close the link, the connection is reset (RST, not FIN).
class ResettingTcpPeer {
 public:
  explicit ResettingTcpPeer(E::EmulatedUnit& unit) : m_unit(unit) {
    m_nListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof addr;
    // The port in addr is still 0, which makes the system choose a free one, so parallel test runs
    // don't collide. getsockname() then writes the chosen port back into addr. On failure no
    // thread is started and Port() stays 0, yet Stop() still works because it checks for a
    // joinable thread.
    if (::bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_nListen, 2) != 0 ||
        ::getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &nLength) != 0) {
      ADD_FAILURE() << "listen failed";
      return;
    }
    m_nPort = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the port is known, since Run() uses the
    // descriptor at once.
    m_thread = std::thread([this] { Run(); });
  }
  ResettingTcpPeer(const ResettingTcpPeer&) = delete;
  ResettingTcpPeer& operator=(const ResettingTcpPeer&) = delete;
  ~ResettingTcpPeer() { Stop(); }
  // The order matters: the flag ends the loop, the join waits for it, and only then is the
  // listening socket closed, because Run() may still be polling it. A second call does nothing
  // harmful, which is needed as the destructor calls this again after a test has done so.
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_nListen >= 0) ::close(m_nListen);
    m_nListen = -1;
  }
  [[nodiscard]] std::uint16_t Port() const { return m_nPort; }
  [[nodiscard]] int Resets() const { return m_nResets.load(); }

 private:
  void Run() {
    int nClient = -1;
    while (!m_bStop) {
      // Polls the client if there is one, otherwise the listening socket. A second client thus
      // waits in the backlog until the first is gone. The 10 ms limit lets the loop notice the
      // stop flag on an idle link.
      pollfd fd{nClient >= 0 ? nClient : m_nListen, POLLIN, 0};
      if (::poll(&fd, 1, 10) <= 0) continue;
      if (nClient < 0) {
        nClient = ::accept(m_nListen, nullptr, nullptr);
        m_unit.OnLinkOpened();
        continue;
      }
      std::uint8_t buffer[4096];
      const ssize_t n = ::read(nClient, buffer, sizeof buffer);
      // Zero means the client closed its side, a negative value an error. Either way the peer goes
      // back to accepting, which is how the fresh connection gets served; this close is not
      // counted as a reset.
      if (n <= 0) {
        ::close(nClient);
        nClient = -1;
        continue;
      }
      WriteAll(nClient,
               m_unit.Feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))));
      // Asked after the answer has been written, so the request that triggers the close is first
      // fed to the unit in full.
      if (m_unit.TakeLinkCloseRequest()) {
        // Lingering switched on with a time of zero makes close() discard unsent data and send
        // RST. With the default setting the client would see an orderly end of the stream, which
        // is a different fault.
        const linger reset{1, 0};
        ::setsockopt(nClient, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(nClient);
        nClient = -1;
        ++m_nResets;
      }
    }
    if (nClient >= 0) ::close(nClient);
  }
  E::EmulatedUnit& m_unit;
  int m_nListen = -1;
  std::uint16_t m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<int> m_nResets{0};
  std::thread m_thread;
};

class RobustFaults : public ::testing::Test {
 protected:
  // Two slots let the tests download to slot 0 or slot 1. The version word is what the version
  // query later reports as "1-2-3-4".
  RobustFaults() {
    m_config.nSlots = 2;
    m_config.nVersionWord = {1, 2, 3, 4};
  }
  // Reads the unit without any lock, so the thread that serves it must have ended first; callers
  // stop the link or leave its scope before they call this.
  void ExpectImageIn(const E::PacketUnit& unit, std::int32_t nSlot) {
    const auto image = unit.SlotImage(nSlot);
    // The form with four iterators compares the lengths too, so a truncated image fails and
    // neither range is read past its end.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), m_image.begin(), m_image.end()));
    EXPECT_EQ(unit.SlotRecord(nSlot).nActive, 1);
    EXPECT_TRUE(unit.FailedChecks().empty());
  }
  E::PacketUnitConfig m_config;
  // Two sectors on a serial line; on the network, packets of 512 bytes.
  const Bytes m_image = BootloaderTest::MakeImage(70000, "Robust 1.0");
  // Must stay below m_image: members are initialised in the order of declaration, and the file is
  // made from the image.
  BootloaderTest::TempFile m_file{BootloaderTest::SRecordFile(m_image)};
};

TEST_F(RobustFaults, PtyClosedMidDownloadFailsAfterItsRetriesAndAFreshLineSucceeds) {
  // The rule has to be in the configuration before the unit is built from it in the next line.
  ASSERT_TRUE(E::ParseCloseRule("3", m_config.faults.closeLink));
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  Bootloader::CQVDBootLoader bootloader(true, true);
  Events events(bootloader);
  {
    // The block closes this line before the next one is opened. The bootloader lives outside it,
    // so the second download also shows that the failed one left no state behind that hinders it.
    CountingLine line(link.Path());
    const auto start = SteadyClock::now();
    EXPECT_FALSE(bootloader.DownloadApplication(0, m_file.Path(), &line));
    // Five sendings of 5 s each, the late-answer window after each and the
    // line time of their 8 KB, then the closing wake-up and pause.
    EXPECT_LT(MSSince(start), 5 * (5000 + 1000 + 720) + 8000);
    EXPECT_EQ(line.Subscribed(), 0);
  }
  // The retry and time-out texts show that the download failed by using up its sendings, not by
  // giving up at the first error.
  EXPECT_TRUE(events.Has("Retrying packet..."));
  EXPECT_TRUE(events.Has("Comms timeout"));
  EXPECT_GE(events.Errors(), 1);
  {
    CountingLine line(link.Path());  // the unit's new pty
    EXPECT_TRUE(bootloader.DownloadApplication(0, m_file.Path(), &line));
    EXPECT_EQ(line.Subscribed(), 0);
  }
  // Ends the serving before the unit's memory is inspected.
  link.Stop();
  ExpectImageIn(unit, 0);
}

TEST_F(RobustFaults, TcpPeerResetMidDownloadFailsAndAFreshConnectionSucceeds) {
  ASSERT_TRUE(E::ParseCloseRule("4", m_config.faults.closeLink));
  E::PacketUnit unit(m_config);
  ResettingTcpPeer peer(unit);
  Bootloader::CQVDBootLoader bootloader(true, true);
  Events events(bootloader);
  {
    Kestrix::AsynchronousNetworkClient client("127.0.0.1", peer.Port());
    const auto start = SteadyClock::now();
    EXPECT_FALSE(bootloader.DownloadApplication(1, m_file.Path(), &client));
    // Past the first packet a packet has five sendings of 2 s, each with its
    // late-answer window.
    EXPECT_LT(MSSince(start), 5 * (2000 + 1000) + 5000);
  }
  // Counted over the first download only. The second one runs on the same unit and the same
  // listening socket, so it passes only if the close rule doesn't strike again.
  EXPECT_EQ(peer.Resets(), 1);
  EXPECT_TRUE(events.Has("Retrying packet..."));
  {
    Kestrix::AsynchronousNetworkClient client("127.0.0.1", peer.Port());
    EXPECT_TRUE(bootloader.DownloadApplication(1, m_file.Path(), &client));
  }
  peer.Stop();
  ExpectImageIn(unit, 1);
}

// UDP has no connection whose end could be signalled, so the host has to find out from missing
// answers. The second download goes to a unit with empty slots and must therefore bring the whole
// image, not just the rest.
TEST_F(RobustFaults, UdpPeerGoneMidDownloadFailsAndANewPeerSucceeds) {
  Bootloader::CQVDBootLoader bootloader(true, true);
  Events events(bootloader);
  {
    E::PacketUnit unit(m_config);
    UnitOnLink link(unit, ELink::eUdp);
    Kestrix::Communication::UDPPort port("127.0.0.1", link.Port());
    // The unit goes away once the first sector is in.
    events.OnEachStatus([&link](const std::string& szText) {
      // Runs inside the status report, on the thread that makes it, and stops the link before that
      // report returns. Later packets then find nobody to answer them.
      if (szText == "Sector 0 downloaded") link.Stop();
    });
    const auto start = SteadyClock::now();
    EXPECT_FALSE(bootloader.DownloadApplication(0, m_file.Path(), &port));
    // The limit is 5 * 3000 + 5000 = 20000 ms, and it covers the first sector as well, because the
    // clock starts before the download.
    EXPECT_LT(MSSince(start), 5 * (2000 + 1000) + 5000);
    // The function refers to link, which is destroyed at the end of this block. The second
    // download reports "Sector 0 downloaded" again and would otherwise call into the dead object.
    events.OnEachStatus({});
  }
  EXPECT_TRUE(events.Has("Retrying packet..."));
  // Declared outside the following block so that it is still there to be checked once its link is
  // gone.
  E::PacketUnit unit(m_config);
  {
    UnitOnLink link(unit, ELink::eUdp);
    Kestrix::Communication::UDPPort port("127.0.0.1", link.Port());
    EXPECT_TRUE(bootloader.DownloadApplication(0, m_file.Path(), &port));
  }
  ExpectImageIn(unit, 0);
}

TEST(RobustNeverEndingAnswer, PacketVersionQueryTimesOutWhileBytesKeepComing) {
  // A frame head announcing 65535 bytes, then a trickle of bytes for ever.
  std::atomic<bool> bStreaming{false};
  RawPtyPeer peer([&bStreaming](int fd, const Bytes& received) {
    // Waits for a sync byte, so the wake-up traffic before the query doesn't start the stream.
    if (!bStreaming &&
        std::find(received.begin(), received.end(), P::kSyncByte1) != received.end()) {
      bStreaming = true;
      // 0xAA 0xBF is the sync pair, 0x07 the version type and 0xFF 0xFF the length 65535. At two
      // bytes for each call of this handler, the announced payload alone would need 32768 calls,
      // so the frame can't complete within the time limit.
      WriteAll(fd, Bytes{0xAA, 0xBF, 0x07, 0xFF, 0xFF});
    }
    if (bStreaming) WriteAll(fd, Bytes{0x00, 0x01});
  });
  Bootloader::CQVDBootLoader bootloader(true, true);
  Events events(bootloader);
  CountingLine line(peer.Path());
  const auto start = SteadyClock::now();
  // A failed query gives an empty string. The limit of the next check comes to 2 * 3000 + 1000 +
  // 3000 = 10000 ms.
  EXPECT_EQ(bootloader.GetBootLoaderVersion(&line), "");
  // Two tries of 2 s and their late-answer windows, a 1 s pause, the wake-ups.
  EXPECT_LT(MSSince(start), 2 * (2000 + 1000) + 1000 + 3000);
  EXPECT_TRUE(events.Has("Comms timeout"));
  EXPECT_EQ(line.Subscribed(), 0);

  E::PacketUnitConfig config;
  config.nVersionWord = {1, 2, 3, 4};
  E::PacketUnit unit(config);
  UnitOnLink link(unit, ELink::ePty);
  CountingLine fresh(link.Path());
  // Asked through the same bootloader object: the unfinished frame of the first link must not be
  // mixed into this answer.
  EXPECT_EQ(bootloader.GetBootLoaderVersion(&fresh), "Bootloader firmware version 1-2-3-4");
}

TEST(RobustNeverEndingAnswer, TextVersionAnswerIsCutAtItsOverallLimit) {
  // Answers the probe, then answers the version query with a text that never ends.
  // The probe and the wake-up are answered a little later, as a line would:
  // the host starts listening only after it has sent its command.
  std::atomic<bool> bStreaming{false};
  std::optional<SteadyClock::time_point> answerAt;
  Bytes answer;
  RawPtyPeer peer([&](int fd, const Bytes& received) {
    const std::string szReceived(received.begin(), received.end());
    // Looks at each byte, since several commands may arrive in one read.
    for (const std::uint8_t uc : received) {
      if (uc == E::kTextProbe) answer = Bytes{E::kTextProbeAck};
      if (uc == E::kTextVersionQuery) bStreaming = true;
    }
    if (szReceived.find("#dnld\r") != std::string::npos)
      answer = BootloaderTest::TextBytes("\r\nOK\r\n");
    // Sets the moment once for a waiting answer. If it is set at 0 ms, a call at 20 ms leaves it
    // alone and the first call at 30 ms or later writes; setting it anew each time would push the
    // answer back without end.
    if (!answer.empty() && !answerAt) answerAt = SteadyClock::now() + std::chrono::milliseconds(30);
    if (answerAt && SteadyClock::now() >= *answerAt) {
      WriteAll(fd, answer);
      answer.clear();
      answerAt.reset();
    }
    // The text has no line end, so the host can't recognise a complete answer and has to stop by
    // time.
    if (bStreaming) WriteAll(fd, BootloaderTest::TextBytes("Bootloader 9"));
  });
  Bootloader::LegacyBootloader bootloader;
  CountingLine line(peer.Path());
  const auto start = SteadyClock::now();
  const std::string szVersion = bootloader.GetBootLoaderVersion(&line);
  EXPECT_LT(MSSince(start), 10000 + 3000);
  // rfind() from position 0 can match only at the start, so this is a prefix test. Unlike the
  // packet query above, a cut answer is returned as far as it came, with "Bootloader 9" repeated
  // an unspecified number of times.
  EXPECT_EQ(szVersion.rfind("Bootloader 9", 0), 0U);
  EXPECT_EQ(line.Subscribed(), 0);

  E::TextUnitConfig config;
  config.szBootloaderVersion = "Bootloader 1.2.3.4";
  E::TextUnit unit(config);
  UnitOnLink link(unit, ELink::ePty);
  CountingLine fresh(link.Path());
  EXPECT_EQ(bootloader.GetBootLoaderVersion(&fresh), "Bootloader 1.2.3.4");
  EXPECT_EQ(fresh.Subscribed(), 0);
}

TEST_F(RobustFaults, UpdateAccessTextNeverAppearsInAStatusText) {
  const std::string szKey = "Robust0123456789abcdefghijklmnopq";
  const Bytes image = BootloaderTest::MakeImage(100, "Boot 9.9");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image), "boot.s19");
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  std::vector<std::string> texts;
  std::mutex mutex;
  {
    CountingLine line(link.Path());
    Bootloader::CQVDBootLoader bootloader(true, true);
    const auto callback =
        ReceiveData::FromFunction([&](void*, const Kestrix::Communication::EventArgs& e) {
          if (const auto* p = dynamic_cast<const Bootloader::BootloaderStatusEventArgs*>(&e)) {
            std::lock_guard lock(mutex);
            texts.push_back(p->status);
          }
        });
    bootloader.SubscribeForStatus(callback);
    ASSERT_TRUE(bootloader.Settings().SetUpdateAccessText(szKey));
    // Differs from the right text in its last character only, so a comparison that stops after 32
    // characters would let it through. Both the refused and the accepted update add their status
    // texts to the list.
    EXPECT_FALSE(bootloader.UpdateBootloader(szKey.substr(0, 32) + "X", file.Path(), &line));
    EXPECT_TRUE(bootloader.UpdateBootloader(szKey, file.Path(), &line));
    EXPECT_EQ(line.Subscribed(), 0);
    // Needs the same callback object that was subscribed, and comes before the bootloader goes out
    // of scope.
    bootloader.UnSubscribeForStatus(callback);
  }
  link.Stop();
  // Without any text the loop below would pass having checked nothing.
  ASSERT_FALSE(texts.empty());
  for (const std::string& szText : texts) {
    // Searches for the first eight characters, which also finds a shortened copy. The wrong text
    // begins the same way, so it is covered too.
    EXPECT_EQ(szText.find(szKey.substr(0, 8)), std::string::npos) << szText;
  }
}

struct AlteredCase {
  const char* szName;
  ELink eLink;
  AlteredUnit::EChange eChange;
};

// Makes the test framework print the name of a case instead of its raw bytes.
void PrintTo(const AlteredCase& c, std::ostream* pOut) { *pOut << c.szName; }

class RobustAlteredAnswers : public RobustFaults,
                             public ::testing::WithParamInterface<AlteredCase> {};

TEST_P(RobustAlteredAnswers, DownloadStillSucceeds) {
  const AlteredCase& c = GetParam();
  E::PacketUnit unit(m_config);
  // The link talks to the wrapper, while the checks at the end read the unit behind it. Both are
  // declared before the link and so outlive it.
  AlteredUnit altered(unit, c.eChange);
  UnitOnLink link(altered, c.eLink);
  {
    const auto pDevice = OpenDevice(c.eLink, link);
    Bootloader::CQVDBootLoader bootloader(true, true);
    EXPECT_TRUE(bootloader.DownloadApplication(1, m_file.Path(), pDevice.get()));
    // The answer of the next exchange, not a copy left from the last one.
    EXPECT_EQ(bootloader.GetBootLoaderVersion(pDevice.get()),
              "Bootloader firmware version 1-2-3-4");
    if (const auto* pLine = dynamic_cast<const CountingLine*>(pDevice.get())) {
      EXPECT_EQ(pLine->Subscribed(), 0);
    }
  }
  link.Stop();
  ExpectImageIn(unit, 1);
}

using EChange = AlteredUnit::EChange;
// Two changes on three kinds of link make six cases. The names become part of the test names, so
// they must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(Links, RobustAlteredAnswers,
                         ::testing::Values(AlteredCase{"PtyNoise", ELink::ePty, EChange::eNoise},
                                           AlteredCase{"PtyTwice", ELink::ePty, EChange::eTwice},
                                           AlteredCase{"UdpNoise", ELink::eUdp, EChange::eNoise},
                                           AlteredCase{"UdpTwice", ELink::eUdp, EChange::eTwice},
                                           AlteredCase{"TcpNoise", ELink::eTcp, EChange::eNoise},
                                           AlteredCase{"TcpTwice", ELink::eTcp, EChange::eTwice}),
                         [](const auto& info) { return std::string(info.param.szName); });

}  // namespace
