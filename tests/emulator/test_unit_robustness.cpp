// Whatever a host sends, the units neither crash nor stop answering.
#include "emulator/PacketUnit.h"
#include "emulator/TextUnit.h"

#include <bootloader/core/Frame.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
namespace P = Bootloader::Core;
using Bytes = std::vector<std::uint8_t>;

// Random chunks, often starting like a frame of a random type.
Bytes Garbage(std::mt19937& rng) {
  Bytes bytes(rng() % 300);
  for (auto& uc : bytes) uc = static_cast<std::uint8_t>(rng());
  if (rng() % 2 == 0 && bytes.size() >= 5) {
    bytes[0] = 0xAA;
    bytes[1] = 0xBF;
    bytes[2] = static_cast<std::uint8_t>(rng() % 0x14);
    bytes[3] = 0;
  }
  return bytes;
}

TEST(UnitRobustness, PacketUnitSurvivesGarbageAndAnswersAfterwards) {
  E::PacketUnit unit(E::PacketUnitConfig{});
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) unit.Feed(Garbage(rng));
  // A partly received frame may still be waiting: a new link starts afresh.
  unit.OnLinkOpened();
  const Bytes reply = unit.Feed(P::BuildFrame(P::kCrc8Table, 0x07, {}));
  EXPECT_EQ(reply.size(), 14U);
}

TEST(UnitRobustness, TextUnitSurvivesGarbageAndAnswersAfterwards) {
  E::TextUnitConfig config;
  config.nExpectedImageLength = 1000;
  E::TextUnit unit(config);
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    unit.Feed(Garbage(rng));
    if (i % 100 == 0) unit.OnQuiet();
  }
  unit.OnQuiet();
  unit.OnLinkOpened();
  EXPECT_EQ(unit.Feed(Bytes{0x05}), Bytes{0x06});
}

}  // namespace
