// LegacyBootloader over a real SerialPort on a pty against the emulated text
// unit, in real time. The protocol's fixed pauses (5 s after an erase, 5 s
// before the first block) are real here, so the images are small.
#include "UnitOnLink.h"

#include "emulator/TextUnit.h"
#include "support/SRecordBuilder.h"

#include <bootloader/comms/SerialPort.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/legacy/LegacyBootloader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace {

namespace E = Bootloader::Emulator;
using BootloaderE2e::ELink;
using BootloaderE2e::UnitOnLink;
using Bytes = std::vector<std::uint8_t>;

// The status texts of a bootloader, which may come on the reception thread.
struct StatusLog {
  // Hands out a copy made under the lock, so a test can search the texts while the reception
  // thread may still be appending.
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex);
    return texts;
  }

  std::mutex mutex;
  std::vector<std::string> texts;
  // The lambda captures this, so the log must stay at its address and outlive its subscription.
  // The tests pass this same object to UnSubscribeForStatus before the log goes out of scope.
  const Kestrix::Communication::ReceiveData handler =
      Kestrix::Communication::ReceiveData::FromFunction(
          [this](void*, const Kestrix::Communication::EventArgs& e) {
            // Events of other types fail the cast and are dropped without taking the lock.
            if (const auto* p = dynamic_cast<const Bootloader::BootloaderStatusEventArgs*>(&e)) {
              std::lock_guard lock(mutex);
              texts.push_back(p->status);
            }
          });
};

class LegacyE2e : public ::testing::Test {
 protected:
  // By the time this body runs the members below are initialised, so m_image.size() is already the
  // real length, 300.
  LegacyE2e() {
    m_config.nSlots = 3;
    m_config.szBootloaderVersion = "Bootloader 1.2.3.4";
    m_config.nExpectedImageLength = m_image.size();
  }
  // Must stay declared before m_file, whose S-record text is built from it; members are
  // initialised in declaration order.
  const Bytes m_image = BootloaderTest::MakeImage(300, "Demo 3.1");
  BootloaderTest::TempFile m_file{BootloaderTest::SRecordFile(m_image)};
  E::TextUnitConfig m_config;
};

TEST_F(LegacyE2e, VersionSlotsAndDownload) {
  E::TextUnit unit(m_config);
  // Slot 1 alone is filled and made active, so the listing has to tell a used slot from empty ones
  // on either side of it.
  unit.Preload(1, Bytes{'a', 'b', 'c', 'd'}, "Old app 1.0");
  unit.SetActiveSlot(1);
  UnitOnLink link(unit, ELink::ePty);
  {
    // The port and bootloader live in an inner scope so that they are gone before link.Stop(), and
    // the unit's state is read only after the stop.
    Kestrix::Communication::SerialPort port(link.Path());
    Bootloader::LegacyBootloader bootloader;
    EXPECT_EQ(bootloader.GetBootLoaderVersion(&port), "Bootloader 1.2.3.4");

    std::vector<std::string> names(3);
    // The vectors are sized to the three slots up front. The filler -7 matches no expected CRC or
    // active slot, so an output that was never written shows up in the checks below.
    std::vector<std::int32_t> lengths(3, -7);
    std::vector<std::int32_t> crcs(3, -7);
    std::int32_t nActive = -7;
    ASSERT_TRUE(bootloader.GetApplicationDetails(names, lengths, crcs, nActive, &port));
    EXPECT_EQ(names, (std::vector<std::string>{"Slot 0 empty", "Old app 1.0", "Slot 2 empty"}));
    EXPECT_EQ(crcs, (std::vector<std::int32_t>{0, 0x638A, 0}));
    EXPECT_EQ(nActive, 1);

    ASSERT_TRUE(bootloader.SetDownloadBaudRate(115200));
    EXPECT_TRUE(bootloader.DownloadApplication(0, m_file.Path(), &port));
    // This call is refused, so the active slot found at the end, 0 instead of the initial 1, is
    // the doing of the download and not of this request.
    EXPECT_FALSE(bootloader.SetRunningApplication(0, &port));
    EXPECT_FALSE(bootloader.UpdateBootloader("any key", m_file.Path(), &port));
  }
  link.Stop();
  EXPECT_EQ(unit.SlotAt(0).image, m_image);
  EXPECT_EQ(unit.SlotAt(0).szName, "Demo 3.1");
  EXPECT_EQ(unit.ActiveSlot(), 0);
  EXPECT_EQ(unit.BaudRate(), 115200);
  EXPECT_TRUE(unit.FailedChecks().empty());
}

