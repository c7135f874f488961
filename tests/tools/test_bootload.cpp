// The bootload program as a user or a production script runs it: against the
// simulated unit (fast, with --sim-instant or --sim-speed), with bad input, and
// with Ctrl-C.
#include "ToolRunner.h"
#include "support/SRecordBuilder.h"

#include "Json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::TempFile;
using BootloadTest::RunTool;
using BootloadTest::ToolResult;
using BootloadTest::ToolRun;

namespace {

// The start of the usage text. Tests look for it in stderr to tell a refused command line from a
// run that failed.
constexpr const char* kszUsage = "usage: bootload";
// This text is compared word for word with the tool's errors, so a device option added to the
// tool's message must be added here too.
const std::string kszDevices =
    "--serial PATH, --udp HOST:PORT, --tcp HOST:PORT or --sim (the simulated unit)";

// A 20,000-byte image with a version text: three chunks on the simulated line.
struct DemoFile {
  // Declared before the file because members are initialised in this order and the S-records are
  // made from these bytes.
  std::vector<std::uint8_t> image = MakeImage(20000, "Tool Test v1.2");
  TempFile file{SRecordFile(image)};
  // The 52 bytes after the marker at 16: what the simulated unit takes as the name.
  [[nodiscard]] std::string Version() const {
    // The marker takes bytes 16 to 19, so the name runs from 20 to 71, and 72 - 20 gives the 52
    // bytes. Whatever follows the version text within that field is part of the result.
    return std::string(image.begin() + 20, image.begin() + 72);
  }
};

// A FIFO with no writer: opening it for reading would block.
struct Fifo {
  // The body runs after both members are set, so szPath is ready here. It is built from the path
  // of dir, which therefore has to stay declared first.
  Fifo() { EXPECT_EQ(::mkfifo(szPath.c_str(), 0600), 0); }
  TempFile dir{"", "placeholder"};  // the directory the FIFO lives and goes with
  std::string szPath = dir.Path() + ".fifo";
};

}  // namespace

// A bad command line is exit 2 with the usage line; a file or device it names
// that cannot be opened has its own status (ExitCodes.h), without it.
TEST(BootloadUsage, BadInputNamesTheProblemAndExitsWithItsStatus) {
  const DemoFile demo;
  const Fifo fifo;
  struct Case {
    std::vector<std::string> args;
    std::string szMessage;
    bool bUsage;  // the usage line follows
    // Rows that leave this out expect 2. A device that cannot be opened gives 3 and an image file
    // 4. The missing key file keeps 2 although no usage line follows, so the status and bUsage
    // have to be set separately.
    int nExit = 2;
  };
  // The network addresses are there to be parsed: each row that has one expects a complaint about
  // the command line with status 2, not a failure of the device. Where --sim-instant clashes with
  // --udp, the message speaks of --sim, since the instant option counts as choosing the simulated
  // unit.
  const std::vector<Case> cases = {
      {{"frobnicate"}, "unknown command 'frobnicate'", true},
      {{}, "no command given", true},
      {{"--sim", "erase", "x"}, "slot 'x' is not a number", true},
      {{"--sim", "download", "one", demo.file.Path()}, "slot 'one' is not a number", true},
      {{"--sim", "erase", "7"}, "slot 7 is out of range (0 to 3)", true},
      {{"--sim", "erase"}, "SLOT is required", true},
      {{"--sim", "--frequency", "3", "info"}, "unknown option '--frequency'", true},
      {{"--sim-instant", "--udp", "127.0.0.1:9", "info"},
       "give one device, not --udp and --sim",
       true},
      {{"--sim", "download", "0", "/nonexistent/image.s19"},
       "cannot open image file '/nonexistent/image.s19'",
       false,
       4},
      {{"file-version", "/nonexistent/image.s19"}, "cannot open image file", false, 4},
      {{"--serial", "/nonexistent/ttyUSB9", "slots"}, "/nonexistent/ttyUSB9", false, 3},
      {{"--udp", "localhost", "info"}, "--udp 'localhost' is not HOST:PORT", true},
      {{"--tcp", "127.0.0.1:port", "info"}, "'port' is not a port number", true},
      {{"--sim", "--serial", "/dev/null", "slots"},
       "give one device, not --serial and --sim",
       true},
      {{"--udp", "127.0.0.1:9", "--tcp", "127.0.0.1:9", "info"},
       "give one device, not --udp and --tcp: one of " + kszDevices,
       true},
      {{"--protocol", "serial", "--udp", "127.0.0.1:9", "info"}, "neither packet nor text", true},
      {{"--protocol", "text", "slots"}, "slots talks to a unit: give one of " + kszDevices, true},
      {{"--sim", "--unlock", "slots"}, "--unlock is for the packet protocol only", true},
      {{"--brenvik", "--udp", "127.0.0.1:9", "info"}, "--brenvik needs a serial line", true},
      {{"--sim-instant", "--baud", "14400", "download", "0", demo.file.Path()},
       "--baud 14400 is not a download speed",
       true},
      {{"--sim-instant", "update-bootloader", demo.file.Path()}, "no update access text", true},
      {{"--sim-instant", "--key-file", "/nonexistent/key", "update-bootloader", demo.file.Path()},
       "cannot open key file",
       false},
      // A FIFO is refused before it is opened, so the tool does not wait for a writer.
      {{"--sim-instant", "download", "0", fifo.szPath}, "it is not a regular file", false, 4},
      {{"file-version", fifo.szPath}, "it is not a regular file", false, 4},
      // An empty device is no device: never the simulated unit.
      {{"--serial", "", "download", "0", demo.file.Path()}, "--serial needs a value", true},
      {{"--udp", "", "info"}, "--udp needs a value", true},
      {{"--tcp", "", "slots"}, "--tcp needs a value", true},
      {{"--udp=", "info"}, "--udp needs a value", true},
      // The link options: time-outs out of range, and where each option applies.
      {{"--udp", "127.0.0.1:9", "--timeout-answer-ms", "0", "info"},
       "--timeout-answer-ms must be 1 to 600000 ms",
       true},
      {{"--udp", "127.0.0.1:9", "--protocol", "text", "--timeout-erase-ms", "600001", "info"},
       "--timeout-erase-ms must be 1 to 600000 ms",
       true},
      {{"--udp", "127.0.0.1:9", "--timeout-scale", "200", "info"},
       "--timeout-scale must be 0.1 to 100",
       true},
      {{"--sim", "--timeout-scale", "2", "info"}, "the time-out options need a device", true},
      {{"--sim", "--trace", "-", "info"}, "--trace needs a device", true},
      {{"--udp", "127.0.0.1:9", "--trace", "/nonexistent/dir/trace.txt", "info"},
       "cannot write the trace file '/nonexistent/dir/trace.txt'",
       true},
      {{"--udp", "127.0.0.1:9", "--baud", "auto", "download", "0", demo.file.Path()},
       "--baud auto is for the packet protocol on a serial line",
       true},
      {{"--sim", "--baud", "fast", "info"}, "'fast' is neither a rate nor auto", true},
  };
  for (const Case& c : cases) {
    std::string szArgs;
    // The arguments label the failure, because the expectations below are the same lines for each
    // row.
    for (const auto& a : c.args) szArgs += a + " ";
    SCOPED_TRACE(szArgs);
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.nExit, c.nExit);
    EXPECT_NE(r.szErr.find(c.szMessage), std::string::npos) << r.szErr;
    // Comparing two truth values catches both mistakes: a usage line that is missing and one that
    // should not be there.
    EXPECT_EQ(r.szErr.find(kszUsage) != std::string::npos, c.bUsage) << r.szErr;
    // A refused command leaves stdout empty, so a script that reads results from it gets none.
    EXPECT_EQ(r.szOut, "");
  }
}

