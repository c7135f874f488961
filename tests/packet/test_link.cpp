/*
 * Checks how CQVDBootLoader is constructed, how it wakes a device and how it lets go of it, along
 * with the calls that need no answer from a unit. Most tests share one VirtualClock between the
 * bootloader and a ScriptedDevice, so recorded calls carry their time and a pause shows in the
 * clock. The access class reads and sets the object's state. The kind of device, judged at
 * construction, decides time-out and packet size. Clock and device are declared before the
 * bootloader, because its destructor may still send a BREAK to them.
 */
#include "PacketTestSupport.h"
#include "packet/NetworkDevice.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/TracingDevice.h>
#include <bootloader/comms/UDPPort.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

using namespace Bootloader;
using BootloaderTest::HexBytes;
using BootloaderTest::ScriptedDevice;
using BootloaderTest::VirtualClock;
using PacketTest::EventLog;
using PacketTest::Timeline;
using Strings = std::vector<std::string>;

TEST(CQVDBootLoaderConstruction, TwoArgumentConstructor) {
  VirtualClock clock;
  // The two flags turn on the wake-up and its UNLK form. With no device given, the serial time-out
  // of 5000 ms and packet size of 8192 apply.
  CQVDBootLoader bl(true, true, &clock);
  CQVDBootLoaderTestAccess a(bl);
  EXPECT_EQ(a.CommsInterface(), nullptr);
  EXPECT_EQ(a.DeviceForDestructor(), nullptr);
  EXPECT_EQ(a.BreakLength(), 300);
  EXPECT_EQ(a.PacketTimeOutMS(), 5000);
  EXPECT_EQ(a.DownloadPacketSize(), 8192);
  EXPECT_FALSE(a.NewStyle());
  EXPECT_FALSE(a.Brenvik());
  EXPECT_TRUE(a.EnableBreak());
  EXPECT_TRUE(a.EnableUNLKBreak());
  EXPECT_FALSE(a.BreakTempDisable());
  EXPECT_FALSE(a.GotAppDetails());
  EXPECT_EQ(a.SystemDefinedApplications(), 0);
  EXPECT_EQ(a.SelectedApp(), 0);
  EXPECT_EQ(a.SizeOfProgFile(), 0);
  EXPECT_EQ(a.DownloadBaudRate(), 57600);
  EXPECT_FALSE(a.RequestCancel());
  EXPECT_TRUE(a.BootLoaderVersion().empty());
  EXPECT_TRUE(a.ProgData().empty());  // made by the first load of a file
  EXPECT_EQ(a.Crc8Table(), Core::kCrc8Table);
  EXPECT_EQ(a.PacketState(), 0);
  EXPECT_FALSE(a.PacketReady());
  for (const AppStruct& app : a.AppDetails()) {
    EXPECT_EQ(app.nAppLength, 0);
    EXPECT_EQ(app.nActive, 0);
    EXPECT_EQ(app.szAppName, (std::array<std::uint8_t, 52>{}));
  }
  EXPECT_EQ(bl.GetIBootloaderVersion(), "R5 Bootloader 1.1.2.9");
  EXPECT_EQ(clock.NowMS(), 0);
}

