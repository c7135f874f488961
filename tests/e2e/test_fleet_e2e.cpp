// A production line in one fleet run: 16 emulated units over ptys, UDP and TCP,
// served by bootload-unit programs that each serve several units, two of them
// faulty (one refuses the data, one drops its link halfway through the
// download). The fleet must end 14 ok and 2 failed with their reasons, write a
// results file that matches what each unit holds, and exit 1. Real time, a
// few seconds: the units run at once.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "ToolProcesses.h"
#include "support/SRecordBuilder.h"
#include "tools/CsvReader.h"

#include <bootloader/core/Sha256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using BootloaderTest::Tool;
using BootloaderTest::UnitProcess;

constexpr std::size_t kImageBytes = 3000;

// The links that a unit program names on its lines ("udp: 127.0.0.1:40001"),
// as manifest devices.
std::vector<std::string> Devices(UnitProcess& units, int nCount) {
  std::vector<std::string> devices;
  std::string szLine = units.FirstLine();
  for (int i = 0; i < nCount; ++i) {
    if (i > 0) szLine = units.NextLine();
    const auto nColon = szLine.find(": ");
    if (nColon == std::string::npos) return devices;
    const std::string szKind = szLine.substr(0, nColon);
    const std::string szWhere = szLine.substr(nColon + 2);
    devices.push_back(szKind == "pty" ? szWhere : szKind + ":" + szWhere);
  }
  return devices;
}

std::string Member(const std::string& szLine, const std::string& szKey) {
  const std::string szQuoted = "\"" + szKey + "\":";
  const auto nAt = szLine.find(szQuoted);
  if (nAt == std::string::npos) return "?";
  const auto nStart = nAt + szQuoted.size();
  if (szLine[nStart] == '"')
    return szLine.substr(nStart + 1, szLine.find('"', nStart + 1) - nStart - 1);
  return szLine.substr(nStart, szLine.find_first_of(",}", nStart) - nStart);
}

std::string Slurp(const std::string& szPath) {
  std::ifstream file(szPath);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(FleetE2e, SixteenUnitsTwoFaultyEndFourteenOkAndTwoFailedWithReasons) {
  const std::vector<std::uint8_t> image = BootloaderTest::MakeImage(kImageBytes, "Fleet 2.1");
  const std::string szImage = BootloaderTest::SRecordFile(image);
  const BootloaderTest::TempFile file(szImage, "line.s19");
  const std::filesystem::path folder = std::filesystem::path(file.Path()).parent_path();
  const std::string szState = (folder / "state.json").string();
  const std::vector<std::string> common{"--exit-after-s", "60", "--slots", "2"};
  const auto args = [&](std::vector<std::string> a, const std::string& szStateFile) {
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), {"--state", szStateFile});
    return a;
  };
  UnitProcess ptys(args({"--pty", "--count", "5"}, (folder / "pty.json").string()));
  UnitProcess udps(args({"--udp", "0", "--count", "5"}, (folder / "udp.json").string()));
  UnitProcess tcps(args({"--tcp", "0", "--count", "4"}, (folder / "tcp.json").string()));
  UnitProcess rejecting(args({"--udp", "0", "--reject", "100%", "--faults-on", "data"},
                             (folder / "rejecting.json").string()));
  UnitProcess vanishing(
      args({"--tcp", "0", "--close-after", "3"}, (folder / "vanishing.json").string()));
  std::vector<std::pair<std::string, std::string>> units;  // id, device
  const auto add = [&](UnitProcess& process, int nCount, const std::string& szKind) {
    const auto devices = Devices(process, nCount);
    ASSERT_EQ(devices.size(), static_cast<std::size_t>(nCount)) << szKind;
    for (int i = 0; i < nCount; ++i) {
      units.emplace_back(szKind + "-" + std::to_string(i), devices[static_cast<std::size_t>(i)]);
    }
  };
  add(ptys, 5, "pty");
  add(udps, 5, "udp");
  add(tcps, 4, "tcp");
  add(rejecting, 1, "rejecting");
  add(vanishing, 1, "vanishing");
  ASSERT_EQ(units.size(), 16U);

  std::string szManifest =
      "[defaults]\nprotocol = \"packet\"\noperation = \"download\"\nslot = 1\nimage = "
      "\"line.s19\"\n";
  for (const auto& [szId, szDevice] : units) {
    szManifest += "[[unit]]\nid = \"" + szId + "\"\ndevice = \"" + szDevice + "\"\n";
  }
  const BootloaderTest::TempFile manifest(szManifest, "line.toml");
  // The manifest names the image relative to its own folder.
  std::filesystem::copy_file(file.Path(),
                             std::filesystem::path(manifest.Path()).parent_path() / "line.s19");
  const std::string szResults = (folder / "results.jsonl").string();

  const auto run = Tool("fleet " + manifest.Path() + " --results " + szResults);

  EXPECT_EQ(run.nExit, 1) << run.szOut;
  EXPECT_NE(run.szOut.find("{\"event\":\"summary\",\"units\":16,\"ok\":14,\"failed\":2,"),
            std::string::npos)
      << run.szOut;
  const std::string szSha = Bootloader::Core::ToHex(Bootloader::Core::Sha256::Of(
      {reinterpret_cast<const std::uint8_t*>(szImage.data()), szImage.size()}));
  std::map<std::string, std::string> lines;
  std::istringstream results(Slurp(szResults));
  for (std::string szLine; std::getline(results, szLine);) lines[Member(szLine, "unit")] = szLine;
  ASSERT_EQ(lines.size(), 16U) << Slurp(szResults);
  for (const auto& [szId, szDevice] : units) {
    const std::string& szLine = lines[szId];
    SCOPED_TRACE(szLine);
    EXPECT_EQ(Member(szLine, "device"), szDevice);
    EXPECT_EQ(Member(szLine, "image"), "line.s19");
    EXPECT_EQ(Member(szLine, "image_sha256"), szSha);
    EXPECT_EQ(Member(szLine, "slot"), "1");
    EXPECT_EQ(Member(szLine, "bootloader_version"), "Bootloader firmware version 1-0-0-0");
    EXPECT_NE(Member(szLine, "start"), "?");
    const bool bFaulty = szId == "rejecting-0" || szId == "vanishing-0";
    EXPECT_EQ(Member(szLine, "result"), bFaulty ? "failed" : "ok");
    if (szId == "rejecting-0") {
      EXPECT_EQ(Member(szLine, "reason"), "unit-rejected");
    }
    if (szId == "vanishing-0") {
      EXPECT_TRUE(Member(szLine, "reason") == "no-answer" ||
                  Member(szLine, "reason") == "device-error");
    }
    if (bFaulty) {
      EXPECT_NE(Member(szLine, "detail"), "");
    }
  }
  // What the results say is what the units hold: an ok unit's slot 1 has the
  // image's length, a refused one nothing.
  for (UnitProcess* p : {&ptys, &udps, &tcps, &rejecting, &vanishing}) p->Stop();
  const std::string szLength = "{\"slot\": 1, \"nAppLength\": " + std::to_string(kImageBytes);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(Slurp((folder / ("pty." + std::to_string(i) + ".json")).string()).find(szLength),
              std::string::npos);
    EXPECT_NE(Slurp((folder / ("udp." + std::to_string(i) + ".json")).string()).find(szLength),
              std::string::npos);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(Slurp((folder / ("tcp." + std::to_string(i) + ".json")).string()).find(szLength),
              std::string::npos);
  }
  EXPECT_EQ(Slurp((folder / "rejecting.json").string()).find(szLength), std::string::npos);
}

