// Regression cases from the robustness work (device faults, fuzzing).
#include "PacketTestSupport.h"

#include <gtest/gtest.h>

namespace {

using BootloaderTest::HexBytes;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::VirtualClock;

// A unit that answered a request twice left the copy ready in the object, and
// the next operation took it as the answer to its first request: after a
// download the version query reported the slot table's bytes as a version.
TEST(RobustRegression, FrameReadyBeforeTheFirstRequestIsNotItsAnswer) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  Bootloader::CQVDBootLoader bl(true, &dev, false, 300, false, &clock);
  // The copy arrives while the operation pauses after subscribing.
  dev.DeliverAfter(100, PacketTest::UnitFrame(0x07, HexBytes("FF FF FF FF FF FF FF FF")));
  dev.QueueReply(20, PacketTest::UnitFrame(0x07, HexBytes("00 04 00 03 00 02 00 01")));
  EXPECT_EQ(bl.GetBootLoaderVersion(&dev), "Bootloader firmware version 1-2-3-4");
  EXPECT_EQ(dev.Transmitted().size(), 1U);
  EXPECT_EQ(dev.SubscriberCount(), 0U);
}

}  // namespace