// The emulated unit answers each command the moment it has read it; the host
// must be listening by then, download after download.
TEST_F(LegacyE2e, DownloadsInARowWithAnswersAtOnce) {
  E::TextUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  {
    Kestrix::Communication::SerialPort port(link.Path());
    Bootloader::LegacyBootloader bootloader;
    StatusLog log;
    // The log is declared after the bootloader and so destroyed before it; the explicit
    // unsubscribe below keeps the bootloader from holding a handler into a dead log.
    bootloader.SubscribeForStatus(log.handler);
    ASSERT_TRUE(bootloader.SetDownloadBaudRate(115200));
    // One port and one bootloader serve all three downloads, so state left over from one would
    // disturb the next.
    for (std::int32_t nSlot = 0; nSlot < 3; ++nSlot) {
      EXPECT_TRUE(bootloader.DownloadApplication(nSlot, m_file.Path(), &port)) << nSlot;
    }
    bootloader.UnSubscribeForStatus(log.handler);
    const std::vector<std::string> statuses = log.Texts();
    // Every probe was heard: the unit was never woken up again.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Re-Establishing Connection"), 0);
    // One success text per download: slots 0, 1 and 2 give 3.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "Application Downloaded Correctly"), 3);
  }
  link.Stop();
  for (std::int32_t nSlot = 0; nSlot < 3; ++nSlot) EXPECT_EQ(unit.SlotAt(nSlot).image, m_image);
  // Each download moves the active slot to its own target, so the last one, slot 2, remains
  // active.
  EXPECT_EQ(unit.ActiveSlot(), 2);
  EXPECT_TRUE(unit.FailedChecks().empty());
}

// A fresh unit runs no slot: the listing still goes through.
TEST_F(LegacyE2e, FreshUnitListsItsSlotsWithNoneRunning) {
  E::TextUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  {
    Kestrix::Communication::SerialPort port(link.Path());
    Bootloader::LegacyBootloader bootloader;
    ASSERT_EQ(bootloader.GetBootLoaderVersion(&port), "Bootloader 1.2.3.4");
    std::vector<std::string> names(3);
    std::vector<std::int32_t> lengths(3, -7);
    std::vector<std::int32_t> crcs(3, -7);
    std::int32_t nActive = -7;
    ASSERT_TRUE(bootloader.GetApplicationDetails(names, lengths, crcs, nActive, &port));
    // With no slot running the listing succeeds and reports -1, which differs both from the filler
    // -7 and from slot 0.
    EXPECT_EQ(nActive, -1);
    EXPECT_EQ(names, (std::vector<std::string>{"Slot 0 empty", "Slot 1 empty", "Slot 2 empty"}));
    EXPECT_EQ(crcs, (std::vector<std::int32_t>{0, 0, 0}));
  }
  link.Stop();
  EXPECT_TRUE(unit.FailedChecks().empty());
}

TEST_F(LegacyE2e, WrongChecksumAnswerFailsAndTheSlotIsErasedAgain) {
  // Faults go into m_config before the unit is constructed from it.
  m_config.faults.bDataOnly = true;
  ASSERT_TRUE(E::ParseFaultRule("1", m_config.faults.corruptCrc));
  E::TextUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  {
    Kestrix::Communication::SerialPort port(link.Path());
    Bootloader::LegacyBootloader bootloader;
    StatusLog log;
    bootloader.SubscribeForStatus(log.handler);
    bootloader.SetDownloadBaudRate(115200);
    EXPECT_FALSE(bootloader.DownloadApplication(2, m_file.Path(), &port));
    bootloader.UnSubscribeForStatus(log.handler);
    const std::vector<std::string> statuses = log.Texts();
    // Checking the text as well as the result shows that the download failed over the checksum and
    // not for some other reason, such as a time-out.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Error: CRC Mismatch"), statuses.end());
  }
  link.Stop();
  EXPECT_FALSE(unit.SlotAt(2).bProgrammed);
}

TEST_F(LegacyE2e, LinkClosedMidDownloadFailsAndANewLinkWorks) {
  ASSERT_TRUE(E::ParseCloseRule("2", m_config.faults.closeLink));
  E::TextUnit unit(m_config);
  UnitOnLink link(unit, ELink::ePty);
  // Keeps a copy of the first path, because link.Path() is expected to name a different pty once
  // the unit has closed the link.
  const std::string szFirstPath = link.Path();
  {
    Kestrix::Communication::SerialPort port(szFirstPath);
    Bootloader::LegacyBootloader bootloader;
    bootloader.SetDownloadBaudRate(115200);
    EXPECT_FALSE(bootloader.DownloadApplication(0, m_file.Path(), &port));
  }
  // Guards the second half: with an unchanged path the next port would open the closed link again,
  // and the version check would say nothing about a new one.
  ASSERT_NE(link.Path(), szFirstPath);
  {
    Kestrix::Communication::SerialPort port(link.Path());
    Bootloader::LegacyBootloader bootloader;
    // A fresh port and bootloader get an answer from the same unit object, so the unit outlives
    // the loss of its link.
    EXPECT_EQ(bootloader.GetBootLoaderVersion(&port), "Bootloader 1.2.3.4");
  }
  link.Stop();
  // The interrupted download must not leave slot 0 marked as programmed.
  EXPECT_FALSE(unit.SlotAt(0).bProgrammed);
}

}  // namespace
