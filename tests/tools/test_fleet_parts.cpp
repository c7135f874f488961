// The fleet's pieces without units: the manifest (defaults, overrides, every
// refusal with its place), the shard split, the serial lines of a sysfs
// fixture, the results file and the live table.
#include "CsvReader.h"
#include "Ports.h"
#include "fleet/FleetReport.h"
#include "fleet/Manifest.h"
#include "support/SRecordBuilder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Bootload;
namespace fs = std::filesystem;

namespace {

// The first unit takes every default. The second replaces slot, wake and image, and the third
// protocol, operation and retries, so each default is seen both inherited and overridden or is
// checked on the first unit.
const char* const kszManifest = R"(
[defaults]
protocol = "packet"
operation = "download"
slot = 0
image = "fw.s28"
baud = 115200
wake = "unlock"
retries = 2

[[unit]]
id = "station1-a"
device = "/dev/serial/by-id/usb-FTDI_FT232R_A12345-if00-port0"

[[unit]]
id = "station1-b"
device = "udp:127.0.0.1:40001"
slot = 1
wake = "none"
image = "/srv/other.hex"
image_format = "hex"

[[unit]]
id = "station1-c"
device = "tcp:[::1]:40002"
protocol = "text"
operation = "verify"
retries = 0
)";

TEST(FleetManifest, DefaultsApplyToEveryUnitAndEachUnitOverridesThem) {
  // The text is parsed directly. "/line" is the folder that relative image paths start from, and
  // "line.toml" is the name used in error texts.
  const auto units = ParseManifest(kszManifest, "/line", "line.toml");
  ASSERT_EQ(units.size(), 3U);
  const ManifestUnit& a = units[0];
  EXPECT_EQ(a.szId, "station1-a");
  // The kind comes from how the device is written: a plain path is a serial line, while "udp:" and
  // "tcp:" select the network kinds.
  EXPECT_EQ(a.device.eKind, Kestrix::Communication::DeviceKind::Serial);
  EXPECT_EQ(a.eVariant, Variant::Packet);
  EXPECT_EQ(a.eOperation, FleetOperation::Download);
  EXPECT_EQ(a.nSlot, 0);
  // "fw.s28" is relative and is joined to the manifest's folder. The second unit's
  // "/srv/other.hex" is absolute and stays as written.
  EXPECT_EQ(a.image, fs::path("/line/fw.s28"));
  EXPECT_EQ(a.nBaud, 115200);
  // "unlock" asks for the break as well as the unlock, so both flags must be set; "none" on the
  // second unit clears the inherited break.
  EXPECT_TRUE(a.wake.bBreak);
  EXPECT_TRUE(a.wake.bUnlock);
  EXPECT_EQ(a.nRetries, 2);
  const ManifestUnit& b = units[1];
  EXPECT_EQ(b.device.eKind, Kestrix::Communication::DeviceKind::Udp);
  // The outer parentheses are needed: without them the macro would split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(b.device.remote, (Kestrix::Communication::HostPort{"127.0.0.1", 40001}));
  EXPECT_EQ(b.nSlot, 1);
  EXPECT_FALSE(b.wake.bBreak);
  EXPECT_EQ(b.image, fs::path("/srv/other.hex"));
  EXPECT_EQ(b.imageOptions.eFormat, Bootloader::ImageFormat::IntelHex);
  const ManifestUnit& c = units[2];
  EXPECT_EQ(c.device.eKind, Kestrix::Communication::DeviceKind::Tcp);
  EXPECT_EQ(c.eVariant, Variant::Text);
  EXPECT_EQ(c.eOperation, FleetOperation::Verify);
  // An explicit 0 must win over the default of 2 and not be taken for a missing value.
  EXPECT_EQ(c.nRetries, 0);
  EXPECT_EQ(c.image, fs::path("/line/fw.s28"));
}

