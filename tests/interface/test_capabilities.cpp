// What each variant offers beyond IBootloader, reached through Capabilities()
// from the interface alone.
#include "support/MinimalVariant.h"
#include "support/VirtualClock.h"

#include <bootloader/interface/IBootloaderCapabilities.h>
#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>
#include <bootloader/simulation/SimulationBootloader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Bootloader;

namespace {

constexpr const char* kszAccessText = "Abc123Abc123Abc123Abc123Abc123Abc";

struct VariantRow {
  const char* szName;
  std::function<std::unique_ptr<IBootloader>(Clock*)> make;
  bool bTimeOuts;
  bool bAccessText;
  bool bAutoBaud;
};

const std::vector<VariantRow>& Rows() {
  static const std::vector<VariantRow> rows = {
      {"packet", [](Clock* p) { return std::make_unique<CQVDBootLoader>(true, false, p); }, true,
       true, true},
      {"text", [](Clock* p) { return std::make_unique<LegacyBootloader>(p); }, true, true, false},
      {"simulation", [](Clock* p) { return std::make_unique<SimulationBootloader>(p); }, false,
       false, false},
  };
  return rows;
}

}  // namespace

// The speed list is the variant's own: SetDownloadBaudRate takes exactly the
// speeds it names, of every speed a line might run at.
TEST(BootloaderCapabilities, DownloadSpeedsAreExactlyWhatSetDownloadBaudRateTakes) {
  const std::vector<std::int32_t> candidates = {
      0,     -9600, 300,   600,    1200,   2400,   4800,   9600,   14400,  19200,  28800,
      38400, 57600, 76800, 115200, 128000, 230400, 250000, 460800, 921600, 1000000};
  for (const VariantRow& row : Rows()) {
    SCOPED_TRACE(row.szName);
    BootloaderTest::VirtualClock clock;
    const std::unique_ptr<IBootloader> pLoader = row.make(&clock);
    const IBootloaderCapabilities* pCaps = pLoader->Capabilities();
    ASSERT_NE(pCaps, nullptr);
    const auto speeds = pCaps->DownloadSpeeds();
    ASSERT_FALSE(speeds.empty());
    EXPECT_TRUE(std::is_sorted(speeds.begin(), speeds.end()));
    for (const std::int32_t nSpeed : candidates) {
      const bool bListed = std::find(speeds.begin(), speeds.end(), nSpeed) != speeds.end();
      EXPECT_EQ(pLoader->SetDownloadBaudRate(nSpeed), bListed) << nSpeed;
    }
  }
}

// What a variant lacks answers "not offered" and changes nothing; what it has
// reaches the variant's own state.
TEST(BootloaderCapabilities, EachVariantOffersItsOwnAndRefusesTheRest) {
  for (const VariantRow& row : Rows()) {
    SCOPED_TRACE(row.szName);
    BootloaderTest::VirtualClock clock;
    const std::unique_ptr<IBootloader> pLoader = row.make(&clock);
    IBootloaderCapabilities& caps = *pLoader->Capabilities();
    EXPECT_EQ(caps.SetTimeOutScale(2.0), row.bTimeOuts);
    EXPECT_EQ(caps.SetTimeOut(TimeOutClass::Erase, 1234), row.bTimeOuts);
    EXPECT_EQ(caps.SetUpdateAccessText(kszAccessText), row.bAccessText);
    caps.SetAutoBaudRate(true);
    EXPECT_EQ(caps.AutoBaudRate(), row.bAutoBaud);
    EXPECT_EQ(caps.DataPhaseBaudRate(), 0);
    EXPECT_FALSE(caps.SlotTableEntry(0)) << "no table read yet";
    if (row.bTimeOuts) {
      // A value outside the limits: refused as the variant's own setter refuses it.
      EXPECT_FALSE(caps.SetTimeOutScale(1000.0));
      EXPECT_EQ(pLoader->LastOutcome(), Outcome::NotOffered);
    }
  }
  BootloaderTest::VirtualClock clock;
  CQVDBootLoader packet(true, false, &clock);
  LegacyBootloader text(&clock);
  for (IBootloaderCapabilities* pCaps : {packet.Capabilities(), text.Capabilities()}) {
    ASSERT_TRUE(pCaps->SetTimeOutScale(3.0));
    ASSERT_TRUE(pCaps->SetUpdateAccessText(kszAccessText));
    EXPECT_FALSE(pCaps->SetUpdateAccessText("too short")) << "refused as the settings refuse it";
  }
  EXPECT_EQ(packet.GetTimeOuts().Scale(), 3.0);
  EXPECT_EQ(text.GetTimeOuts().Scale(), 3.0);
  EXPECT_TRUE(packet.Settings().IsUpdateAccessText(kszAccessText));
  EXPECT_TRUE(text.Settings().IsUpdateAccessText(kszAccessText));
  // An implementation of its own offers nothing more unless it says so.
  BootloaderTest::MinimalVariant minimal;
  EXPECT_EQ(minimal.Capabilities(), nullptr);
}