// --retries N gives exactly N retries: of two units whose first programming
// inits are refused (the library tries each init twice, so an attempt fails
// on two refusals), the one that needs N retries ends ok after N, the one
// that needs N + 1 fails after N, with each retry in the events and the
// results. --shard keeps only its share of the manifest.
TEST(FleetE2e, RetriesAreExactlyNAndTheShardKeepsItsShare) {
  const std::vector<std::uint8_t> image = BootloaderTest::MakeImage(kImageBytes, "Fleet 2.2");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image), "retry.s19");
  constexpr int kRetries = 2;
  const auto refusing = [](int nAttempts) {
    return std::vector<std::string>{
        "--udp",       "0",    "--reject",       std::to_string(2 * nAttempts),
        "--faults-on", "init", "--exit-after-s", "60"};
  };
  UnitProcess enough(refusing(kRetries));
  UnitProcess tooMany(refusing(kRetries + 1));
  const auto enoughDevice = Devices(enough, 1);
  const auto tooManyDevice = Devices(tooMany, 1);
  ASSERT_EQ(enoughDevice.size(), 1U);
  ASSERT_EQ(tooManyDevice.size(), 1U);
  // The middle unit is in the other shard and never run: its address answers nothing.
  const BootloaderTest::TempFile manifest(
      "[defaults]\nimage = \"" + file.Path() + "\"\n[[unit]]\nid = \"needs-n\"\ndevice = \"" +
          enoughDevice[0] +
          "\"\n[[unit]]\nid = \"elsewhere\"\ndevice = \"udp:127.0.0.1:9\"\n[[unit]]\nid = "
          "\"needs-n-plus-1\"\ndevice = \"" +
          tooManyDevice[0] + "\"\n",
      "retry.toml");
  const std::string szResults =
      (std::filesystem::path(manifest.Path()).parent_path() / "r.csv").string();

  const auto run = Tool("fleet " + manifest.Path() + " --retries " + std::to_string(kRetries) +
                        " --shard 1/2 --results " + szResults);

  EXPECT_EQ(run.nExit, 1) << run.szOut;
  const auto count = [&](const std::string& szPart) {
    std::size_t n = 0;
    for (auto at = run.szOut.find(szPart); at != std::string::npos;
         at = run.szOut.find(szPart, at + 1)) {
      ++n;
    }
    return n;
  };
  for (const char* szId : {"needs-n", "needs-n-plus-1"}) {
    SCOPED_TRACE(szId);
    const std::string szUnit = "\"unit\":\"" + std::string(szId) + "\",";
    EXPECT_EQ(count("{\"event\":\"retry\"," + szUnit), static_cast<std::size_t>(kRetries));
    EXPECT_EQ(count("{\"event\":\"start\"," + szUnit), static_cast<std::size_t>(kRetries + 1));
  }
  EXPECT_EQ(run.szOut.find("elsewhere"), std::string::npos);
  const auto rows = BootloadTest::ReadCsv(Slurp(szResults));
  ASSERT_EQ(rows.size(), 3U) << Slurp(szResults);
  std::map<std::string, std::vector<std::string>> byId;
  for (std::size_t i = 1; i < rows.size(); ++i) byId[rows[i].at(0)] = rows[i];
  // result, reason, retries
  EXPECT_EQ(byId["needs-n"].at(8), "ok");
  EXPECT_EQ(byId["needs-n"].at(11), std::to_string(kRetries));
  EXPECT_EQ(byId["needs-n-plus-1"].at(8), "failed");
  EXPECT_EQ(byId["needs-n-plus-1"].at(9), "unit-rejected");
  EXPECT_EQ(byId["needs-n-plus-1"].at(11), std::to_string(kRetries));
}

}  // namespace