// The pair holds the length asked for and the length expected.
class BreakLengthTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(BreakLengthTest, RaisedToFifty) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  CQVDBootLoader bl(true, &dev, false, GetParam().first, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  // Lengths under 50 are raised to 50 (10 and 49 both give 50), while 50 and 400 stay as they are.
  EXPECT_EQ(a.BreakLength(), GetParam().second);
  EXPECT_EQ(a.CommsInterface(), &dev);
  EXPECT_EQ(a.DeviceForDestructor(), &dev);
  EXPECT_EQ(a.PacketTimeOutMS(), 5000);
  a.SendSerialBreak();
  // The raised length must also reach the device, not just be stored; at(0) throws if no BREAK was
  // recorded.
  EXPECT_EQ(dev.CallsOf(ScriptedDevice::CallKind::SendBreak).at(0).nValue, GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BreakLengthTest,
                         ::testing::Values(std::pair{10, 50}, std::pair{49, 50}, std::pair{50, 50},
                                           std::pair{400, 400}));

TEST(CQVDBootLoaderConstruction, NetworkDevice) {
  VirtualClock clock;
  PacketTest::UdpPeer peer;
  Kestrix::Communication::UDPPort udp("127.0.0.1", peer.Port());
  CQVDBootLoader bl(true, &udp, false, 300, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  // A network device gets a shorter time-out and smaller packets than a serial line, which has
  // 5000 ms and 8192 bytes.
  EXPECT_EQ(a.PacketTimeOutMS(), 2000);
  EXPECT_EQ(a.DownloadPacketSize(), 512);
  EXPECT_FALSE(a.NewStyle());
  // No wake-up on a network device: nothing, not even a pause.
  a.SendSerialBreak();
  EXPECT_EQ(clock.NowMS(), 0);
  EXPECT_EQ(udp.BaudRate(), 9600);
}

namespace {
// Changes nothing but the type, so a different answer for it can come from the type alone.
class DerivedUdp : public Kestrix::Communication::UDPPort {
 public:
  using UDPPort::UDPPort;
};
}  // namespace

TEST(NetworkDeviceTest, ExactClassesOnly) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  PacketTest::UdpPeer peer;
  Kestrix::Communication::UDPPort udp("127.0.0.1", peer.Port());
  DerivedUdp derived("127.0.0.1", peer.Port());
  EXPECT_TRUE(Packet::IsNetworkDevice(&udp));
  // A dynamic_cast would accept the subclass, so the check has to compare the exact class.
  EXPECT_FALSE(Packet::IsNetworkDevice(&derived));
  EXPECT_FALSE(Packet::IsNetworkDevice(&dev));
  EXPECT_FALSE(Packet::IsNetworkDevice(nullptr));
  // A trace changes nothing of the transport.
  struct NoSink : Kestrix::Communication::ITraceSink {
    void TraceLine(std::string_view) override {}
  } sink;
  // A TracingDevice is judged by the device it wraps: around udp it counts as network, around dev
  // it does not.
  const Kestrix::Communication::TracingDevice tracedUdp(udp, sink);
  const Kestrix::Communication::TracingDevice tracedLine(dev, sink);
  EXPECT_TRUE(Packet::IsNetworkDevice(&tracedUdp));
  EXPECT_FALSE(Packet::IsNetworkDevice(&tracedLine));
  // A subclass is a serial line: serial time-out and packet size.
  CQVDBootLoader bl(true, &derived, false, 300, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  EXPECT_EQ(a.PacketTimeOutMS(), 5000);
  EXPECT_EQ(a.DownloadPacketSize(), 8192);
}

struct BreakCase {
  const char* szName;
  bool bBreakEnabled;
  bool bUnlock;
  bool bNewStyle;
  bool bTempDisable;
  // Entries give the clock time in ms, the call and its arguments. An empty list means that the
  // device is not touched.
  Strings timeline;
  // Includes the 50 ms pause that ends the sequence even when nothing was sent.
  std::int64_t nEndMS;
};
[[maybe_unused]] void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.szName; }

class SendSerialBreakTest : public ::testing::TestWithParam<BreakCase> {};

TEST_P(SendSerialBreakTest, Timeline) {
  const BreakCase& c = GetParam();
  VirtualClock clock;
  // The line starts at 57600, so the change to 9600 is a real one.
  ScriptedDevice dev(clock, 57600);
  CQVDBootLoader bl(c.bBreakEnabled, &dev, false, 300, c.bUnlock, &clock);
  CQVDBootLoaderTestAccess a(bl);
  // The access class hands out references, so the state is set here directly, without a dialogue
  // with a unit.
  a.NewStyle() = c.bNewStyle;
  a.BreakTempDisable() = c.bTempDisable;
  a.SendSerialBreak();
  EXPECT_EQ(Timeline(dev), c.timeline);
  EXPECT_EQ(clock.NowMS(), c.nEndMS);
}

// A new-style unit gets 550 ms before the flush, an old-style one 250 ms. With UNLK, the second
// text goes out at 100, so the flush comes at 100 + 250 = 350 and the end at 400. With a BREAK of
// 300 it comes at 300 + 250 = 550, or 300 + 550 = 850 for the new style. BreakDisabled overrides
// the unlock flag but still sets the rate and flushes; TempDisabled skips those too and just
// pauses.
INSTANTIATE_TEST_SUITE_P(
    Branches, SendSerialBreakTest,
    ::testing::Values(
        BreakCase{"UnlockOldStyle",
                  true,
                  true,
                  false,
                  false,
                  {"0 Baud 9600", "0 Tx 61 0D 0A", "100 Tx 55 4E 4C 4B 0D 0A", "350 Flush"},
                  400},
        BreakCase{"UnlockNewStyle",
                  true,
                  true,
                  true,
                  false,
                  {"0 Baud 9600", "0 Tx 61 0D 0A", "100 Tx 55 4E 4C 4B 0D 0A", "650 Flush"},
                  700},
        BreakCase{"BreakOldStyle",
                  true,
                  false,
                  false,
                  false,
                  {"0 Baud 9600", "0 Break 300", "550 Flush"},
                  600},
        BreakCase{"BreakNewStyle",
                  true,
                  false,
                  true,
                  false,
                  {"0 Baud 9600", "0 Break 300", "850 Flush"},
                  900},
        BreakCase{"BreakDisabled", false, true, false, false, {"0 Baud 9600", "0 Flush"}, 50},
        BreakCase{"TempDisabled", true, true, false, true, {}, 50}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.szName); });

