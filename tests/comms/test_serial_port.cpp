// SerialPort specifics over a pty pair: line settings, speeds, BREAK, faults.
#include "DeviceRigs.h"

#include <bootloader/comms/DeviceError.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace CommsTest {
namespace {

using Kestrix::Communication::DeviceError;
using Kestrix::Communication::DeviceErrorKind;
using Kestrix::Communication::SerialPort;

// Uses EXPECT_EQ because ASSERT_EQ returns without a value and cannot stand in a function that
// returns one. If the call fails, the caller gets the zeroed struct.
termios LineSettings(int fd) {
  termios tio{};
  EXPECT_EQ(::tcgetattr(fd, &tio), 0);
  return tio;
}

// Input and output speeds are stored separately in termios, so they are compared before one of
// them is returned for both.
speed_t LineSpeed(int fd) {
  const termios tio = LineSettings(fd);
  EXPECT_EQ(::cfgetispeed(&tio), ::cfgetospeed(&tio));
  return ::cfgetospeed(&tio);
}

TEST(SerialPort, OpensTheLineRaw8N1WithoutFlowControl) {
  PtyRig rig;
  // The settings belong to the terminal and not to a descriptor, so the rig's own slave descriptor
  // shows what the port has set through another.
  const termios tio = LineSettings(rig.SlaveFd());
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(LineSpeed(rig.SlaveFd()), static_cast<speed_t>(B9600));
}

TEST(SerialPort, EverySupportedSpeedReachesTheLine) {
  PtyRig rig;
  // A speed_t constant is a code that need not equal the rate (on Linux B9600 is not 9600), so
  // each rate is listed with its constant.
  const struct {
    std::int32_t nBaudRate;
    speed_t speed;
  } kCases[] = {{2400, B2400},   {4800, B4800},   {9600, B9600},    {19200, B19200},
                {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nBaudRate);
    rig.Port().BaudRate(c.nBaudRate);
    EXPECT_EQ(rig.Port().BaudRate(), c.nBaudRate);
    EXPECT_EQ(LineSpeed(rig.SlaveFd()), c.speed);
  }
}

TEST(SerialPort, OpensAtTheGivenSpeedAndKeepsItOverReconnect) {
  PtyRig rig;
  rig.Port().BaudRate(115200);
  rig.Port().Close();
  rig.Port().Reconnect();
  EXPECT_EQ(LineSpeed(rig.SlaveFd()), static_cast<speed_t>(B115200));

  rig.Port().Close();
  SerialPort second(rig.SlavePath(), 57600);
  EXPECT_EQ(second.BaudRate(), 57600);
  EXPECT_EQ(LineSpeed(rig.SlaveFd()), static_cast<speed_t>(B57600));
}

TEST(SerialPort, AnUnsupportedSpeedIsRefusedAndTheLineKeepsItsSpeed) {
  PtyRig rig;
  // Some of these, such as 300, 1200 and 230400, have termios constants and are refused all the
  // same; only the rates in the port's own set pass. Each refusal must leave both the stored rate
  // and the line at 9600, which the next round relies on.
  for (const std::int32_t nBaudRate : {0, -9600, 300, 1200, 14400, 76800, 230400}) {
    SCOPED_TRACE(nBaudRate);
    try {
      rig.Port().BaudRate(nBaudRate);
      ADD_FAILURE() << "no DeviceError";
    } catch (const DeviceError& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(nBaudRate)), std::string::npos)
          << e.what();
      EXPECT_EQ(e.OsError(), EINVAL);
    }
    EXPECT_EQ(rig.Port().BaudRate(), 9600);
    EXPECT_EQ(LineSpeed(rig.SlaveFd()), static_cast<speed_t>(B9600));
  }
  // The constructor applies the same check, so no port object comes into being at 1200.
  EXPECT_THROW(SerialPort(rig.SlavePath(), 1200), DeviceError);
}