// A command that talks to a unit names exactly one: a script that lost its
// device option never reports a download that went nowhere.
TEST(BootloadUsage, EveryCommandThatTalksToAUnitNeedsExactlyOneDevice) {
  const DemoFile demo;
  // The download row carries --quiet, which shows that silencing the status lines does not silence
  // the refusal.
  const std::vector<std::vector<std::string>> commands = {
      {"info"},
      {"slots"},
      {"erase", "0"},
      {"activate", "0"},
      {"--quiet", "download", "0", demo.file.Path()},
      {"verify", "0", demo.file.Path()},
      {"update-bootloader", demo.file.Path()}};
  struct Devices {
    std::vector<std::string> args;
    const char* szNamed;  // the two options the error names; empty: none given
  };
  // The message names the options in an order of its own, not that of the command line: --sim
  // comes first in the last row, yet the text says \"--udp and --sim\".
  const Devices deviceCases[] = {
      {{}, ""},
      {{"--serial", "/dev/null", "--tcp", "127.0.0.1:9"}, "--serial and --tcp"},
      {{"--sim", "--udp", "127.0.0.1:9"}, "--udp and --sim"}};
  for (const std::vector<std::string>& command : commands) {
    for (const Devices& devices : deviceCases) {
      std::vector<std::string> args = devices.args;
      // The device options go in front of the command, so each row reads as a user would type it.
      args.insert(args.end(), command.begin(), command.end());
      std::string szArgs;
      for (const auto& a : args) szArgs += a + " ";
      SCOPED_TRACE(szArgs);
      const ToolResult r = RunTool(args);
      EXPECT_EQ(r.nExit, 2);
      EXPECT_EQ(r.szOut, "");
      // The message names the command word. For the row that starts with --quiet that is the
      // second element, \"download\", and for the others it is the first.
      const std::string szWord = command[0] == "--quiet" ? command[1] : command[0];
      // The expected text runs from the first byte of stderr through the whole error line to the
      // start of the usage line. With no device the error names the command; with two it names the
      // pair that clashes.
      const std::string szExpected =
          (devices.args.empty()
               ? "bootload: error: " + szWord + " talks to a unit: give one of " + kszDevices
               : "bootload: error: give one device, not " + std::string(devices.szNamed) +
                     ": one of " + kszDevices) +
          "\n" + kszUsage;
      // Cutting stderr to the expected length ties the match to its beginning, so nothing may be
      // printed before the error. The rest of the usage text is left open.
      EXPECT_EQ(r.szErr.substr(0, szExpected.size()), szExpected) << r.szErr;
    }
  }
  // The files need none; --sim-instant and --sim-speed name the simulated unit.
  EXPECT_EQ(RunTool({"file-version", demo.file.Path()}).nExit, 0);
  EXPECT_EQ(RunTool({"check", demo.file.Path()}).nExit, 0);
  EXPECT_EQ(RunTool({"--sim-instant", "slots"}).nExit, 0);
  // Both options name the same simulated unit, so together they do not count as two devices.
  EXPECT_EQ(RunTool({"--sim", "--sim-instant", "slots"}).nExit, 0);
}