// Reads the sample file from the examples folder, so a change to its number of units, or to its
// fourth unit's protocol or image, must be followed here.
TEST(FleetManifest, TheSampleManifestReads) {
  const auto units = ReadManifest(std::string(BOOTLOAD_EXAMPLES_DIR) + "/fleet.toml");
  ASSERT_EQ(units.size(), 4U);
  EXPECT_EQ(units[3].eVariant, Variant::Text);
  EXPECT_EQ(units[3].image, fs::path(BOOTLOAD_EXAMPLES_DIR) / "fw-text.s19");
  // A folder in place of a file must give a `ManifestError` too, not an empty manifest.
  EXPECT_THROW((void)ReadManifest(std::string(BOOTLOAD_EXAMPLES_DIR)), ManifestError);
}

TEST(FleetManifest, EveryFaultIsRefusedWithItsPlace) {
  struct Case {
    std::string szText;
    std::string szError;  // a part of the error text
  };
  const std::string szUnit = "[[unit]]\nid = \"a\"\ndevice = \"udp:127.0.0.1:1\"\nimage = \"f\"\n";
  // The unknown key is reported at column 10, where the value of `colour = "red"` begins. In the
  // last row the place is 5:1, the header of the second unit. The row with an empty error text
  // must parse: an info operation needs no image.
  const std::vector<Case> cases = {
      {"[[unit]\n", "line.toml:1:"},
      {"", "no [[unit]]"},
      {"[defaults]\nimage = \"f\"\n", "no [[unit]]"},
      {szUnit + "colour = \"red\"\n", "line.toml:5:10: unknown key 'colour'"},
      {"[defaults]\nid = \"x\"\n" + szUnit, "in [defaults]"},
      {"[station]\n" + szUnit, "unknown key 'station'"},
      {szUnit + "slot = 4\n", "slot must be a whole number from 0 to 3"},
      {szUnit + "slot = \"1\"\n", "slot must be a whole number"},
      {szUnit + "protocol = \"serial\"\n", "protocol must be"},
      {szUnit + "operation = \"flash\"\n", "operation must be"},
      {szUnit + "wake = \"shout\"\n", "wake must be"},
      {szUnit + "break_ms = 10001\n", "break_ms must be"},
      {szUnit + "retries = -1\n", "retries must be"},
      {szUnit + "image_format = \"zip\"\n", "image_format must be"},
      {szUnit + "brenvik = true\n", "brenvik needs a serial line"},
      {"[[unit]]\nid = \"a\"\ndevice = \"udp:nohost\"\nimage = \"f\"\n", "is not HOST:PORT"},
      {"[[unit]]\nid = \"a b\"\ndevice = \"x\"\nimage = \"f\"\n", "printable ASCII"},
      {"[[unit]]\ndevice = \"x\"\nimage = \"f\"\n", "without an id"},
      {"[[unit]]\nid = \"a\"\nimage = \"f\"\n", "has no device"},
      {"[[unit]]\nid = \"a\"\ndevice = \"x\"\n", "download needs an image"},
      {"[[unit]]\nid = \"a\"\ndevice = \"x\"\noperation = \"info\"\n", ""},
      {"[[unit]]\nid = \"a\"\ndevice = \"x\"\noperation = \"update-bootloader\"\nimage = \"f\"\n",
       "needs a key_file"},
      {szUnit + szUnit, "line.toml:5:1: unit id 'a' is given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szText);
    if (c.szError.empty()) {
      EXPECT_NO_THROW((void)ParseManifest(c.szText, "/", "line.toml"));
      continue;
    }
    try {
      (void)ParseManifest(c.szText, "/", "line.toml");
      // Reached only if the faulty text was accepted. The failure is recorded without leaving the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "taken";
    } catch (const ManifestError& e) {
      // Looks for a part of the message, so its other wording may change without breaking the
      // case.
      EXPECT_NE(std::string(e.what()).find(c.szError), std::string::npos) << e.what();
    }
  }
}

// Splits ten units into three shards and gathers them again, to show that stations which share a
// manifest and differ only in the shard number leave no unit out and do none twice.
TEST(FleetShard, TheShardsHoldEachUnitOnceAndTheSameOnEveryStation) {
  std::string szText;
  for (int i = 0; i < 10; ++i) {
    szText +=
        "[[unit]]\nid = \"u" + std::to_string(i) + "\"\ndevice = \"x\"\noperation = \"info\"\n";
  }
  const auto units = ParseManifest(szText, "/", "m.toml");
  // A multiset keeps duplicates. Its size of 10 together with 10 distinct ids proves that each
  // unit was dealt out exactly once.
  std::multiset<std::string> seen;
  for (int k = 1; k <= 3; ++k) {
    const auto shard = TakeShard(units, ParseShard(std::to_string(k) + "/3"));
    // Ten units over three shards give 4, 3 and 3: the one left over goes to the first shard.
    EXPECT_EQ(shard.size(), k == 1 ? 4U : 3U);
    // Shard 2 starts with u1, not with u4, so the units are not cut into consecutive blocks.
    EXPECT_EQ(shard.front().szId, "u" + std::to_string(k - 1));
    for (const ManifestUnit& u : shard) seen.insert(u.szId);
  }
  EXPECT_EQ(seen.size(), 10U);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 10U);
  // The shard number counts from 1 up to the total, so 0/3 and 4/3 are refused, as are a total of
  // zero, a missing part and anything after the number.
  for (const char* sz : {"0/3", "4/3", "1/0", "1", "a/b", "1/3x", ""}) {
    EXPECT_THROW((void)ParseShard(sz), UsageError) << sz;
  }
}

