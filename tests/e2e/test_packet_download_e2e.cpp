// CQVDBootLoader downloads and bootloader updates against the emulated packet
// unit over real links, with faults, in real time.
#include "UnitOnLink.h"

#include "emulator/PacketUnit.h"
#include "support/SRecordBuilder.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>
#include <bootloader/core/Frame.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace E = Bootloader::Emulator;
namespace P = Bootloader::Core;
using BootloaderE2e::ELink;
using BootloaderE2e::OpenDevice;
using BootloaderE2e::UnitOnLink;
using Bytes = std::vector<std::uint8_t>;
using Kestrix::Communication::ICommunicationDevice;

// Status texts of one bootloader object, from whichever thread they come.
class StatusLog {
 public:
  // Building the callback only stores this. Subscribing waits for the constructor body, when the
  // mutex and the text list declared after the callback exist too, since a status may arrive from
  // another thread at once.
  explicit StatusLog(Bootloader::CQVDBootLoader& bootloader)
      : m_bootloader(bootloader),
        m_callback(Kestrix::Communication::ReceiveData::FromFunction(
            [this](void*, const Kestrix::Communication::EventArgs& e) {
              if (const auto* p = dynamic_cast<const Bootloader::BootloaderStatusEventArgs*>(&e)) {
                std::lock_guard lock(m_mutex);
                m_texts.push_back(p->status);
              }
            })) {
    m_bootloader.SubscribeForStatus(m_callback);
  }
  // Uses the bootloader reference, so a log has to be declared after its bootloader. Unsubscribing
  // in the body comes before the members the callback writes to are destroyed.
  ~StatusLog() { m_bootloader.UnSubscribeForStatus(m_callback); }
  // Compares whole texts, so a status that merely contains szText does not count.
  bool Has(const std::string& szText) {
    std::lock_guard lock(m_mutex);
    return std::find(m_texts.begin(), m_texts.end(), szText) != m_texts.end();
  }

 private:
  Bootloader::CQVDBootLoader& m_bootloader;
  Kestrix::Communication::ReceiveData m_callback;
  std::mutex m_mutex;
  std::vector<std::string> m_texts;
};

class PacketDownloadE2e : public ::testing::Test {
 protected:
  PacketDownloadE2e() {
    m_config.nSlots = 2;
    m_config.nVersionWord = {1, 2, 3, 4};
  }
  // The unit's copy of the slot equals the file's image, and its table entry
  // holds the length, the CRC and the name.
  void ExpectDownloaded(const E::PacketUnit& unit, std::int32_t nSlot) {
    // Called after link.Stop() in each test, once the transfer is over.
    const auto image = unit.SlotImage(nSlot);
    // The four-iterator form also compares lengths, so a stored image that is too short or too
    // long fails even if the common part matches.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), m_image.begin(), m_image.end()));
    const Bootloader::AppStruct app = unit.SlotRecord(nSlot);
    EXPECT_EQ(app.nAppLength, static_cast<std::int32_t>(m_image.size()));
    // The table keeps the length a second time with its bits inverted: 100000 is 0x000186A0, so
    // the inverse is 0xFFFE795F.
    EXPECT_EQ(app.nAppLengthInverse, ~static_cast<std::uint32_t>(m_image.size()));
    EXPECT_EQ(app.nAppCRC, P::Crc8(P::kCrc8Table, m_image));
    // No test here calls SetRunningApplication, so the download itself must have marked the slot
    // active.
    EXPECT_EQ(app.nActive, 1);
    // Compares the 8 characters of the name only; what fills the rest of the field is not checked
    // here.
    EXPECT_EQ(std::string(app.szAppName.begin(), app.szAppName.begin() + 8), "Demo 2.0");
    EXPECT_TRUE(unit.FailedChecks().empty());
  }
  E::PacketUnitConfig m_config;
  // 100000 bytes take two sectors, so a download passes a sector boundary. Declared before m_file,
  // which is built from it.
  const Bytes m_image = BootloaderTest::MakeImage(100000, "Demo 2.0");
  BootloaderTest::TempFile m_file{BootloaderTest::SRecordFile(m_image)};
};