// Each error line names what it concerns and says why in the words of the
// JSON "reason", and what to do where there is something to do; no line
// carries the name of a class of the library.
TEST(BootloadMessages, EachErrorNamesWhatItConcernsAndItsReason) {
  const DemoFile demo;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> szParts;  // each in the error line, in this order
    int nExit;
  };
  // Parts that end in a line feed fix the error through to the end of its line; the others leave
  // room for words from the system. The two --baud rows differ in their lists: the simulated unit
  // starts at 9600, the packet protocol at 2400. The host under .invalid belongs to a reserved
  // domain that does not resolve, so that row fails without depending on a real machine.
  const std::vector<Case> cases = {
      {{"--serial", "/nonexistent/ttyUSB9", "slots"},
       {"bootload: error: device-error: ", "/nonexistent/ttyUSB9", "bootload ports"},
       3},
      {{"--tcp", "127.0.0.1:1", "info"}, {"bootload: error: device-error: ", "127.0.0.1"}, 3},
      {{"--udp", "nosuch.invalid:9", "info"},
       {"bootload: error: device-error: ", "nosuch.invalid"},
       3},
      {{"--sim-instant", "--baud", "14400", "download", "0", demo.file.Path()},
       {"bootload: error: not-offered: --baud 14400 is not a download speed of the simulated "
        "unit: it takes 9600, 19200, 38400, 57600, 115200\n"},
       2},
      {{"--udp", "127.0.0.1:9", "--baud", "300", "download", "0", demo.file.Path()},
       {"bootload: error: not-offered: --baud 300 is not a download speed of the packet "
        "protocol: it takes 2400, 4800, 9600, 19200, 38400, 57600, 115200\n"},
       2},
      {{"--sim-instant", "erase", "2"},
       {"bootload: error: slot-refused: slot 2 of the simulated unit was not erased (the "
        "simulated unit has slot 0 only)\n"},
       1},
      {{"--sim-instant", "download", "3", demo.file.Path()},
       {"bootload: error: slot-refused: download of '" + demo.file.Path() +
        "' into slot 3 of the simulated unit failed (the simulated unit has slot 0 only)\n"},
       1},
      {{"--sim-instant", "download", "0", demo.file.Path() + ".gone"},
       {"bootload: error: image-invalid: cannot open image file '" + demo.file.Path() + ".gone'"},
       4},
  };
  for (const Case& c : cases) {
    std::string szArgs;
    for (const auto& a : c.args) szArgs += a + " ";
    SCOPED_TRACE(szArgs);
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.nExit, c.nExit) << r.szErr;
    std::size_t nAt = 0;
    for (const std::string& szPart : c.szParts) {
      // Each search starts where the previous part was found, which enforces the order. In the
      // first row \"bootload ports\" has to come after the device path, since it is the advice
      // that follows the problem.
      nAt = r.szErr.find(szPart, nAt);
      // This ends the test instead of going on, because nAt is the starting point of the next
      // search and would have no meaning.
      ASSERT_NE(nAt, std::string::npos) << szPart << " in: " << r.szErr;
    }
    // Each row is searched for all three names, so a serial failure that mentions the UDP class is
    // caught as well.
    for (const char* szClass : {"AsynchronousNetworkClient", "UDPPort", "SerialPort"}) {
      EXPECT_EQ(r.szErr.find(szClass), std::string::npos) << r.szErr;
    }
  }
}

// The project version is a string literal supplied by the build and joined to its neighbours, so a
// new version needs no edit here. Tool and library are expected to carry the same one. The three
// protocol texts are spelled out and must be changed together with the program's.
TEST(BootloadUsage, VersionNamesTheToolTheLibraryAndEachProtocolVariant) {
  ToolResult r = RunTool({"--version"});
  EXPECT_EQ(r.nExit, 0);
  EXPECT_EQ(r.szOut, "bootload " BOOTLOAD_PROJECT_VERSION "\nlibrary " BOOTLOAD_PROJECT_VERSION
                     "\npacket protocol: R5 Bootloader 1.1.2.9\n"
                     "text protocol: ZO Ruvodurira DO d2.0o\n"
                     "simulated unit: Simulation Bootloader SW v1.00a\n");
  // The JSON form has to carry the same five texts as the plain one, plus the ok, reason and
  // status fields that the other successful results have.
  r = RunTool({"--json", "--version"});
  EXPECT_EQ(r.nExit, 0);
  EXPECT_EQ(r.szOut, "{\"ok\":true,\"reason\":\"ok\",\"bootload\":\"" BOOTLOAD_PROJECT_VERSION
                     "\",\"library\":\"" BOOTLOAD_PROJECT_VERSION
                     "\","
                     "\"packet\":\"R5 Bootloader 1.1.2.9\",\"text\":\"ZO Ruvodurira DO d2.0o\","
                     "\"simulation\":\"Simulation Bootloader SW v1.00a\",\"status\":[]}\n");
}