// A sysfs and /dev tree as the kernel lays it out, links relative as there.
class SysfsFixture : public ::testing::Test {
 protected:
  // Lays out four tty entries: a USB adapter with full details, one with ids only, a legacy port
  // on the serial8250 driver, and a console without a device. The listing tests expect the first
  // two alone.
  void SetUp() override {
    // A folder of its own: parallel test processes started in the same
    // millisecond (one random seed) and at one address (no ASLR under a
    // sanitizer) must not share it.
    m_tree.emplace("", "tree");
    m_root = m_tree->Folder();
    // The id files lie in the USB device's folder, while the tty's `device` link leads to the
    // interface folder 1-2:1.0 inside it. A reader has to go up from there to find them.
    const fs::path usb = m_root / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    Write(usb / "idVendor", "0403\n");
    Write(usb / "idProduct", "6001\n");
    Write(usb / "serial", "A12345\n");
    Write(usb / "manufacturer", "FTDI\n");
    Write(usb / "product", "FT232R USB UART\n");
    fs::create_directories(usb / "1-2:1.0/ttyUSB0");
    // Has no serial, manufacturer or product file, so the tests can see how missing attributes are
    // reported.
    const fs::path acm = m_root / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-3";
    Write(acm / "idVendor", "2341\n");
    Write(acm / "idProduct", "0043\n");
    fs::create_directories(acm / "1-3:1.0/tty/ttyACM0");
    fs::create_directories(m_root / "sys/devices/platform/serial8250/tty/ttyS0");
    fs::create_directories(m_root / "sys/bus/platform/drivers/serial8250");
    fs::create_directories(m_root / "sys/class/tty/console");  // no device: virtual
    fs::create_directories(m_root / "sys/class/tty/ttyUSB0");
    // The target is resolved from the folder that holds the link: three steps up from
    // sys/class/tty/ttyUSB0 is sys, and from there it goes down into devices.
    Link(m_root / "sys/class/tty/ttyUSB0/device",
         "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
    fs::create_directories(m_root / "sys/class/tty/ttyACM0");
    Link(m_root / "sys/class/tty/ttyACM0/device",
         "../../../devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0");
    fs::create_directories(m_root / "sys/class/tty/ttyS0");
    Link(m_root / "sys/class/tty/ttyS0/device", "../../../devices/platform/serial8250");
    Link(m_root / "sys/devices/platform/serial8250/driver",
         "../../../bus/platform/drivers/serial8250");
    fs::create_directories(m_root / "dev/serial/by-id");
    // Two steps up from dev/serial/by-id is dev. No ttyUSB0 node is created there, so the line has
    // to be matched by where the link points.
    Link(m_root / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0", "../../ttyUSB0");
    Link(m_root / "dev/serial/by-id/usb-Arduino_Uno-if00", "../../ttyACM0");
  }
  void TearDown() override { m_tree.reset(); }

  // Creates missing parent folders first. The temporary stream closes at the end of its statement,
  // so the text is in the file when the function returns.
  static void Write(const fs::path& path, const std::string& szText) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << szText;
  }
  static void Link(const fs::path& link, const std::string& szTarget) {
    fs::create_directories(link.parent_path());
    // `create_symlink` fails if the name exists, so an old link is removed first; removing one
    // that is not there is no error.
    fs::remove(link);
    fs::create_symlink(szTarget, link);
  }

  // Optional so that the folder is made in `SetUp` and given up in `TearDown`. `m_root` is a path
  // inside it and is of use only between the two.
  std::optional<BootloaderTest::TempFile> m_tree;
  fs::path m_root;
};

TEST_F(SysfsFixture, ListsUsbLinesWithTheirStableNamesAndLeavesOutLegacyPorts) {
  const auto lines = ListSerialLines(m_root);
  ASSERT_EQ(lines.size(), 2U);
  // ttyACM0 comes first although ttyUSB0 was created before it, and both names are given without
  // the fixture's root in front.
  EXPECT_EQ(lines[0].szDevice, "/dev/ttyACM0");
  EXPECT_EQ(lines[0].szById, "/dev/serial/by-id/usb-Arduino_Uno-if00");
  EXPECT_EQ(lines[0].szVendorId, "2341");
  // A missing attribute gives an empty text and does not drop the line from the list.
  EXPECT_EQ(lines[0].szSerial, "");
  EXPECT_EQ(lines[1].szDevice, "/dev/ttyUSB0");
  EXPECT_EQ(lines[1].szById, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0");
  EXPECT_EQ(lines[1].szVendorId, "0403");
  EXPECT_EQ(lines[1].szProductId, "6001");
  EXPECT_EQ(lines[1].szSerial, "A12345");
  EXPECT_EQ(lines[1].szManufacturer, "FTDI");
  EXPECT_EQ(lines[1].szProduct, "FT232R USB UART");
}

TEST_F(SysfsFixture, AUnitIsIdentifiedByItsAdapterWhicheverNameItIsGivenBy) {
  const std::string szIdentity = "usb 0403:6001 serial A12345 (/dev/ttyUSB0)";
  EXPECT_EQ(SerialIdentity(m_root, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0"),
            szIdentity);
  EXPECT_EQ(SerialIdentity(m_root, "/dev/ttyUSB0"), szIdentity);
  // A device that sysfs does not know, such as a pty, is identified by the name it was given.
  EXPECT_EQ(SerialIdentity(m_root, "/dev/pts/7"), "/dev/pts/7");
  // A root without any sysfs tree yields an empty list, not an exception.
  EXPECT_TRUE(ListSerialLines(m_root / "nothing").empty());
}

TEST_F(SysfsFixture, PortsCommandPrintsEachLineOrOneJsonObject) {
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  const BootloadIo io = StreamIo(out, err, in);
  EXPECT_EQ(RunPorts({"--json", "--sys-root", m_root.string()}, io), kExitOk);
  EXPECT_NE(out.str().find("{\"device\":\"/dev/ttyUSB0\",\"by_id\":\"/dev/serial/by-id/"
                           "usb-FTDI_FT232R_USB_UART_A12345-if00-port0\",\"vendor_id\":\"0403\","
                           "\"product_id\":\"6001\",\"serial\":\"A12345\""),
            std::string::npos)
      << out.str();
  // Empties the stream, so that the next search sees the plain listing and not the JSON printed
  // before.
  out.str("");
  EXPECT_EQ(RunPorts({"--sys-root", m_root.string()}, io), kExitOk);
  EXPECT_NE(out.str().find("/dev/serial/by-id/usb-Arduino_Uno-if00  (/dev/ttyACM0)  usb 2341:0043"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(RunPorts({"--bogus"}, io), kExitUsage);
}

// Builds a result with fixed values for the exact texts below. Operation and retries keep their
// defaults, which the reports show as "download" and 0.
UnitResult Result(const std::string& szId, Bootloader::Outcome eOutcome,
                  const std::string& szDetail) {
  UnitResult r;
  r.szId = szId;
  r.szDevice = "udp:127.0.0.1:4000";
  r.szIdentity = r.szDevice;
  r.szImageName = "fw.s28";
  r.szImageSha256 = std::string(64, 'a');
  r.nSlot = 1;
  r.szBootloaderVersion = "Bootloader firmware version 1-0-0-0";
  r.eOutcome = eOutcome;
  r.szDetail = szDetail;
  // In milliseconds since the epoch this is 2026-01-01T00:00:00.123Z. The odd 123 shows that the
  // milliseconds reach the report, as 5930 ms does by coming out as 5.930 seconds.
  r.start = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
  r.duration = std::chrono::milliseconds(5930);
  return r;
}

TEST(FleetResults, JsonLinesOrCsvByTheFileName) {
  const std::vector<UnitResult> results = {
      Result("a", Bootloader::Outcome::Ok, ""),
      Result("b", Bootloader::Outcome::UnitRejected, "download failed: \"Retrying\", again")};
  const fs::path dir =
      fs::temp_directory_path() / ("bootload-results-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string szError;
  // The upper-case name must select CSV as well: the extension is compared without regard to case.
  for (const char* szName : {"r.jsonl", "r.CSV"}) {
    // Declared inside the loop so that each file is closed before its text is read back below.
    ResultsFile file;
    ASSERT_TRUE(file.Open((dir / szName).string(), szError)) << szError;
    // `Begin` comes before the first `Append`: in the CSV file it accounts for the header row,
    // while the JSON Lines file starts directly with the first unit.
    ASSERT_TRUE(file.Begin(szError)) << szError;
    for (const UnitResult& r : results) ASSERT_TRUE(file.Append(r, szError)) << szError;
  }
  const auto slurp = [](const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  EXPECT_EQ(
      slurp(dir / "r.jsonl"),
      "{\"unit\":\"a\",\"device\":\"udp:127.0.0.1:4000\",\"identity\":\"udp:127.0.0.1:4000\","
      "\"operation\":\"download\",\"image\":\"fw.s28\",\"image_sha256\":\"" +
          std::string(64, 'a') +
          "\",\"slot\":1,\"bootloader_version\":\"Bootloader firmware version 1-0-0-0\","
          "\"result\":\"ok\",\"reason\":\"ok\",\"detail\":\"\",\"retries\":0,"
          "\"start\":\"2026-01-01T00:00:00.123Z\",\"duration_s\":5.930}\n"
          "{\"unit\":\"b\",\"device\":\"udp:127.0.0.1:4000\",\"identity\":\"udp:127.0.0.1:4000\","
          "\"operation\":\"download\",\"image\":\"fw.s28\",\"image_sha256\":\"" +
          std::string(64, 'a') +
          "\",\"slot\":1,\"bootloader_version\":\"Bootloader firmware version 1-0-0-0\","
          "\"result\":\"failed\",\"reason\":\"unit-rejected\",\"detail\":\"download failed: "
          "\\\"Retrying\\\", again\",\"retries\":0,\"start\":\"2026-01-01T00:00:00.123Z\","
          "\"duration_s\":5.930}\n");
  const std::string szCsv = slurp(dir / "r.CSV");
  // CSV records end in CRLF, so the header is everything before the first one.
  EXPECT_EQ(szCsv.substr(0, szCsv.find("\r\n")),
            "unit,device,identity,operation,image,image_sha256,slot,bootloader_version,result,"
            "reason,detail,retries,start,duration_s");
  // The detail holds quotes and a comma, so the whole field is quoted and each quote inside it is
  // doubled.
  EXPECT_NE(szCsv.find(",failed,unit-rejected,\"download failed: \"\"Retrying\"\", again\",0,"),
            std::string::npos)
      << szCsv;
  // `Open` does not create missing folders. It returns false and leaves the system's reason in
  // `szError`.
  EXPECT_FALSE(ResultsFile().Open((dir / "no/such/r.csv").string(), szError));
  EXPECT_EQ(szError, "cannot create results file '" + (dir / "no/such/r.csv").string() +
                         "': No such file or directory");
  fs::remove_all(dir);
}

// Each unit is counted once: ok, failed or cancelled.
TEST(FleetResults, TheSummaryCountsEachUnitOnce) {
  std::vector<UnitResult> results = {
      Result("a", Bootloader::Outcome::Ok, ""),
      Result("b", Bootloader::Outcome::UnitRejected, "download failed: \"Retrying\", again"),
      Result("c", Bootloader::Outcome::Cancelled, "cancelled before it started")};
  // A single retry checks the singular wording, "after 1 retry". The summary gives a line of its
  // own to the failed and the cancelled unit, and none to the one that is ok.
  results[1].nRetries = 1;
  std::ostringstream summary;
  PrintSummary(summary, results);
  EXPECT_EQ(summary.str(),
            "fleet: 3 units, 1 ok, 1 failed, 1 cancelled\n"
            "  b: failed, unit-rejected (download failed: \"Retrying\", again) after 1 retry\n"
            "  c: cancelled, cancelled (cancelled before it started)\n");
  // The report is built with one unit but summarises three results, so the expected count of 3
  // shows that the totals come from the results.
  const std::vector<ManifestUnit> units =
      ParseManifest("[[unit]]\nid = \"a\"\ndevice = \"x\"\noperation = \"info\"\n", "/", "m.toml");
  std::ostringstream json;
  JsonLinesReport(json, units).Summary(results);
  EXPECT_EQ(json.str(),
            "{\"event\":\"summary\",\"units\":3,\"ok\":1,\"failed\":1,\"cancelled\":1}\n");
}

// Status texts come from many threads, some with line ends of their own; every
// frame the table draws has its fixed number of lines, each cut to the width.
TEST(FleetLiveTable, FramesKeepTheirShapeWhateverTheUnitsPrint) {
  std::string szText;
  for (int i = 0; i < 6; ++i) {
    szText += "[[unit]]\nid = \"unit-" + std::to_string(i) +
              "\"\ndevice = \"udp:127.0.0.1:" + std::to_string(4000 + i) +
              "\"\noperation = \"info\"\n";
  }
  const auto units = ParseManifest(szText, "/", "m.toml");
  std::ostringstream out;
  {
    // Room for 4 units of the 6: the counts line says so.
    LiveTable table(out, units, 7, 60);
    // One thread for each unit, all calling the same table at once. Being declared after the
    // table, the threads are joined before it is destroyed, even if the block is left early.
    std::vector<std::jthread> threads;
    for (std::size_t u = 0; u < units.size(); ++u) {
      // `u` is captured by value because the loop changes it while the threads run; the table is
      // shared by reference.
      threads.emplace_back([&table, u] {
        table.UnitStarted(u, 1);
        for (int n = 0; n <= 100; n += 5) {
          // Each status tries to break the frame in several ways: a line feed, a carriage return,
          // a clear-screen sequence, and 80 characters on a table 60 wide.
          table.UnitStatus(u, "line one\nline two\r\x1b[2J " + std::string(80, 'x'));
          table.UnitProgress(u, n);
          // Spreads the 21 steps of each unit over at least 63 ms, so that the calls of the six
          // threads mix.
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        UnitResult r;
        r.eOutcome = u == 2 ? Bootloader::Outcome::NoAnswer : Bootloader::Outcome::Ok;
        table.UnitEnded(u, r);
      });
    }
    // Destroying a `jthread` joins it, so every unit has ended before `Finish` and the last frame
    // can show the final counts.
    threads.clear();
    table.Finish();
  }
  const std::string szAll = out.str();
  // Frames after the first begin by going back up over the last one.
  std::vector<std::string> frames;
  std::size_t nAt = 0;
  while (nAt < szAll.size()) {
    // The marker moves the cursor up six lines and begins every frame but the first. Searching
    // from `nAt + 1` skips the marker that the current frame itself starts with; otherwise the
    // loop would not advance.
    const std::size_t nNext = szAll.find("\033[6A", nAt + 1);
    frames.push_back(
        szAll.substr(nAt, nNext == std::string::npos ? std::string::npos : nNext - nAt));
    if (nNext == std::string::npos) break;
    nAt = nNext;
  }
  ASSERT_GE(frames.size(), 1U);
  for (const std::string& szFrame : frames) {
    // Six line ends match the six lines that the next frame goes back up. A line feed let through
    // from a status would make it seven and shift the table on the screen.
    EXPECT_EQ(std::count(szFrame.begin(), szFrame.end(), '\n'), 6) << szFrame;
    std::istringstream lines(szFrame);
    for (std::string szLine; std::getline(lines, szLine);) {
      // Each line first returns to column 0 and erases what the previous frame left there. That
      // sequence is four characters long, so the visible text starts at `nStart + 4`.
      const auto nStart = szLine.find("\r\033[K");
      ASSERT_NE(nStart, std::string::npos) << szLine;
      const std::string szShown = szLine.substr(nStart + 4);
      // At most 59 characters: the 80 in the status must have been cut to stay below the width of
      // 60.
      EXPECT_LT(szShown.size(), 60U) << szShown;
      EXPECT_EQ(szShown.find('\033'), std::string::npos) << szShown;
      EXPECT_EQ(szShown.find('\r'), std::string::npos) << szShown;
    }
  }
  const std::string& szLast = frames.back();
  // Five ok and one failed account for all six units, including those there is no room to show.
  EXPECT_NE(szLast.find("5 ok, 1 failed, 0 running, 0 waiting (not every unit shown)"),
            std::string::npos)
      << szLast;
  // Unit 2 is the one that ended with `NoAnswer`; a failed unit must be among those still shown at
  // the end.
  EXPECT_NE(szLast.find("unit-2"), std::string::npos) << szLast;
}

}  // namespace

namespace {

// One unit, one device: two units that name the same device, however each
// writes it, are refused with both ids; different devices pass.
TEST(FleetManifest, TwoUnitsOnOneDeviceAreRefusedNamingBoth) {
  const fs::path dir =
      fs::temp_directory_path() / ("bootload-devices-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ttyUSB0").put('x');
  // A link left by an earlier run would make `create_symlink` fail.
  fs::remove(dir / "by-id");
  fs::create_symlink(dir / "ttyUSB0", dir / "by-id");
  struct Case {
    const char* szFirst;
    std::string szSecond;
    bool bSame;
  };
  // Addresses are compared by what they mean, so localhost and the long form of ::1 match, while
  // another protocol or port makes another device. A host that cannot be resolved is compared by
  // name without regard to case. Serial paths are compared after ".." is worked out.
  const std::vector<Case> cases = {
      {"udp:127.0.0.1:4000", "udp:127.0.0.1:4000", true},
      {"udp:127.0.0.1:4000", "udp:localhost:4000", true},
      {"tcp:[::1]:4000", "tcp:[0:0:0:0:0:0:0:1]:4000", true},
      {"tcp:127.0.0.1:4000", "tcp:127.0.0.2:4000", false},
      {"udp:127.0.0.1:4000", "tcp:127.0.0.1:4000", false},
      {"udp:127.0.0.1:4000", "udp:127.0.0.1:4001", false},
      {"udp:unit7.invalid:4000", "udp:UNIT7.invalid:4000", true},
      {"/dev/ttyUSB0", "serial:/dev/ttyUSB0", true},
      {"/dev/ttyUSB0", "/dev/../dev/ttyUSB0", true},
      {"/dev/ttyUSB0", "/dev/ttyUSB1", false},
      {"x", (dir / "by-id").string(), false},
  };
  std::vector<Case> all = cases;
  // The empty first name stands for the real file in `dir`. Its path is known only at run time,
  // and `szFirst` is a plain pointer that would not keep such a string alive.
  all.push_back({"", (dir / "by-id").string(), true});  // a link and the line it leads to
  for (Case c : all) {
    const std::string szFirst = *c.szFirst != 0 ? c.szFirst : (dir / "ttyUSB0").string();
    SCOPED_TRACE(szFirst + " / " + c.szSecond);
    // The manifest itself parses even when both units name one device; the refusal comes from the
    // separate `CheckDistinctDevices` step. The info operation spares the units an image.
    const auto units = ParseManifest("[[unit]]\nid = \"a\"\ndevice = \"" + szFirst +
                                         "\"\noperation = \"info\"\n[[unit]]\nid = \"b\"\n"
                                         "device = \"" +
                                         c.szSecond + "\"\noperation = \"info\"\n",
                                     "/", "line.toml");
    if (!c.bSame) {
      EXPECT_NO_THROW(CheckDistinctDevices(units, "line.toml"));
      continue;
    }
    try {
      CheckDistinctDevices(units, "line.toml");
      ADD_FAILURE() << "taken";
    } catch (const ManifestError& e) {
      // Both devices are quoted as the manifest writes them, not in the resolved form used to
      // compare them.
      EXPECT_EQ(std::string(e.what()), "line.toml: units 'a' (" + szFirst + ") and 'b' (" +
                                           c.szSecond +
                                           ") name the same device: one unit, one device");
    }
  }
  fs::remove_all(dir);
}

// A field with a line end, a quote or a comma stays one field of one record,
// however a spreadsheet splits the file.
TEST(FleetResults, CsvFieldsWithLineEndsQuotesAndCommasReadBackWhole) {
  const fs::path dir = fs::temp_directory_path() / ("bootload-csv-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  UnitResult r = Result("odd", Bootloader::Outcome::Ok, "");
  // Covers CRLF, a lone LF, a lone CR, a comma and quotes, and lastly a field made of nothing but
  // such characters.
  const std::vector<std::string> texts = {"fw\r\n2.s19", "line\nfeed", "car\rriage",
                                          "a,b",         "say \"hi\"", "\"\r\n\","};
  std::string szError;
  ResultsFile file;
  ASSERT_TRUE(file.Open((dir / "r.csv").string(), szError)) << szError;
  ASSERT_TRUE(file.Begin(szError)) << szError;
  for (const std::string& sz : texts) {
    // The prefix makes device and identity differ, so a value that lands in the wrong column is
    // noticed.
    r.szDevice = "udp:" + sz;
    r.szIdentity = sz;
    r.szImageName = sz;
    ASSERT_TRUE(file.Append(r, szError)) << szError;
  }
  // Opened in binary so that the CR and LF characters reach the reader exactly as they were
  // written.
  std::ifstream in(dir / "r.csv", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const auto rows = BootloadTest::ReadCsv(text.str());
  // One record for each text plus the header. A line end that split a field would give more rows.
  ASSERT_EQ(rows.size(), texts.size() + 1) << text.str();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // A comma or quote that leaked out of its field would change the number of columns. The check
    // stops the test before the fixed indexes below could run past a short row.
    ASSERT_EQ(rows[i + 1].size(), rows[0].size());
    EXPECT_EQ(rows[i + 1][1], "udp:" + texts[i]);
    EXPECT_EQ(rows[i + 1][2], texts[i]);
    EXPECT_EQ(rows[i + 1][4], texts[i]);
    // The result column lies behind the odd fields, so a correct "ok" here shows that nothing
    // before it has shifted.
    EXPECT_EQ(rows[i + 1][8], "ok");
  }
  fs::remove_all(dir);
}

}  // namespace