TEST(SendSerialBreak, NoDeviceDoesNothing) {
  VirtualClock clock;
  CQVDBootLoader bl(true, false, &clock);
  CQVDBootLoaderTestAccess(bl).SendSerialBreak();
  // Without a device even the closing 50 ms pause is left out, unlike in the TempDisabled case.
  EXPECT_EQ(clock.NowMS(), 0);
}

TEST(Brenvik, ConstructionAndRelease) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  {
    CQVDBootLoader bl(true, &dev, true, 300, false, &clock);
    CQVDBootLoaderTestAccess a(bl);
    // The constructor itself runs this sequence: break state on, 10 ms, close, 3000 ms, reconnect.
    // It therefore returns at 3010.
    EXPECT_EQ(Timeline(dev), (Strings{"0 BreakState 1", "10 Close", "3010 Reconnect"}));
    EXPECT_EQ(clock.NowMS(), 3010);
    EXPECT_TRUE(a.Brenvik());
    // The mode turns the wake-up off although the first argument asked for it.
    EXPECT_FALSE(a.EnableBreak());
    // The unit is never woken in this mode.
    dev.ClearCalls();
    a.SendSerialBreak();
    // Same calls as in the BreakDisabled case, and the 50 ms pause after them moves the clock to
    // 3060.
    EXPECT_EQ(Timeline(dev), (Strings{"3010 Baud 9600", "3010 Flush"}));
    dev.ClearCalls();
    bl.ExitBootloader();
    // The first call sends the BREAK and the mode ends, so this second one and the destructor find
    // nothing left to do.
    bl.ExitBootloader();
    EXPECT_FALSE(a.Brenvik());
  }
  // Two explicit calls and the destructor: one BREAK of 100 ms.
  EXPECT_EQ(Timeline(dev), (Strings{"3060 Break 100"}));
}

TEST(Brenvik, DisposeThenDestructorSendsOneBreak) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  {
    CQVDBootLoader bl(true, &dev, true, 300, false, &clock);
    // Drops the calls of the constructor, so that the timeline below holds the release alone.
    dev.ClearCalls();
    bl.Dispose();
  }
  EXPECT_EQ(Timeline(dev), (Strings{"3010 Break 100"}));
}

TEST(Brenvik, ReconnectErrorIsIgnored) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  dev.FailReconnect(true);
  CQVDBootLoader bl(true, &dev, true, 300, false, &clock);
  // The failed attempt is still recorded, and the constructor completes as if it had worked.
  EXPECT_EQ(Timeline(dev), (Strings{"0 BreakState 1", "10 Close", "3010 Reconnect"}));
}

TEST(Brenvik, WithoutDeviceCompletesAndSendsNothing) {
  VirtualClock clock;
  {
    // The mode is accepted with a null device: the pauses are skipped with the calls, so the clock
    // stays at 0.
    CQVDBootLoader bl(true, nullptr, true, 300, false, &clock);
    CQVDBootLoaderTestAccess a(bl);
    EXPECT_FALSE(a.EnableBreak());
    bl.Dispose();
  }
  EXPECT_EQ(clock.NowMS(), 0);
}