TEST(BootloadUsage, BreakLengthIsTakenFrom0To10000Ms) {
  const DemoFile demo;
  // file-version needs no device, yet the options are checked as for one.
  struct Case {
    const char* szValue;
    int nExit;
  };
  // The values sit on both sides of each limit: -1 and 0, then 10000 and 10001. Of the two large
  // ones, 99999999 still fits in 32 bits and 99999999999 does not, and both must end in the same
  // refusal. The row with -1 also shows that a value starting with a dash is taken as the option's
  // value.
  for (const Case& c : {Case{"-1", 2}, Case{"0", 0}, Case{"10000", 0}, Case{"10001", 2},
                        Case{"99999999", 2}, Case{"99999999999", 2}}) {
    SCOPED_TRACE(c.szValue);
    const ToolResult r = RunTool(
        {"--protocol", "packet", "--break-ms", c.szValue, "file-version", demo.file.Path()});
    EXPECT_EQ(r.nExit, c.nExit) << r.szErr;
    if (c.nExit == 2) {
      // The status alone could come from another usage error, so the message has to name the
      // option.
      EXPECT_NE(r.szErr.find("--break-ms"), std::string::npos) << r.szErr;
    }
  }
}

TEST(BootloadUsage, ResultThatCannotBeWrittenIsAFailure) {
  const DemoFile demo;
  // A plain result, the JSON of a download and the JSON of a usage error: three outputs that have
  // to notice a failed write.
  const std::vector<std::vector<std::string>> runs = {
      {"--sim-instant", "slots"},
      {"--sim-instant", "--json", "download", "0", demo.file.Path()},
      {"--sim-instant", "--json", "erase", "x"}};
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args.back());
    ToolRun run(args);
    // This device opens normally and then fails each write as if the disk were full, so the
    // program gets as far as its result and fails in delivering it.
    run.szOutPath = "/dev/full";
    const ToolResult r = RunTool(run);
    // The exact status is left open. The erase row would end with 2 even if its output could be
    // written, so the message below is what proves the point there.
    EXPECT_NE(r.nExit, 0);
    EXPECT_NE(r.szErr.find("bootload: error: the result could not be written to standard output"),
              std::string::npos)
        << r.szErr;
  }
}

TEST(BootloadUsage, UsageErrorIsOneJsonObjectWithJson) {
  const ToolResult r = RunTool({"--json", "--sim", "erase", "x"});
  EXPECT_EQ(r.nExit, 2);
  // The reason is null here, where a run that failed carries a word such as slot-refused. The text
  // goes into an error field instead, and a script can tell the two apart by that.
  EXPECT_EQ(r.szOut,
            "{\"ok\":false,\"reason\":null,\"error\":\"slot 'x' is not a number\","
            "\"status\":[]}\n");
}

TEST(BootloadUsage, HelpListsTheCommandsAndExitsWith0) {
  const ToolResult r = RunTool({"--help"});
  EXPECT_EQ(r.nExit, 0);
  // Help belongs on stdout, while the usage line of an error goes to stderr. The words are found
  // anywhere in the text, so this proves that they are mentioned, not how they are laid out.
  for (const char* sz : {"info", "slots", "erase", "activate", "download", "verify", "file-version",
                         "update-bootloader", "--sim-instant", "--key-file"}) {
    EXPECT_NE(r.szOut.find(sz), std::string::npos) << sz;
  }
}

TEST(BootloadSim, InfoAndSlotsAsJson) {
  // The whole text is compared, so the order of the fields and the closing line feed are part of
  // what scripts may rely on.
  EXPECT_EQ(RunTool({"--sim", "--json", "info"}).szOut,
            "{\"ok\":true,\"reason\":\"ok\",\"host\":\"Simulation Bootloader SW v1.00a\","
            "\"bootloader\":\"Simulation Bootloader Host v1.00a\",\"status\":[]}\n");
  // No device given: the simulated unit; options may follow the command.
  const ToolResult r = RunTool({"slots", "--sim-instant", "--json"});
  EXPECT_EQ(r.nExit, 0);
  // The crc is written in decimal: 41394 is the 0xA1B2 that the table in the next test shows in
  // hex.
  EXPECT_EQ(r.szOut,
            "{\"ok\":true,\"reason\":\"ok\",\"active\":0,\"slots\":[{\"slot\":0,\"name\":\"Test "
            "Application v1.00a "
            "01/04/2012\",\"length\":1024,\"crc\":41394}],\"status\":[]}\n");
}

TEST(BootloadSim, SlotsAsATable) {
  const ToolResult r = RunTool({"--sim-instant", "slots"});
  EXPECT_EQ(r.nExit, 0);
  // Both lines are compared with their spaces, so a changed column width fails here. The star in
  // the run column marks the slot that the JSON form gives as active.
  EXPECT_EQ(r.szOut,
            "slot  run  length    crc     name\n"
            "0     *    1024      0xA1B2  Test Application v1.00a 01/04/2012\n");
}