#endif

#if defined(BOOTLOAD_CORE_LINKED) && defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "UnitOnLink.h"
#include "emulator/PacketUnit.h"
#include "fleet/FleetCommand.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace {

// Ctrl-C during a run: the units under way stop at their next step, the one
// still waiting never starts, every unit ends as cancelled with its line in
// the results, the summary still prints, and the exit is Ctrl-C's.
TEST(FleetE2e, CtrlCCancelsEveryUnitAndTheSummaryStillPrints) {
  namespace E = Bootloader::Emulator;
  const BootloaderTest::TempFile file(
      BootloaderTest::SRecordFile(BootloaderTest::MakeImage(200000, "Cancel 1.0")), "big.s19");
  std::vector<std::unique_ptr<E::PacketUnit>> units;
  std::vector<std::unique_ptr<BootloaderE2e::UnitOnLink>> links;
  std::string szManifest = "[defaults]\nimage = \"" + file.Path() + "\"\n";
  for (int i = 0; i < 3; ++i) {
    units.push_back(std::make_unique<E::PacketUnit>(E::PacketUnitConfig{}));
    links.push_back(
        std::make_unique<BootloaderE2e::UnitOnLink>(*units.back(), BootloaderE2e::ELink::eUdp));
    szManifest += "[[unit]]\nid = \"u" + std::to_string(i) +
                  "\"\ndevice = \"udp:127.0.0.1:" + std::to_string(links.back()->Port()) + "\"\n";
  }
  const BootloaderTest::TempFile manifest(szManifest, "cancel.toml");
  const std::string szResults =
      (std::filesystem::path(manifest.Path()).parent_path() / "r.jsonl").string();
  int nPipe[2];
  ASSERT_EQ(::pipe(nPipe), 0);
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  const Bootload::BootloadIo io = Bootload::StreamIo(out, err, in, nPipe[0]);
  std::jthread interrupt([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const char c = SIGINT;
    EXPECT_EQ(::write(nPipe[1], &c, 1), 1);
  });
  const auto start = std::chrono::steady_clock::now();
  const int nExit =
      Bootload::RunFleet({manifest.Path(), "--jobs", "2", "--results", szResults}, io);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  interrupt.join();
  ::close(nPipe[0]);
  ::close(nPipe[1]);

  EXPECT_EQ(nExit, Bootload::kExitInterrupted);
  // A 200 KB download takes well over ten seconds; the cancel ends it at the next packet.
  EXPECT_LT(elapsed, std::chrono::seconds(8));
  // Each unit counted once, as cancelled.
  EXPECT_NE(err.str().find("fleet: 3 units, 0 ok, 0 failed, 3 cancelled\n"), std::string::npos)
      << err.str();
  EXPECT_NE(out.str().find("{\"event\":\"summary\",\"units\":3,\"ok\":0,\"failed\":0,"
                           "\"cancelled\":3}"),
            std::string::npos);
  const std::string szLines = Slurp(szResults);
  EXPECT_EQ(std::count(szLines.begin(), szLines.end(), '\n'), 3) << szLines;
  EXPECT_NE(szLines.find("\"unit\":\"u2\",\"device\""), std::string::npos);
  EXPECT_NE(szLines.find("\"detail\":\"cancelled before it started\""), std::string::npos)
      << szLines;
  EXPECT_EQ(szLines.find("\"result\":\"ok\""), std::string::npos) << szLines;
}

}  // namespace

#endif
