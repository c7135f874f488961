// bootload fleet as a program against emulated packet units on UDP (served
// in this process): the results file as units end and after a kill, a results
// file that takes nothing, and the refusals that stop a run before any unit
// starts; and the outputs of a single command, which never overwrite its inputs.
#include "CsvReader.h"
#include "ToolRunner.h"
#include "e2e/UnitOnLink.h"
#include "emulator/PacketUnit.h"
#include "support/SRecordBuilder.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace E = Bootloader::Emulator;
namespace fs = std::filesystem;
using BootloaderE2e::ELink;
using BootloaderE2e::UnitOnLink;
using BootloaderTest::TempFile;
using BootloadTest::Count;
using BootloadTest::RunTool;
using BootloadTest::ToolResult;
using BootloadTest::ToolRun;

namespace {

std::string Slurp(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Packet units on UDP; a silent one drops every answer, so that its version
// query waits out its time-out (2 s on a network device).
class Units {
 public:
  explicit Units(int nCount, bool bLastSilent = false) {
    for (int i = 0; i < nCount; ++i) {
      E::PacketUnitConfig config;
      if (bLastSilent && i == nCount - 1) config.faults.dropAnswer.dProbability = 1.0;
      m_units.push_back(std::make_unique<E::PacketUnit>(config));
      m_links.push_back(std::make_unique<UnitOnLink>(*m_units.back(), ELink::eUdp));
    }
  }
  [[nodiscard]] std::string Device(std::size_t nUnit) const {
    return "udp:127.0.0.1:" + std::to_string(m_links[nUnit]->Port());
  }
  // One [[unit]] per unit: id u0, u1, ..., the operation of each.
  [[nodiscard]] std::string Manifest(const std::string& szOperation) const {
    std::string sz;
    for (std::size_t i = 0; i < m_links.size(); ++i) {
      sz += "[[unit]]\nid = \"u" + std::to_string(i) + "\"\ndevice = \"" + Device(i) +
            "\"\noperation = \"" + szOperation + "\"\n";
    }
    return sz;
  }

 private:
  std::vector<std::unique_ptr<E::PacketUnit>> m_units;
  std::vector<std::unique_ptr<UnitOnLink>> m_links;
};

// A kill -9 at any moment leaves a valid file holding every unit that had
// ended: its row is on disk when the unit's "end" event is out, the CSV
// header before any row.
TEST(FleetRun, AKillLeavesEveryEndedUnitsRowInAValidFile) {
  for (const char* szName : {"r.csv", "r.jsonl"}) {
    SCOPED_TRACE(szName);
    const Units units(4, true);
    const TempFile manifest(units.Manifest("info"), "line.toml");
    const fs::path results = fs::path(manifest.Path()).parent_path() / szName;
    ToolRun run({"fleet", manifest.Path(), "--jobs", "1", "--json", "--results", results.string()});
    bool bKilled = false;
    run.onOut = [&](pid_t pid, const std::string& szOut) {
      // The first three have ended; the silent fourth is waiting for its answer.
      if (!bKilled && Count(szOut, "{\"event\":\"end\"") == 3) {
        bKilled = true;
        ::kill(pid, SIGKILL);
      }
    };
    const ToolResult r = RunTool(run);
    ASSERT_TRUE(bKilled) << r.szOut;
    EXPECT_EQ(r.nExit, 128 + SIGKILL);
    const std::string szFile = Slurp(results);
    if (std::string(szName) == "r.csv") {
      const auto rows = BootloadTest::ReadCsv(szFile);
      ASSERT_EQ(rows.size(), 4U) << szFile;
      EXPECT_EQ(rows[0][0], "unit");
      for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].size(), rows[0].size());
        EXPECT_EQ(rows[i][0], "u" + std::to_string(i - 1));
        EXPECT_EQ(rows[i][8], "ok");
      }
      EXPECT_TRUE(szFile.ends_with("\r\n"));
    } else {
      std::istringstream lines(szFile);
      int nLines = 0;
      for (std::string szLine; std::getline(lines, szLine); ++nLines) {
        EXPECT_EQ(szLine.rfind("{\"unit\":\"u" + std::to_string(nLines) + "\",", 0), 0U) << szLine;
        EXPECT_TRUE(szLine.ends_with("}")) << szLine;
      }
      EXPECT_EQ(nLines, 3) << szFile;
      EXPECT_TRUE(szFile.ends_with("}\n"));
    }
  }
}