TEST(BootloadSim, DownloadReportsEverythingAndShowsTheSlotItLeaves) {
  const DemoFile demo;
  const ToolResult r = RunTool({"--sim-instant", "--json", "download", "0", demo.file.Path()});
  EXPECT_EQ(r.nExit, 0) << r.szErr;
  // The progress values are whole per cents of the 20000 bytes: 8000 gives 40, 16200 gives 81 and
  // the last chunk gives 100. The slot's name and length now come from the file, while its crc is
  // still the 41394 of the fresh entry. The name is the full 52-byte field, so it goes through
  // JsonString to get the same escapes as in the output.
  EXPECT_EQ(r.szOut,
            "{\"ok\":true,\"reason\":\"ok\",\"active\":0,\"slots\":[{\"slot\":0,\"name\":" +
                Bootload::JsonString(demo.Version()) +
                ",\"length\":20000,\"crc\":41394}],"
                "\"status\":[\"Erasing Application {Slot 0}\","
                "\"Flash Sector 0 Downloading\",\"Flash Sector 1 Downloading\"],"
                "\"progress\":[40,81,100]}\n");
  // Status lines one a line on stderr, progress a line per 10 % step when
  // stderr is no terminal.
  EXPECT_EQ(r.szErr,
            "Erasing Application {Slot 0}\n"
            "Flash Sector 0 Downloading\n"
            "Flash Sector 1 Downloading\n"
            "progress 40% (8000 of 20000 bytes)\n"
            "progress 81% (16200 of 20000 bytes)\n"
            "progress 100% (20000 of 20000 bytes)\n");
}

TEST(BootloadSim, DownloadAtAHigherSpeedAnnouncesIt) {
  const DemoFile demo;
  const ToolResult r =
      RunTool({"--sim-instant", "--baud", "115200", "download", "0", demo.file.Path()});
  EXPECT_EQ(r.nExit, 0);
  // Searching for the two lines as one string also fixes their order: the speed changes right
  // after the erase, with nothing printed in between.
  EXPECT_NE(r.szErr.find("Erasing Application {Slot 0}\nChanging Baudrate to 115200\n"),
            std::string::npos)
      << r.szErr;
  EXPECT_NE(r.szOut.find("downloaded '" + demo.file.Path() + "' into slot 0\n"), std::string::npos);
  // The table printed after the download has to show the new entry, with length 20000 in place of
  // the fresh unit's 1024.
  EXPECT_NE(r.szOut.find("0     *    20000     0xA1B2  Tool Test v1.2"), std::string::npos)
      << r.szOut;
}

TEST(BootloadSim, FailuresExitWithTheirReasonsStatus) {
  const DemoFile demo;
  // A header record and an end record with no data record between them: well formed as S-records,
  // but with nothing to send and no version to find.
  const TempFile noData(BootloaderTest::SRecordLine('0', 0, {'h'}) + "\n" +
                        BootloaderTest::SRecordLine('9', 0, {}) + "\n");
  struct Case {
    std::vector<std::string> args;
    std::string szJson;
    int nExit;
  };
  // The status goes with the reason: 4 for image-invalid, 1 for slot-refused and not-offered. An
  // unsupported --baud also has the reason not-offered but ends with 2, because there the command
  // line is at fault. The download rows carry a progress list even when it is empty; erase and
  // activate have none, and file-version adds an empty version.
  const std::vector<Case> cases = {
      {{"download", "1", demo.file.Path()},
       "{\"ok\":false,\"reason\":\"slot-refused\",\"status\":[],\"progress\":[]}",
       1},
      // --force: past the tool's own check, to the library's refusal.
      {{"download", "0", noData.Path(), "--force"},
       "{\"ok\":false,\"reason\":\"image-invalid\",\"status\":[],\"progress\":[]}",
       4},
      {{"erase", "2"}, "{\"ok\":false,\"reason\":\"slot-refused\",\"status\":[]}", 1},
      {{"activate", "0"}, "{\"ok\":false,\"reason\":\"not-offered\",\"status\":[]}", 1},
      {{"file-version", noData.Path()},
       "{\"ok\":false,\"reason\":\"image-invalid\",\"version\":\"\",\"status\":[]}",
       4},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--sim-instant", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The label uses the first two arguments, so a new row needs at least two.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.nExit, c.nExit);
    EXPECT_EQ(r.szOut, c.szJson + "\n");
    EXPECT_NE(r.szErr.find("bootload: error: "), std::string::npos);
    // The command lines are well formed, so the error must come without the usage line.
    EXPECT_EQ(r.szErr.find(kszUsage), std::string::npos);
  }
}

TEST(BootloadSim, EraseReportsAndQuietSilencesIt) {
  ToolResult r = RunTool({"--sim-instant", "erase", "0"});
  EXPECT_EQ(r.nExit, 0);
  // Status lines go to stderr and the result to stdout, so a script can read one without sorting
  // out the other.
  EXPECT_EQ(r.szErr, "Erasing Application {Slot 0}\n");
  EXPECT_EQ(r.szOut, "slot 0 erased\n");
  r = RunTool({"--sim-instant", "--quiet", "--json", "erase", "0"});
  EXPECT_EQ(r.nExit, 0);
  EXPECT_EQ(r.szErr, "");
  // The JSON still carries every status text.
  EXPECT_EQ(r.szOut,
            "{\"ok\":true,\"reason\":\"ok\",\"status\":[\"Erasing Application {Slot 0}\"]}\n");
}

