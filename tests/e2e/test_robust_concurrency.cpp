// Cancels and threads. In virtual time over a scripted unit: a cancel at every
// moment of a download, from before it to after it. Over real links: cancels
// from another thread at chosen phases, objects released while their device
// keeps delivering, and two objects flashing two units at once from two
// threads. These tests also run under ThreadSanitizer.
#include "RawPtyPeer.h"
#include "UnitOnLink.h"

#include "emulator/PacketUnit.h"
#include "packet/DownloadTestSupport.h"
#include "support/SRecordBuilder.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
using Bootloader::CQVDBootLoader;
using Bootloader::CQVDBootLoaderTestAccess;
using BootloaderE2e::ELink;
using BootloaderE2e::OpenDevice;
using BootloaderE2e::UnitOnLink;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::VirtualClock;
using Bytes = std::vector<std::uint8_t>;
using Kind = ScriptedDevice::CallKind;

constexpr int kErrorProgress = -1000;  // PacketTest::EventLog's mark

// One object, one scripted two-slot unit, one virtual clock; a download of a
// two-sector image, with a cancel scheduled at a chosen virtual time.
struct ScriptedRun {
  ScriptedRun() : dev(clock), bl(true, &dev, false, 300, false, &clock), access(bl), unit(dev) {
    log.Attach(bl);
    dev.SetResponder([this](const Bytes& sent) { return unit(sent); });
  }
  bool Download() { return bl.DownloadApplication(0, file->Path(), &dev); }
  bool Cancelled() {
    const auto status = log.Status();
    return std::find(status.begin(), status.end(), "User Cancelled") != status.end();
  }

  VirtualClock clock;
  ScriptedDevice dev;
  CQVDBootLoader bl;
  CQVDBootLoaderTestAccess access;
  PacketTest::EventLog log;
  PacketTest::FakeUnit unit;
  std::unique_ptr<BootloaderTest::TempFile> file =
      PacketTest::ImageFile(BootloaderTest::MakeImage(70000, "Cancel sweep"));
};

TEST(RobustCancel, AtEveryMomentOfADownload) {
  std::int64_t nEndMS = 0;
  {
    ScriptedRun run;
    ASSERT_TRUE(run.Download());
    nEndMS = run.clock.NowMS();
  }
  // -1: made before the download began; nEndMS: right after it ended.
  bool bLastCancelled = true;
  std::size_t nLastPackets = 0;
  int nCancelled = 0;
  // Every 5 ms while it runs.
  std::vector<std::int64_t> moments{-1};
  for (std::int64_t nAtMS = 0; nAtMS < nEndMS; nAtMS += 5) moments.push_back(nAtMS);
  moments.push_back(nEndMS);
  for (const std::int64_t nAtMS : moments) {
    SCOPED_TRACE("cancel at " + std::to_string(nAtMS) + " ms");
    ScriptedRun run;
    if (nAtMS < 0) {
      run.bl.CancelDownloadOperations();
    } else if (nAtMS < nEndMS) {
      run.clock.ScheduleAt(nAtMS, [&run] { run.bl.CancelDownloadOperations(); });
    }
    const bool bResult = run.Download();
    if (nAtMS == nEndMS) run.bl.CancelDownloadOperations();
    const std::size_t nPackets = PacketTest::DataAddresses(run.dev).size();
    EXPECT_EQ(run.dev.SubscriberCount(), 0U);
    EXPECT_EQ(run.dev.BaudRate(), 9600);
    const bool bCancelled = run.Cancelled();
    if (bCancelled) {
      ++nCancelled;
      // A cancelled download fails, clears its flag, ends with an error
      // report, writes no table entry and still closes the exchange.
      EXPECT_FALSE(bResult);
      EXPECT_FALSE(run.access.RequestCancel());
      EXPECT_EQ(run.log.Progress().back(), kErrorProgress);
      EXPECT_TRUE(PacketTest::Payloads(run.dev, 0x05).empty());
      EXPECT_GE(nPackets, 1U);
      EXPECT_TRUE(bLastCancelled) << "a later cancel took effect after an earlier one did not";
    } else {
      // Too late for the packet loop: the download completes and the cancel
      // stays pending for the next one, which stops at its first packet.
      EXPECT_TRUE(bResult);
      EXPECT_TRUE(run.access.RequestCancel());
      EXPECT_EQ(nPackets, 16U);
      run.dev.ClearCalls();
      run.log.Clear();
      EXPECT_FALSE(run.Download());
      EXPECT_TRUE(run.Cancelled());
      EXPECT_FALSE(run.access.RequestCancel());
      EXPECT_EQ(PacketTest::DataAddresses(run.dev).size(), 1U);
      EXPECT_TRUE(run.Download());
    }
    EXPECT_GE(nPackets, nLastPackets);
    nLastPackets = nPackets;
    bLastCancelled = bCancelled;
  }
  // Both endings occurred.
  EXPECT_GT(nCancelled, 10);
  EXPECT_FALSE(bLastCancelled);
}

// The phase of a real download at which another thread cancels.
struct CancelCase {
  const char* szName;
  ELink eLink;
  const char* szAtStatus;  // when this status has been reported
};

void PrintTo(const CancelCase& c, std::ostream* pOut) { *pOut << c.szName; }

class RobustRealCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RobustRealCancel, FromAnotherThreadAtAPhase) {
  const CancelCase& c = GetParam();
  E::PacketUnitConfig config;
  config.nSlots = 2;
  E::PacketUnit unit(config);
  UnitOnLink link(unit, c.eLink);
  const Bytes image = BootloaderTest::MakeImage(70000, "Real cancel");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image));
  {
    const auto pDevice = OpenDevice(c.eLink, link);
    CQVDBootLoader bootloader(true, true);
    CQVDBootLoaderTestAccess access(bootloader);
    PacketTest::EventLog log;
    log.Attach(bootloader);
    std::thread canceller([&] {
      if (log.WaitForStatus(c.szAtStatus, std::chrono::seconds(60))) {
        bootloader.CancelDownloadOperations();
      }
    });
    EXPECT_FALSE(bootloader.DownloadApplication(0, file.Path(), pDevice.get()));
    canceller.join();
    const auto status = log.Status();
    EXPECT_NE(std::find(status.begin(), status.end(), "User Cancelled"), status.end());
    EXPECT_FALSE(access.RequestCancel());
    // The same object and line then download the whole image.
    EXPECT_TRUE(bootloader.DownloadApplication(0, file.Path(), pDevice.get()));
  }
  link.Stop();
  const auto stored = unit.SlotImage(0);
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), image.begin(), image.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RobustRealCancel,
    ::testing::Values(CancelCase{"PtyDuringInit", ELink::ePty, "Sent init packet..."},
                      CancelCase{"PtyBetweenSectors", ELink::ePty, "Sector 0 downloaded"},
                      CancelCase{"UdpDuringInit", ELink::eUdp, "Sent init packet..."},
                      CancelCase{"TcpBetweenSectors", ELink::eTcp, "Sector 0 downloaded"}),
    [](const auto& info) { return std::string(info.param.szName); });

// A pty whose unit side answers every version request and, in between, keeps
// sending frames with a wrong CRC, so that the host's reception thread is busy
// whenever an object subscribes, unsubscribes or goes away.
class FloodingPty {
 public:
  FloodingPty()
      : m_peer(
            [version = PacketTest::UnitFrame(0x07, {0, 4, 0, 3, 0, 2, 0, 1}),
             noise = BadCrc(PacketTest::UnitFrame(0x01, {0x00}))](int fd, const Bytes& received) {
              // A version request carries the type 0x07.
              if (std::find(received.begin(), received.end(), 0x07) != received.end()) {
                BootloaderE2e::WriteAll(fd, version);
              }
              BootloaderE2e::WriteAll(fd, noise);
            },
            2) {}
  [[nodiscard]] const std::string& Path() const { return m_peer.Path(); }

 private:
  static Bytes BadCrc(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
  }
  BootloaderE2e::RawPtyPeer m_peer;
};

TEST(RobustRelease, ObjectsComeAndGoWhileTheDeviceDelivers) {
  FloodingPty pty;
  Kestrix::Communication::SerialPort port(pty.Path());
  for (int i = 0; i < 6; ++i) {
    auto pBootloader = std::make_unique<CQVDBootLoader>(true, true);
    PacketTest::EventLog log;
    log.Attach(*pBootloader);
    EXPECT_EQ(pBootloader->GetBootLoaderVersion(&port), "Bootloader firmware version 1-2-3-4")
        << "round " << i;
    // Released right after its operation while frames keep arriving.
    pBootloader.reset();
  }
  // And one released in the middle of nothing, never having subscribed.
  auto pIdle = std::make_unique<CQVDBootLoader>(true, &port, false, 300, true);
  pIdle.reset();
}

TEST(RobustThreads, TwoObjectsFlashTwoUnitsAtOnce) {
  E::PacketUnitConfig config;
  config.nSlots = 2;
  E::PacketUnit unitA(config);
  E::PacketUnit unitB(config);
  UnitOnLink linkA(unitA, ELink::ePty);
  UnitOnLink linkB(unitB, ELink::eTcp);
  const Bytes imageA = BootloaderTest::MakeImage(70000, "Unit A 1.0");
  const Bytes imageB = BootloaderTest::MakeImage(40000, "Unit B 2.0");
  const BootloaderTest::TempFile fileA(BootloaderTest::SRecordFile(imageA), "a.s19");
  const BootloaderTest::TempFile fileB(BootloaderTest::SRecordFile(imageB), "b.s19");
  std::atomic<bool> bOkA{false};
  std::atomic<bool> bOkB{false};
  {
    const auto pDeviceA = OpenDevice(ELink::ePty, linkA);
    const auto pDeviceB = OpenDevice(ELink::eTcp, linkB);
    std::thread threadA([&] {
      CQVDBootLoader bootloader(true, true);
      bOkA = bootloader.DownloadApplication(0, fileA.Path(), pDeviceA.get());
    });
    std::thread threadB([&] {
      CQVDBootLoader bootloader(true, true);
      bOkB = bootloader.DownloadApplication(1, fileB.Path(), pDeviceB.get());
    });
    threadA.join();
    threadB.join();
  }
  linkA.Stop();
  linkB.Stop();
  EXPECT_TRUE(bOkA);
  EXPECT_TRUE(bOkB);
  const auto storedA = unitA.SlotImage(0);
  const auto storedB = unitB.SlotImage(1);
  EXPECT_TRUE(std::equal(storedA.begin(), storedA.end(), imageA.begin(), imageA.end()));
  EXPECT_TRUE(std::equal(storedB.begin(), storedB.end(), imageB.begin(), imageB.end()));
  EXPECT_TRUE(unitA.FailedChecks().empty());
  EXPECT_TRUE(unitB.FailedChecks().empty());
  EXPECT_EQ(unitA.SlotRecord(0).nActive, 1);
  EXPECT_EQ(unitB.SlotRecord(1).nActive, 1);
}

}  // namespace