// One program on a line at a time: the line is locked and in exclusive mode
// while a port holds it, and free again once it is closed.
TEST(SerialPort, ALineHeldByAPortIsRefusedAsInUseUntilItCloses) {
  PtyRig rig;
  int nExclusive = 0;
  ASSERT_EQ(::ioctl(rig.SlaveFd(), TIOCGEXCL, &nExclusive), 0);
  EXPECT_EQ(nExclusive, 1);
  try {
    SerialPort second(rig.SlavePath());
    ADD_FAILURE() << "no DeviceError";
  } catch (const DeviceError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot open " + rig.SlavePath() + ": in use by another program");
    EXPECT_EQ(e.Kind(), DeviceErrorKind::InUse);
    EXPECT_EQ(e.OsError(), EBUSY);
  }
  // Another program's lock on the line counts the same.
  rig.Port().Close();
  const int nOther = ::open(rig.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(nOther, 0);
  ASSERT_EQ(::flock(nOther, LOCK_EX | LOCK_NB), 0);
  EXPECT_THROW(rig.Port().Reconnect(), DeviceError);
  ::close(nOther);

  ASSERT_EQ(::ioctl(rig.SlaveFd(), TIOCGEXCL, &nExclusive), 0);
  EXPECT_EQ(nExclusive, 0);
  SerialPort third(rig.SlavePath());
  EXPECT_TRUE(third.Transmit(std::vector<std::uint8_t>{0x55}));
}

TEST(SerialPort, APathThatCannotBeOpenedRaisesDeviceErrorNamingIt) {
  const struct {
    const char* szPath;
    int nOsError;
  } kCases[] = {{"/dev/no-such-serial-line", ENOENT}, {"/dev/null", ENOTTY}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.szPath);
    try {
      SerialPort port(c.szPath);
      ADD_FAILURE() << "no DeviceError";
    } catch (const DeviceError& e) {
      EXPECT_NE(std::string(e.what()).find(c.szPath), std::string::npos) << e.what();
      EXPECT_EQ(e.OsError(), c.nOsError) << e.what();
    }
  }
}

// A pty takes TIOCSBRK and TIOCCBRK but shows nothing at the master, so what is
// observable is that the line was held for the asked time before SendBreak returned.
TEST(SerialPort, SendBreakReturnsAfterTheAskedLength) {
  PtyRig rig;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.Port().SendBreak(120));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound is the real check; the upper one is loose so that a busy machine does not fail
  // the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(120));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
  EXPECT_TRUE(rig.Port().SendBreak(0));
}

TEST(SerialPort, AVanishedLineEndsReceptionAndFailsTransmit) {
  PtyRig rig;
  Collector collector;
  const Subscription subscription(rig.Port(), collector.Callback());
  rig.PeerSend(Text("last"));
  // Taken in before the master closes, so the hangup cannot discard it.
  ASSERT_EQ(collector.WaitForBytes(4), Text("last"));

  rig.CloseMaster();
  EXPECT_TRUE(WaitUntil([&] { return !rig.Port().Transmit(Text("x")); }));
  EXPECT_FALSE(rig.Port().Transmit(Text("y")));
  // A hung-up terminal keeps reporting itself as ready, so a reception loop that did not end would
  // use up most of the 200 ms.
  EXPECT_LT(CpuTimeWhileIdle(std::chrono::milliseconds(200)), std::chrono::milliseconds(100));
  // The rest only has to pass without harm; their results are not looked at.
  rig.Port().SendBreak(10);
  rig.Port().SetBreakState(true);
  rig.Port().BaudRate(19200);
  rig.Port().Flush();
  // With the master gone the slave cannot be opened again. The failed Reconnect leaves a device
  // that still refuses Transmit with false and does not throw.
  EXPECT_THROW(rig.Port().Reconnect(), DeviceError);
  EXPECT_FALSE(rig.Port().Transmit(Text("z")));
}

TEST(SerialPort, ATransmitAfterCloseOrOnAClosedPortDoesNothingHarmful) {
  PtyRig rig;
  rig.Port().Close();
  EXPECT_FALSE(rig.Port().SendBreak(10));
  rig.Port().SetBreakState(true);
  rig.Port().Flush();
  // On a closed port the new speed is only remembered: the getter returns 38400 at once, and the
  // line gets it when Reconnect opens it.
  rig.Port().BaudRate(38400);
  EXPECT_EQ(rig.Port().BaudRate(), 38400);
  rig.Port().Reconnect();
  EXPECT_EQ(LineSpeed(rig.SlaveFd()), static_cast<speed_t>(B38400));
}

}  // namespace
}  // namespace CommsTest