TEST(BootloadSim, FileVersionKeepsEveryByteInJson) {
  const DemoFile demo;
  ToolResult r = RunTool({"--sim", "--json", "file-version", demo.file.Path()});
  EXPECT_EQ(r.nExit, 0);
  EXPECT_EQ(r.szOut, "{\"ok\":true,\"reason\":\"ok\",\"version\":" +
                         Bootload::JsonString(demo.Version()) + ",\"status\":[]}\n");
  // Zero bytes survive as \u0000.
  std::vector<std::uint8_t> image = MakeImage(200, "v9");
  // The text \"v9\" takes bytes 20 and 21. Filling from 22 up to 72 leaves 50 zero bytes, and 2 +
  // 50 is the whole 52-byte field.
  std::fill(image.begin() + 22, image.begin() + 72, 0);
  const TempFile padded(SRecordFile(image));
  r = RunTool({"--sim", "--json", "file-version", padded.Path()});
  std::string szExpected = "v9";
  // The doubled backslash puts six plain characters in the string for each zero byte, so the
  // expected version is 2 + 50 * 6 = 302 characters long.
  for (int i = 0; i < 50; ++i) szExpected += "\\u0000";
  EXPECT_EQ(r.szOut,
            "{\"ok\":true,\"reason\":\"ok\",\"version\":\"" + szExpected + "\",\"status\":[]}\n");
  // On a terminal the padding is not shown.
  r = RunTool({"--sim", "file-version", padded.Path()});
  // The whole output is compared, so a single zero byte left after the text would fail the test.
  EXPECT_EQ(r.szOut, "v9\n");
}

TEST(BootloadSim, VerifyComparesLengthAndName) {
  // The fresh simulated unit holds a 1024-byte "Test Application v1.00a 01/04/2012".
  std::vector<std::uint8_t> image = MakeImage(1024, "Test Application v1.00a 01/04/2012");
  // The version text is 34 characters long and starts at 20, so it ends at 54. The remaining 18
  // bytes up to 72 are zeroed, so that the field holds just the name the unit reports and none of
  // what MakeImage put there.
  std::fill(image.begin() + 20 + 34, image.begin() + 72, 0);
  const TempFile same(SRecordFile(image));
  ToolResult r = RunTool({"--sim-instant", "verify", "0", same.Path()});
  EXPECT_EQ(r.nExit, 0) << r.szErr;
  // The closing caution is part of the expected text: equal lengths and names do not show equal
  // contents, and the user has to be told so even when the exit status is 0.
  EXPECT_EQ(r.szOut,
            "length: file 1024, slot 1024  same\n"
            "name: file 'Test Application v1.00a 01/04/2012', slot 'Test Application v1.00a "
            "01/04/2012'  same\n"
            "slot 0's entry matches '" +
                same.Path() +
                "' (length, name)\n"
                "a length and name match is not proof of equal content: the unit's table keeps "
                "no more of an image\n");

  const DemoFile other;
  r = RunTool({"--sim-instant", "--json", "verify", "0", other.file.Path()});
  // A mismatch ends with 1, as a failed run does, so a script can act on the status without
  // reading the fields.
  EXPECT_EQ(r.nExit, 1);
  // Only the length entry is looked at: 20000 bytes in the file against the 1024 of the fresh
  // slot.
  EXPECT_NE(r.szOut.find("{\"field\":\"length\",\"file\":20000,\"unit\":1024,\"match\":false}"),
            std::string::npos)
      << r.szOut;
}

TEST(BootloadSim, UpdateKeyComesFromFileOrStdinAndIsNeverShown) {
  const DemoFile demo;
  // A text that occurs nowhere else in the run, so finding it in the output can only mean that the
  // key was printed.
  const std::string szKey = "K3yThatMustNotShow0123456789ABCDE";
  const TempFile keyFile(szKey + "\n", "key.txt");
  // The simulated unit offers no bootloader update: the run fails (1), not a usage error.
  const std::vector<ToolRun> runs = {
      ToolRun({"--sim-instant", "--json", "--key-file", keyFile.Path(), "update-bootloader",
               demo.file.Path()}),
      ToolRun({"--sim-instant", "--json", "update-bootloader", demo.file.Path()}, szKey + "\n")};
  for (const ToolRun& run : runs) {
    const ToolResult r = RunTool(run);
    EXPECT_EQ(r.nExit, 1);
    // Comparing all of stdout also proves that the key is not in it; stderr is searched
    // separately.
    EXPECT_EQ(r.szOut, "{\"ok\":false,\"reason\":\"not-offered\",\"status\":[],\"progress\":[]}\n");
    EXPECT_EQ(r.szErr.find(szKey), std::string::npos);
  }
}

TEST(BootloadSim, ProgressIsABarOnATerminal) {
  const DemoFile demo;
  ToolRun run({"--sim-instant", "download", "0", demo.file.Path()});
  // The form of the progress depends on whether stderr is a terminal, so this run needs the
  // pseudo-terminal.
  run.bErrOnTerminal = true;
  const ToolResult r = RunTool(run);
  EXPECT_EQ(r.nExit, 0);
  // Carriage return and the erase-to-end-of-line sequence come before the bar, so each new one
  // replaces the last on the same line. Twelve filled cells are enough for a match, whatever the
  // full width.
  EXPECT_NE(r.szErr.find("\r\033[K[############"), std::string::npos) << r.szErr;
  // The sizes are in units of 1024 bytes: 20000 / 1024 is 19.53, shown as 19.5.
  EXPECT_NE(r.szErr.find("100%  19.5 KiB of 19.5 KiB"), std::string::npos) << r.szErr;
  // The line form used for pipes must not appear beside the bar.
  EXPECT_EQ(r.szErr.find("progress 40%"), std::string::npos);
}