// Adds the link as a parameter to the shared fixture. The fault tests further down use the plain
// fixture, each with one fixed link, so they are not repeated per link.
class PacketDownloadOverLink : public PacketDownloadE2e,
                               public ::testing::WithParamInterface<ELink> {};

TEST_P(PacketDownloadOverLink, ImageAndTableEntryReachTheUnit) {
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, GetParam());
  {
    const auto pDevice = OpenDevice(GetParam(), link);
    Bootloader::CQVDBootLoader bootloader(true, true);
    ASSERT_TRUE(bootloader.SetDownloadBaudRate(115200));
    EXPECT_TRUE(bootloader.DownloadApplication(1, m_file.Path(), pDevice.get()));
  }
  link.Stop();
  ExpectDownloaded(unit, 1);
  // Only the pty has a line speed to switch; on UDP and TCP the requested rate has no such effect
  // to check.
  if (GetParam() == ELink::ePty) {
    EXPECT_EQ(unit.BaudRate(), 115200);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, PacketDownloadOverLink,
                         ::testing::Values(ELink::ePty, ELink::eUdp, ELink::eTcp),
                         [](const auto& info) {
                           // The text becomes part of the test name, so it must be unique per
                           // link. Any value other than ePty and eUdp is named Tcp, so a new link
                           // type needs its own branch.
                           return std::string(info.param == ELink::ePty   ? "Pty"
                                              : info.param == ELink::eUdp ? "Udp"
                                                                          : "Tcp");
                         });

TEST_F(PacketDownloadE2e, DroppedAnswerAndRejectedPacketAreRetried) {
  m_config.faults.bDataOnly = true;
  // In a rule N@M the first M candidates are spared and the next N are hit: 1@2 drops the third
  // answer, and 1@6 below rejects the seventh request.
  ASSERT_TRUE(E::ParseFaultRule("1@2", m_config.faults.dropAnswer));
  ASSERT_TRUE(E::ParseFaultRule("1@6", m_config.faults.rejectRequest));
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, ELink::eTcp);
  {
    const auto pDevice = OpenDevice(ELink::eTcp, link);
    Bootloader::CQVDBootLoader bootloader(true, true);
    StatusLog log(bootloader);
    EXPECT_TRUE(bootloader.DownloadApplication(0, m_file.Path(), pDevice.get()));
    // Shows that a fault really struck; without this check the test would also pass if neither
    // rule ever fired.
    EXPECT_TRUE(log.Has("Retrying packet..."));
  }
  link.Stop();
  ExpectDownloaded(unit, 0);
}

// The rule 5@10 spares the 10 requests counted below and refuses the 11th to the 15th, which are
// the first Commit and its repeats. It is then used up, so the Commit of the resent sector goes
// through. A change in the number of requests ahead of the Commit shifts the rule onto the wrong
// request.
TEST_F(PacketDownloadE2e, CommitRefusedFiveTimesResendsTheSectorAtItsAddresses) {
  // Acknowledged requests before the first Commit: init, set baud rate, 8 data packets.
  ASSERT_TRUE(E::ParseFaultRule("5@10", m_config.faults.rejectRequest));
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  {
    const auto pDevice = OpenDevice(ELink::ePty, link);
    Bootloader::CQVDBootLoader bootloader(true, true);
    StatusLog log(bootloader);
    EXPECT_TRUE(bootloader.DownloadApplication(1, m_file.Path(), pDevice.get()));
    EXPECT_TRUE(log.Has("Retrying sector download"));
  }
  link.Stop();
  // Comparing the whole image shows that the resent packets landed at the sector's own addresses
  // and not behind it.
  ExpectDownloaded(unit, 1);
}

TEST_F(PacketDownloadE2e, LinkClosedMidDownloadFailsAndANewLinkSucceeds) {
  ASSERT_TRUE(E::ParseCloseRule("3", m_config.faults.closeLink));
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, ELink::eTcp);
  // Lives outside both device scopes, so the second download runs on the object that has just
  // failed and proves that the failure left nothing behind to block it.
  Bootloader::CQVDBootLoader bootloader(true, true);
  {
    const auto pDevice = OpenDevice(ELink::eTcp, link);
    EXPECT_FALSE(bootloader.DownloadApplication(0, m_file.Path(), pDevice.get()));
  }
  {
    // The first device was destroyed with its scope; the same link is opened anew for the retry.
    const auto pDevice = OpenDevice(ELink::eTcp, link);
    EXPECT_TRUE(bootloader.DownloadApplication(0, m_file.Path(), pDevice.get()));
  }
  link.Stop();
  ExpectDownloaded(unit, 0);
}