// A results file that takes nothing is a failed run, not a success: JSON lines
// find out at the first row (the units still run), a CSV file at its header,
// before any unit is touched.
TEST(FleetRun, AResultsFileThatTakesNothingFailsTheRun) {
  const Units units(1);
  const TempFile manifest(units.Manifest("info"), "line.toml");
  const fs::path csv = fs::path(manifest.Path()).parent_path() / "full.csv";
  fs::create_symlink("/dev/full", csv);
  struct Case {
    std::string szResults;
    bool bUnitRuns;
    std::string szError;
  };
  const Case cases[] = {
      {"/dev/full", true,
       "bootload: error: cannot write results file '/dev/full': No space left on device (the "
       "rows of 1 unit are missing)\n"},
      {csv.string(), false,
       "bootload: error: cannot write results file '" + csv.string() +
           "': No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szResults);
    const ToolResult r = RunTool({"fleet", manifest.Path(), "--json", "--results", c.szResults});
    EXPECT_EQ(r.nExit, 1) << r.szErr;
    EXPECT_NE(r.szErr.find(c.szError), std::string::npos) << r.szErr;
    EXPECT_EQ(r.szOut.find("{\"event\":\"start\"") != std::string::npos, c.bUnitRuns) << r.szOut;
    if (c.bUnitRuns) {
      EXPECT_NE(r.szOut.find("\"result\":\"ok\""), std::string::npos) << r.szOut;
    }
  }
}

// What stops a fleet before any unit starts (exit 2): an empty --results, two
// units on one device, and an output that is one of the run's inputs (by a
// link or under another name); and a single command's trace over its image or
// key file. The inputs are left as they were.
TEST(FleetRun, RefusalsStopTheRunBeforeAnythingIsWrittenOrStarted) {
  const Units units(2);
  const TempFile image(BootloaderTest::SRecordFile(BootloaderTest::MakeImage(300, "Keep 1.0")),
                       "fw.s19");
  const TempFile key("AccessTextThatMustStay0123456789A\n", "key.txt");
  const fs::path dir = fs::path(image.Path()).parent_path();
  fs::create_symlink(image.Path(), dir / "results.csv");
  fs::create_hard_link(key.Path(), dir / "key-again.jsonl");
  const std::string szUnits = units.Manifest("download");
  const TempFile manifest(
      "[defaults]\nimage = \"" + image.Path() + "\"\nkey_file = \"" + key.Path() + "\"\n" + szUnits,
      "line.toml");
  const std::string szTwice = "[[unit]]\nid = \"u0\"\ndevice = \"" + units.Device(0) +
                              "\"\noperation = \"info\"\n[[unit]]\nid = \"again\"\ndevice = \"" +
                              units.Device(0) + "\"\noperation = \"info\"\n";
  const TempFile twice(szTwice, "twice.toml");
  struct Case {
    std::vector<std::string> args;
    std::string szError;
  };
  const std::vector<Case> cases = {
      {{"fleet", manifest.Path(), "--results", ""}, "--results needs a file name"},
      {{"fleet", manifest.Path(), "--results", manifest.Path()},
       "--results '" + manifest.Path() + "' is the manifest '" + manifest.Path() +
           "': an output never overwrites what the run reads"},
      {{"fleet", manifest.Path(), "--results", (dir / "results.csv").string()},
       "is the image file '" + image.Path() + "'"},
      {{"fleet", manifest.Path(), "--results", (dir / "key-again.jsonl").string()},
       "is the key file '" + key.Path() + "'"},
      {{"fleet", twice.Path()},
       twice.Path() + ": units 'u0' (" + units.Device(0) + ") and 'again' (" + units.Device(0) +
           ") name the same device: one unit, one device"},
      {{"--udp", "127.0.0.1:9", "--trace", image.Path(), "download", "0", image.Path()},
       "--trace '" + image.Path() + "' is the image file"},
      {{"--udp", "127.0.0.1:9", "--trace", (dir / "key-again.jsonl").string(), "--key-file",
        key.Path(), "update-bootloader", image.Path()},
       "is the key file '" + key.Path() + "'"},
  };
  const std::string szImage = Slurp(image.Path());
  const std::string szKey = Slurp(key.Path());
  const std::string szManifest = Slurp(manifest.Path());
  for (const Case& c : cases) {
    std::string szArgs;
    for (const auto& a : c.args) szArgs += a + " ";
    SCOPED_TRACE(szArgs);
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.nExit, 2) << r.szErr;
    EXPECT_NE(r.szErr.find("bootload: error: "), std::string::npos) << r.szErr;
    EXPECT_NE(r.szErr.find(c.szError), std::string::npos) << r.szErr;
    EXPECT_EQ(r.szOut.find("\"event\":\"start\""), std::string::npos) << r.szOut;
    EXPECT_EQ(Slurp(image.Path()), szImage);
    EXPECT_EQ(Slurp(key.Path()), szKey);
    EXPECT_EQ(Slurp(manifest.Path()), szManifest);
  }
}

}  // namespace