// Ctrl-C and SIGTERM act alike, each with its own exit status.
struct Signal {
  int nSignal;
  int nExit;
  const char* szName;
};
// The statuses are 128 plus the signal number: 2 gives 130 and 15 gives 143. RunTool reports the
// same numbers for a program killed by the signal itself, so the status alone does not show that
// the tool handled it. The tests look at the output or the time as well.
const Signal kSignals[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};

// The first signal, on the simulated unit at twenty times its speed (a chunk
// at 9600 takes 427 ms), sent once the transfer has begun.
TEST(BootloadInterrupt, FirstSignalCancelsTheDownloadAndReportsIt) {
  const DemoFile demo;
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.szName);
    // The callback gets the whole of stderr each time it grows, so the line it waits for is found
    // again on later calls. Without this flag a second signal would follow, and that one ends the
    // program at once instead of cancelling.
    bool bSent = false;
    ToolRun run({"--sim-speed", "20", "--json", "download", "0", demo.file.Path()});
    run.onErr = [&](pid_t pid, const std::string& szErr) {
      // The line feed in the search text makes sure that the line has arrived complete. From then
      // on the signal has to land before the first chunk is done, or the progress list below would
      // not be empty.
      if (!bSent && szErr.find("Flash Sector 0 Downloading\n") != std::string::npos) {
        bSent = true;
        kill(pid, signal.nSignal);
      }
    };
    const ToolResult r = RunTool(run);
    // If the line never came, no signal was sent and the expectations below would test an ordinary
    // download.
    ASSERT_TRUE(bSent);
    EXPECT_EQ(r.nExit, signal.nExit);
    // The tool confirms the first signal at once, and the error that follows names the file, the
    // slot and the unit.
    EXPECT_NE(r.szErr.find("cancelling"), std::string::npos) << r.szErr;
    EXPECT_NE(r.szErr.find("bootload: error: cancelled: download of '" + demo.file.Path() +
                           "' into slot 0 of the simulated unit\n"),
              std::string::npos)
        << r.szErr;
    // The download ended in its first chunk: no progress.
    EXPECT_EQ(r.szOut,
              "{\"ok\":false,\"reason\":\"cancelled\",\"status\":[\"Erasing Application {Slot 0}\","
              "\"Flash Sector 0 Downloading\"],\"progress\":[]}\n");
  }
}

TEST(BootloadInterrupt, SecondSignalExitsAtOnce) {
  const DemoFile demo;
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.szName);
    // Real time: the erase alone takes 5 s, and the cancel acts only after it.
    int nSent = 0;
    ToolRun run({"--sim", "download", "0", demo.file.Path()});
    run.onErr = [&](pid_t pid, const std::string& szErr) {
      if (nSent == 0 && szErr.find("Erasing Application {Slot 0}\n") != std::string::npos) {
        nSent = 1;
        // The second signal waits for the tool's \"cancelling\" line. Two equal signals sent back
        // to back could merge into one while the first is still pending, and the tool would then
        // see a single signal.
        kill(pid, signal.nSignal);
      } else if (nSent == 1 && szErr.find("cancelling") != std::string::npos) {
        nSent = 2;
        kill(pid, signal.nSignal);
      }
    };
    // Taken before the program starts, so the measured time includes starting it and waiting for
    // the erase line.
    const auto start = std::chrono::steady_clock::now();
    const ToolResult r = RunTool(run);
    ASSERT_EQ(nSent, 2);
    EXPECT_EQ(r.nExit, signal.nExit);
    EXPECT_EQ(r.szErr.find("error: cancelled: download"), std::string::npos);  // it did not wait
    // Four seconds is less than the 5 s of the erase, so a tool that waited for the erase to
    // finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

TEST(BootloadInterrupt, SignalOutsideATransferExitsAtOnce) {
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.szName);
    bool bSent = false;
    // An erase is not a transfer with a cancel of its own, so one signal is enough to end it. It
    // runs in real time to leave room for the signal to arrive while the erase is still going on.
    ToolRun run({"--sim", "erase", "0"});
    run.onErr = [&](pid_t pid, const std::string& szErr) {
      if (!bSent && szErr.find("Erasing Application {Slot 0}\n") != std::string::npos) {
        bSent = true;
        kill(pid, signal.nSignal);
      }
    };
    const auto start = std::chrono::steady_clock::now();
    const ToolResult r = RunTool(run);
    ASSERT_TRUE(bSent);
    EXPECT_EQ(r.nExit, signal.nExit);
    // Neither the \"slot 0 erased\" line nor any other result may appear, since the command did
    // not finish.
    EXPECT_EQ(r.szOut, "");
    // The same bound as above: below the 5 s of the erase, so the tool cannot have waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
}

