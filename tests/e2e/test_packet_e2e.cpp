// CQVDBootLoader over a real SerialPort on a pty, a UDPPort and an
// AsynchronousNetworkClient against the emulated packet unit, in real time.
#include "UnitOnLink.h"

#include "emulator/PacketUnit.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace E = Bootloader::Emulator;
using BootloaderE2e::ELink;
using BootloaderE2e::OpenDevice;
using BootloaderE2e::UnitOnLink;
using Kestrix::Communication::ICommunicationDevice;

// Builds a table entry whose two length fields agree: for 1000 the inverse is 0xFFFFFC17. The name
// is copied without a bounds check, so it must not be longer than szAppName; a shorter one leaves
// the rest of the field as AppStruct initialises it.
Bootloader::AppStruct Record(std::int32_t nLength, std::int16_t nCrc, std::int16_t nActive,
                             const std::string& szName) {
  Bootloader::AppStruct app;
  app.nAppLength = nLength;
  app.nAppLengthInverse = ~static_cast<std::uint32_t>(nLength);
  app.nActive = nActive;
  app.nAppCRC = nCrc;
  std::copy(szName.begin(), szName.end(), app.szAppName.begin());
  return app;
}

// Fills up to 52 characters, so "Demo 1.0" gets 44 spaces. A longer text would wrap the unsigned
// subtraction and make the string constructor throw.
std::string Padded(const std::string& sz) { return sz + std::string(52 - sz.size(), ' '); }

class PacketE2e : public ::testing::TestWithParam<ELink> {
 protected:
  PacketE2e() {
    m_config.nSlots = 2;
    m_config.nVersionWord = {1, 2, 3, 4};
  }
  E::PacketUnitConfig m_config;
};

TEST_P(PacketE2e, VersionSlotTableRunningSlotAndErase) {
  E::PacketUnit unit(m_config);
  // Only slot 1 gets a record, so the listing below covers an empty and a used slot together.
  unit.SetSlotRecord(1, Record(1000, 0x5A, 1, "Demo 1.0"));
  UnitOnLink link(unit, GetParam());
  {
    const auto pDevice = OpenDevice(GetParam(), link);
    Bootloader::CQVDBootLoader bootloader(true, true);
    EXPECT_EQ(bootloader.GetBootLoaderVersion(pDevice.get()),
              "Bootloader firmware version 1-2-3-4");

    // These start empty, so the call itself has to bring them to one entry per slot.
    std::vector<std::string> names;
    std::vector<std::int32_t> lengths;
    std::vector<std::int32_t> crcs;
    std::int32_t nActive = -7;
    ASSERT_TRUE(bootloader.GetApplicationDetails(names, lengths, crcs, nActive, pDevice.get()));
    EXPECT_EQ(names, (std::vector<std::string>{"Application Slot Empty", Padded("Demo 1.0")}));
    // An empty slot is reported with -1 as length and CRC, which keeps it apart from a real value
    // of 0.
    EXPECT_EQ(lengths, (std::vector<std::int32_t>{-1, 1000}));
    EXPECT_EQ(crcs, (std::vector<std::int32_t>{-1, 0x5A}));
    EXPECT_EQ(nActive, 1);

    // Moves the running slot from 1 to 0 first, so that the erase that follows hits a slot that is
    // no longer running.
    EXPECT_TRUE(bootloader.SetRunningApplication(0, pDevice.get()));
    EXPECT_TRUE(bootloader.EraseApplication(1, pDevice.get()));
  }
  link.Stop();
  EXPECT_EQ(unit.SlotRecord(0).nActive, 1);
  const Bootloader::AppStruct erased = unit.SlotRecord(1);
  EXPECT_EQ(erased.nActive, 0);
  EXPECT_EQ(erased.nAppLength, 0);
  // An erased name is all spaces, not zero bytes; Record serves here only to lay 52 spaces out in
  // the field's own type.
  EXPECT_EQ(erased.szAppName, Record(0, 0, 0, Padded("")).szAppName);
  EXPECT_TRUE(unit.FailedChecks().empty());
}

INSTANTIATE_TEST_SUITE_P(Links, PacketE2e, ::testing::Values(ELink::ePty, ELink::eUdp, ELink::eTcp),
                         [](const auto& info) {
                           switch (info.param) {
                             case ELink::ePty:
                               return std::string("Pty");
                             case ELink::eUdp:
                               return std::string("Udp");
                             case ELink::eTcp:
                               return std::string("Tcp");
                           }
                           // Reached only by a value outside the three cases; without it the
                           // lambda could end without returning a string.
                           return std::string("Unknown");
                         });

}  // namespace