TEST_F(PacketDownloadE2e, CancelFromAnotherThreadEndsTheDownload) {
  m_config.faults.nDelayMS = 200;  // every answer: the download takes its time
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  {
    const auto pDevice = OpenDevice(ELink::ePty, link);
    Bootloader::CQVDBootLoader bootloader(true, true);
    StatusLog log(bootloader);
    // Started before the download because DownloadApplication blocks this thread. It captures the
    // bootloader by reference and is therefore joined before that object leaves the scope.
    std::thread canceller([&] {
      // Long enough for the transfer to be under way, short enough to beat its end: two sectors of
      // 8 packets, each answered after 200 ms, need at least 16 * 200 = 3200 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      bootloader.CancelDownloadOperations();
    });
    EXPECT_FALSE(bootloader.DownloadApplication(0, m_file.Path(), pDevice.get()));
    canceller.join();
    EXPECT_TRUE(log.Has("User Cancelled"));
  }
  link.Stop();
  // Not every packet of the two sectors arrived.
  EXPECT_LT(unit.ReceivedBytes(0), 2 * E::kSectorBytes);
}

TEST_F(PacketDownloadE2e, BootloaderUpdateIsSealedByTheUpdateCommit) {
  const std::string szKey = "Abcdefghijklmnopqrstuvwxyz0123456";
  const Bytes image = BootloaderTest::MakeImage(100, "Boot 9.9");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image), "boot.s19");
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  {
    const auto pDevice = OpenDevice(ELink::ePty, link);
    Bootloader::CQVDBootLoader bootloader(true, true);
    ASSERT_TRUE(bootloader.Settings().SetUpdateAccessText(szKey));
    // The wrong key comes first; the count of exactly one update at the end shows that this
    // attempt completed none on the unit.
    EXPECT_FALSE(bootloader.UpdateBootloader("wrong", file.Path(), pDevice.get()));
    EXPECT_TRUE(bootloader.UpdateBootloader(szKey, file.Path(), pDevice.get()));
  }
  link.Stop();
  EXPECT_EQ(unit.BootloaderUpdates(), 1);
  const auto boot = unit.BootloaderImage();
  // The three-iterator form checks only the first 100 bytes, the length of the file's image;
  // anything the unit holds beyond them is ignored.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), boot.begin()));
  EXPECT_TRUE(unit.FailedChecks().empty());
}

TEST_F(PacketDownloadE2e, BootloaderUpdateOverTheNetworkInBothStyles) {
  const std::string szKey = "Abcdefghijklmnopqrstuvwxyz0123456";
  const Bytes image = BootloaderTest::MakeImage(100, "Boot 9.9");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image), "boot.s19");
  E::PacketUnit unit(m_config);
  UnitOnLink link(unit, ELink::eUdp);
  {
    // Device and bootloader are shared by both runs on purpose: a new object for the second run
    // would start in the old style again.
    const auto pDevice = OpenDevice(ELink::eUdp, link);
    Bootloader::CQVDBootLoader bootloader(true, true);
    ASSERT_TRUE(bootloader.Settings().SetUpdateAccessText(szKey));
    // The first run takes the old path and leaves the object in the new style
    // on a network device; the second commits each sector with the unlock byte.
    EXPECT_TRUE(bootloader.UpdateBootloader(szKey, file.Path(), pDevice.get()));
    EXPECT_TRUE(bootloader.UpdateBootloader(szKey, file.Path(), pDevice.get()));
  }
  link.Stop();
  // The two runs end up in different counters: the first counts as one update, the second as one
  // committed sector, since 100 bytes fit in a single sector. A count of 2 in either would mean
  // that both runs took the same path.
  EXPECT_EQ(unit.BootloaderUpdates(), 1);
  EXPECT_EQ(unit.BootloaderSectorsCommitted(), 1);
  EXPECT_TRUE(unit.FailedChecks().empty());
}

}  // namespace
