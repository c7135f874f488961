// The wire trace and the automatic download speed of the bootload tool against
// the bootload-unit program on a pty.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "ToolProcesses.h"
#include "support/SRecordBuilder.h"
#include "support/TraceText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using BootloaderTest::Tool;
using BootloaderTest::ToolRun;
using BootloaderTest::TraceBytes;
using BootloaderTest::TraceLinesWith;
using BootloaderTest::UnitProcess;

// Binary mode keeps each byte as it was written. A file that can't be opened gives an empty
// string, not an error, so callers have to check for that where it matters.
std::string FileText(const std::string& szPath) {
  std::ifstream file(szPath, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(TraceE2e, TheTraceOfADownloadIsWhatTheUnitReceived) {
  const BootloaderTest::TempFile file(
      BootloaderTest::SRecordFile(BootloaderTest::MakeImage(3000, "Trace demo 1.0")));
  const BootloaderTest::TempFile rxLog("", "rx.bin");
  const BootloaderTest::TempFile trace("", "trace.txt");
  // The time limit makes the unit end by itself should the test hang or die before Stop().
  UnitProcess unit({"--pty", "--rx-log", rxLog.Path(), "--exit-after-s", "60"});
  // Asserted, not just expected: the substr(5) below cuts off the five characters of "pty: " to
  // get the device path and makes no sense on another line.
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();

  const ToolRun download = Tool("--serial " + unit.FirstLine().substr(5) + " --trace " +
                                trace.Path() + " --baud 115200 --json download 1 " + file.Path());
  EXPECT_EQ(download.nExit, 0) << download.szOut;
  // The unit has to end before its log is read, so that the bytes it still holds in buffers are in
  // the file.
  EXPECT_EQ(unit.Stop(), 0);

  const std::string szReceived = FileText(rxLog.Path());
  const std::string szTrace = FileText(trace.Path());
  std::vector<int> received;
  // Goes through unsigned char because plain char may be signed: the byte 0xAA would become -86
  // instead of 170 and never match the trace.
  for (const char c : szReceived) received.push_back(static_cast<unsigned char>(c));
  // Two empty lists would be equal, so the comparison below proves something only if bytes
  // arrived.
  ASSERT_FALSE(received.empty());
  // Compares values, order and length, so a byte missing from the trace, or one traced but not
  // received, fails.
  EXPECT_EQ(TraceBytes(szTrace, "TX"), received);

  // The frames of both directions decoded, the line's events in between.
  EXPECT_EQ(TraceLinesWith(szTrace, "TX frame type 0x01 size 2 payload 01 01").size(), 1U)
      << szTrace.substr(0, 4000);
  EXPECT_FALSE(TraceLinesWith(szTrace, " good").empty());
  // The leading space belongs to the pattern: it finds the word as a mark of its own and not as
  // the tail of another word.
  EXPECT_TRUE(TraceLinesWith(szTrace, " bad").empty());
  EXPECT_FALSE(TraceLinesWith(szTrace, "EV break 300 ms").empty());
  // Exactly one change of speed is expected; a repeated switch would fail here even though the
  // download succeeded.
  EXPECT_EQ(TraceLinesWith(szTrace, "EV speed 9600 -> 115200").size(), 1U);
  EXPECT_FALSE(TraceLinesWith(szTrace, "RX frame type").empty());
}

TEST(TraceE2e, TheTextProtocolsTraceShowsItsLinesAndWhatTheUnitReceived) {
  const std::vector<std::uint8_t> image = BootloaderTest::MakeImage(1000, "Text demo 1.0");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image));
  const BootloaderTest::TempFile rxLog("", "rx.bin");
  const BootloaderTest::TempFile trace("", "trace.txt");
  // Asleep: the host wakes it with a BREAK and "#dnld".
  UnitProcess unit({"--pty", "--protocol", "text", "--asleep", "--image-length",
                    std::to_string(image.size()), "--rx-log", rxLog.Path(), "--exit-after-s",
                    "60"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  // The emulated unit erases and prepares at once: its own pauses can be short.
  const ToolRun download =
      Tool("--serial " + unit.FirstLine().substr(5) + " --protocol text --trace " + trace.Path() +
           " --timeout-erase-ms 200 --timeout-init-ms 200 --json download 0 " + file.Path());
  EXPECT_EQ(download.nExit, 0) << download.szOut;
  // Stopped before the log is read, as in the test above.
  EXPECT_EQ(unit.Stop(), 0);

  const std::string szReceived = FileText(rxLog.Path());
  std::vector<int> received;
  for (const char c : szReceived) received.push_back(static_cast<unsigned char>(c));
  const std::string szTrace = FileText(trace.Path());
  // Covers the wake-up and the commands as well as the image, since the unit logs what it receives
  // from the start.
  EXPECT_EQ(TraceBytes(szTrace, "TX"), received);
  EXPECT_FALSE(TraceLinesWith(szTrace, "TX line \"#dnld\"").empty()) << szTrace.substr(0, 3000);
  EXPECT_FALSE(TraceLinesWith(szTrace, "RX line ").empty());
  EXPECT_FALSE(TraceLinesWith(szTrace, "EV break 250 ms").empty());
}

TEST(TraceE2e, BaudAutoFallsBackToTheFastestSpeedTheUnitTakes) {
  const BootloaderTest::TempFile file(
      BootloaderTest::SRecordFile(BootloaderTest::MakeImage(2000, "Auto demo 1.0")));
  // The unit refuses anything above 38400, so the automatic choice has to step down from 115200
  // over 57600 to 38400.
  UnitProcess unit({"--pty", "--max-baud", "38400", "--exit-after-s", "60"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  // Ends in a space because the options and the command of each run are appended directly. Both
  // runs use the same unit process.
  const std::string szDevice = "--serial " + unit.FirstLine().substr(5) + " --json ";

  const ToolRun download = Tool(szDevice + "--baud auto download 0 " + file.Path());
  EXPECT_EQ(download.nExit, 0) << download.szOut;
  EXPECT_NE(download.szOut.find("\"baud\":38400"), std::string::npos) << download.szOut;
  // The two texts are matched as neighbours in the JSON list, so the next lower speed must be
  // tried straight after the refusal, with no other status in between.
  EXPECT_NE(download.szOut.find("\"Baud rate 115200 not acknowledged\",\"Setting baud rate to "
                                "57600\""),
            std::string::npos)
      << download.szOut;
  EXPECT_NE(download.szOut.find("\"Downloading at 38400 baud\""), std::string::npos);

  // The single try of the default fails on the same unit.
  const ToolRun single = Tool(szDevice + "--baud 57600 download 0 " + file.Path());
  // A fixed speed is not lowered: 57600 is above the unit's limit, so the run ends with an error
  // although 38400 would have worked.
  EXPECT_EQ(single.nExit, 5) << single.szOut;  // the unit rejected the speed
  EXPECT_NE(single.szOut.find("\"Failed to set baud rate\""), std::string::npos) << single.szOut;
}

}  // namespace

#endif