TEST(Release, OutsideBrenvikSendsNothing) {
  VirtualClock clock;
  // The inner scope runs the destructor before the calls are checked.
  ScriptedDevice dev(clock);
  { CQVDBootLoader bl(true, &dev, false, 300, false, &clock); }
  EXPECT_TRUE(dev.Calls().empty());
}

namespace {
class DisposeProbe : public CQVDBootLoader {
 public:
  using CQVDBootLoader::CQVDBootLoader;
  // Makes the Dispose overload with a flag callable from a test.
  void DisposeFalse() { Dispose(false); }
};
}  // namespace

TEST(Release, DisposeFalseDoesNothing) {
  VirtualClock clock;
  ScriptedDevice dev(clock);
  DisposeProbe bl(true, &dev, true, 300, false, &clock);
  dev.ClearCalls();
  bl.DisposeFalse();
  EXPECT_TRUE(dev.Calls().empty());
  // Dispose(false) did not use up the release, so a full Dispose afterwards still sends the one
  // BREAK.
  bl.Dispose();
  EXPECT_EQ(Timeline(dev), (Strings{"3010 Break 100"}));
}

TEST(Contract, DownloadBaudRate) {
  VirtualClock clock;
  CQVDBootLoader bl(true, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  EventLog log;
  log.Attach(bl);
  EXPECT_TRUE(bl.SetDownloadBaudRate(115200));
  EXPECT_EQ(a.DownloadBaudRate(), 115200);
  // A refused rate leaves the old one in place and is not reported.
  EXPECT_FALSE(bl.SetDownloadBaudRate(600));
  EXPECT_FALSE(bl.SetDownloadBaudRate(14400));
  EXPECT_EQ(a.DownloadBaudRate(), 115200);
  for (int nRate : {2400, 4800, 9600, 19200, 38400, 57600})
    EXPECT_TRUE(bl.SetDownloadBaudRate(nRate));
  EXPECT_EQ(log.Status().at(0), "Download baud rate changed to 115200");
  // One report for 115200 and six for the loop; the two refusals add none.
  EXPECT_EQ(log.Status().size(), 7U);
  // The sender is the address of the IBootloader part. The inner cast matters, because a base
  // class can lie at another address than the whole object, and void* compares plain addresses.
  EXPECT_EQ(log.LastSender(), static_cast<void*>(static_cast<IBootloader*>(&bl)));
}

TEST(Contract, ProgressReports) {
  VirtualClock clock;
  CQVDBootLoader bl(true, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  EventLog log;
  log.Attach(bl);
  a.SendProgressMessage(3, 4);
  a.SendProgressMessage(1, 3);
  a.SendProgressMessage(5, 4);
  a.SendErrorProgressMessage();
  a.SendProgressMessage(1, 0);
  // The percentage is cut, not rounded up, and capped: 3/4 gives 75, 1/3 gives 33 and 5/4 gives
  // 100 instead of 125. An error is sent as -1000. A total of 0 gives 100, so it must be caught
  // before the division.
  EXPECT_EQ(log.Progress(), (std::vector<int>{75, 33, 100, -1000, 100}));
  a.SendProgressMessage("free text");
  EXPECT_EQ(log.Status(), (Strings{"free text"}));
}

TEST(Contract, SubscribersAndCancel) {
  VirtualClock clock;
  CQVDBootLoader bl(true, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  EventLog log;
  const Kestrix::Communication::ReceiveData handler(&log, &EventLog::OnStatus);
  EXPECT_TRUE(bl.SubscribeForStatus(handler));
  // The same handler may be added twice and is then called twice for each report.
  EXPECT_TRUE(bl.SubscribeForStatus(handler));
  a.SendProgressMessage("x");
  EXPECT_TRUE(bl.UnSubscribeForStatus(handler));
  a.SendProgressMessage("y");
  EXPECT_TRUE(bl.UnSubscribeForStatus(handler));
  // Taking off a handler that is no longer there still returns true.
  EXPECT_TRUE(bl.UnSubscribeForStatus(handler));
  a.SendProgressMessage("z");
  // Two subscriptions give two "x", one removal leaves a single "y", and after the second removal
  // "z" reaches nobody.
  EXPECT_EQ(log.Status(), (Strings{"x", "x", "y"}));
  const Kestrix::Communication::ReceiveData progress(&log, &EventLog::OnProgress);
  EXPECT_TRUE(bl.SubscribeForProgress(progress));
  EXPECT_TRUE(bl.UnSubscribeForProgress(progress));
  a.SendProgressMessage(1, 2);
  EXPECT_TRUE(log.Progress().empty());
  // A cancel stays pending until a download acts on it.
  EXPECT_TRUE(bl.CancelDownloadOperations());
  EXPECT_TRUE(a.RequestCancel());
  EXPECT_TRUE(bl.CancelDownloadOperations());
  // A second request does not switch the first one off.
  EXPECT_TRUE(a.RequestCancel());
}

namespace {
// Stands for a device that cannot set its break state, the first call made by a construction in
// Brenvik mode.
class BreakStateFails : public ScriptedDevice {
 public:
  using ScriptedDevice::ScriptedDevice;
  void SetBreakState(bool) override {
    throw Kestrix::Communication::DeviceError("scripted device: no break state", 5);
  }
};
}  // namespace

TEST(Brenvik, DeviceErrorOfSetBreakStatePassesThrough) {
  VirtualClock clock;
  BreakStateFails dev(clock);
  // Unlike a reconnect error, this one leaves the constructor, so no object exists and no
  // destructor runs.
  EXPECT_THROW(CQVDBootLoader(true, &dev, true, 300, false, &clock),
               Kestrix::Communication::DeviceError);
}

TEST(Contract, OperationsWithoutDeviceFailAtOnce) {
  VirtualClock clock;
  CQVDBootLoader bl(true, false, &clock);
  EventLog log;
  log.Attach(bl);
  // The outputs start with values of their own, so that the checks can tell untouched from
  // cleared.
  std::vector<std::string> names{"keep"};
  std::vector<std::int32_t> lengths;
  std::vector<std::int32_t> crcs;
  std::int32_t nActive = 7;
  EXPECT_EQ(bl.GetBootLoaderVersion(nullptr), "");
  EXPECT_FALSE(bl.GetApplicationDetails(names, lengths, crcs, nActive, nullptr));
  EXPECT_FALSE(bl.EraseApplication(0, nullptr));
  EXPECT_FALSE(bl.SetRunningApplication(0, nullptr));
  EXPECT_EQ(names, (Strings{"keep"}));
  EXPECT_EQ(nActive, 7);
  EXPECT_TRUE(log.Status().empty());
  // The calls return without waiting for a time-out.
  EXPECT_EQ(clock.NowMS(), 0);
}

TEST(Contract, CrcStepUsesTheObjectsTable) {
  VirtualClock clock;
  CQVDBootLoader bl(true, false, &clock);
  CQVDBootLoaderTestAccess a(bl);
  // One step is T[crc ^ byte], so a start value of 0 reads the table at the byte itself: T[1] =
  // 0x5E and T[0xFF] = 0x35.
  EXPECT_EQ(a.Crc8Step(0, 1), 0x5E);
  EXPECT_EQ(a.Crc8Step(0x5E, 0x5F), 0x5E);  // T[0x5E ^ 0x5F] = T[1]
  EXPECT_EQ(a.Crc8Step(0, 0xFF), 0x35);
}

TEST(NetworkDeviceTest, TcpClientCounts) {
  // A listening socket on loopback is enough for the client to connect.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and the system picks a free one at bind; getsockname then writes the
  // chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The system completes a connection into the backlog by itself, so the client can connect
  // although nobody calls accept.
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t nLength = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLength);
  {
    // The inner scope closes the client, and the bootloader using it, before the listening socket
    // goes.
    Kestrix::AsynchronousNetworkClient tcp("127.0.0.1", ntohs(addr.sin_port));
    EXPECT_TRUE(Packet::IsNetworkDevice(&tcp));
    VirtualClock clock;
    CQVDBootLoader bl(true, &tcp, false, 300, false, &clock);
    CQVDBootLoaderTestAccess a(bl);
    EXPECT_EQ(a.PacketTimeOutMS(), 2000);
    EXPECT_EQ(a.DownloadPacketSize(), 512);
  }
  ::close(fd);
}