TEST(BootloadInterrupt, SignalWhileReadingTheKeyFileExitsAtOnce) {
  // A key file that is a FIFO: the tool waits there for a writer's key.
  const DemoFile demo;
  // One FIFO serves both signals; each round opens it anew once the previous tool and its writer
  // are done with it.
  const Fifo fifo;
  for (const Signal& signal : kSignals) {
    SCOPED_TRACE(signal.szName);
    std::thread writer;
    bool bSent = false;
    ToolRun run(
        {"--sim-instant", "--key-file", fifo.szPath, "update-bootloader", demo.file.Path()});
    // RunTool does not go on to read the program's output until this callback returns, so the
    // waiting is done on a thread of its own.
    run.onStart = [&](pid_t pid) {
      // The pid is copied because the parameter is gone once the callback returns. The rest is
      // held by reference, which works because the thread is joined before those variables go out
      // of scope.
      writer = std::thread([&, pid] {
        // The write end opens once the tool has opened the FIFO to read it;
        // then it waits for a key that does not come.
        int fd = -1;
        // Up to 500 tries of 10 ms, about 5 s, for the tool to reach the key file.
        for (int i = 0; i < 500 && fd < 0; ++i) {
          // Without O_NONBLOCK this open would block until a reader came. With it, the call fails
          // while there is none, so success tells that the tool has the FIFO open.
          fd = ::open(fifo.szPath.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) return;
        bSent = true;
        kill(pid, signal.nSignal);
        // A pipe reports POLLERR on its write end once the last reader has closed. The descriptor
        // stays open until then, because closing it would give the tool an end of file and so end
        // its wait for the key.
        pollfd closed{fd, POLLERR, 0};
        ::poll(&closed, 1, 10000);  // until the tool has gone
        ::close(fd);
      });
    };
    const ToolResult r = RunTool(run);
    // Joined before bSent is read, so the thread's write to it is complete and visible here.
    writer.join();
    ASSERT_TRUE(bSent);
    EXPECT_EQ(r.nExit, signal.nExit) << r.szErr;
    EXPECT_EQ(r.szOut, "");
  }
}

namespace {

TEST(BootloadCheck, ExitsZeroWhenFitOneWhenNotTwoForUsage) {
  const DemoFile demo;
  // The image leaves out its own end record so that another data record can follow: eight bytes at
  // 0x2000, apart from the first 100. The S8 record then ends the file, as it does for S2 data.
  const TempFile gap(SRecordFile(MakeImage(100, "Gap 1.0"), {.bTermination = false}) +
                     BootloaderTest::SRecordLine('2', 0x2000, std::vector<std::uint8_t>(8, 1)) +
                     "\n" + BootloaderTest::SRecordLine('8', 0, {}) + "\n");
  // An image made without a version text, which check reports as image-invalid.
  const TempFile noVersion(SRecordFile(MakeImage(100)));
  struct Case {
    std::vector<std::string> args;
    int nExit;
    const char* szOut;  // a part of stdout
  };
  // The status follows the protocol that is chosen. The gap file gives 0 without a device,
  // although the text protocol is reported as not fit, and 1 with --sim. An unreadable file gives
  // 1 here, where download gives 4. The last three rows are usage errors: an unknown format, a
  // base that is no number, and a file option on a command that takes no file.
  const std::vector<Case> cases = {
      {{"check", demo.file.Path()}, 0, "packet protocol: fit (chosen)"},
      {{"--json", "check", demo.file.Path()}, 0, "\"ok\":true,\"reason\":\"ok\""},
      // The gap only the text protocol's reader refuses.
      {{"check", gap.Path()}, 0, "text protocol: NOT FIT: line "},
      {{"--sim", "--json", "check", gap.Path()}, 1, "\"protocol\":\"text\""},
      {{"--json", "check", noVersion.Path()}, 1, "\"reason\":\"image-invalid\""},
      {{"--json", "check", demo.file.Path() + ".none"}, 1, "cannot read the file"},
      {{"--format", "tiff", "check", demo.file.Path()}, 2, ""},
      {{"--base", "0xZZ", "check", demo.file.Path()}, 2, ""},
      {{"--format", "hex", "slots"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::string szTrace;
    for (const std::string& a : c.args) szTrace += a + " ";
    SCOPED_TRACE(szTrace);
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.nExit, c.nExit) << r.szErr;
    // An empty szOut is found in any output, so the usage rows check just the status.
    EXPECT_NE(r.szOut.find(c.szOut), std::string::npos) << r.szOut;
  }
}

TEST(BootloadCheck, PreFlightRefusesBeforeTheUnitAndForceGoesToTheLibrary) {
  // Cut short: the library's loaders would take it.
  const TempFile noVersion(SRecordFile(MakeImage(100), {.bTermination = false}));
  const ToolResult refused =
      RunTool({"--sim-instant", "--json", "download", "0", noVersion.Path()});
  EXPECT_EQ(refused.nExit, 4);  // as the library's image-invalid
  EXPECT_NE(refused.szOut.find("not fit to send: after line 5: neither an end record"),
            std::string::npos)
      << refused.szOut;
  // Nothing reached the simulated unit: no status of a transfer.
  EXPECT_EQ(refused.szErr.find("Erasing"), std::string::npos) << refused.szErr;
  // The option stands between the command and its slot here and after the file in the earlier
  // --force case, so its place must not matter.
  const ToolResult forced =
      RunTool({"--sim-instant", "--json", "download", "--force", "0", noVersion.Path()});
  // The erase line shows that the image went past the tool's own check and on to the unit. How the
  // forced download ends is left open.
  EXPECT_NE(forced.szErr.find("Erasing"), std::string::npos) << forced.szErr;
}

}  // namespace
