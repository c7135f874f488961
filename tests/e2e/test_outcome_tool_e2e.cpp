// The outcome the bootload tool reports against the bootload-unit program on a
// pty, with faults chosen by request type: a stale or late answer must not turn
// a refused step into success, nor a done step into failure. The exit code and
// --json agree with the state file the unit writes on exit. Real time, each
// case a few seconds.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "ToolProcesses.h"
#include "support/SRecordBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using BootloaderTest::Tool;
using BootloaderTest::ToolRun;
using BootloaderTest::UnitProcess;

// The state file's slot-table line of one slot.
std::string TableLineOf(const std::string& szJson, int nSlot) {
  const std::string szKey = "{\"slot\": " + std::to_string(nSlot) + ", \"nAppLength\"";
  const auto nAt = szJson.find(szKey);
  if (nAt == std::string::npos) return "";
  return szJson.substr(nAt, szJson.find('}', nAt) - nAt + 1);
}

constexpr std::size_t kImageBytes = 3000;

enum class EPromise { eImageInSlotOne, eSlotOneRuns };

struct ToolCase {
  const char* szName;
  std::vector<std::string> unitArgs;
  const char* szCommand;
  int nExpectedExit;
  EPromise ePromise;
  const char* szStateHas = "";
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.szName; }

class OutcomeToolE2e : public ::testing::TestWithParam<ToolCase> {};

TEST_P(OutcomeToolE2e, ExitCodeAgreesWithTheUnitsState) {
  const ToolCase& c = GetParam();
  const std::vector<std::uint8_t> image = BootloaderTest::MakeImage(kImageBytes, "Outcome 1.0");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image));
  const BootloaderTest::TempFile state("", "state.json");
  std::vector<std::string> args{"--pty", "--state", state.Path(), "--exit-after-s", "60"};
  args.insert(args.end(), c.unitArgs.begin(), c.unitArgs.end());
  UnitProcess unit(args);
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  const std::string szPty = unit.FirstLine().substr(5);

  std::string szCommand = c.szCommand;
  if (const auto nAt = szCommand.find("FILE"); nAt != std::string::npos)
    szCommand.replace(nAt, 4, file.Path());
  const ToolRun run = Tool("--serial " + szPty + " --json " + szCommand);
  ASSERT_EQ(unit.Stop(), 0);

  std::ifstream stateFile(state.Path());
  std::stringstream json;
  json << stateFile.rdbuf();
  const std::string szLine = TableLineOf(json.str(), 1);
  ASSERT_FALSE(szLine.empty()) << json.str();
  const bool bHeld =
      c.ePromise == EPromise::eImageInSlotOne
          ? szLine.find("\"nAppLength\": " + std::to_string(kImageBytes) + ",") != std::string::npos
          : szLine.find("\"nActive\": 1,") != std::string::npos;
  EXPECT_EQ(run.nExit == 0, bHeld) << run.szOut << "\n" << szLine;
  EXPECT_EQ(run.nExit, c.nExpectedExit) << run.szOut << "\n" << szLine;
  EXPECT_NE(run.szOut.find(run.nExit == 0 ? "\"ok\":true" : "\"ok\":false"), std::string::npos)
      << run.szOut;
  EXPECT_NE(json.str().find(c.szStateHas), std::string::npos) << json.str();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OutcomeToolE2e,
    ::testing::Values(
        // The Commit is acknowledged twice, 400 ms apart; the table write that
        // follows is refused. (The table write waits 300 ms after an acceptance,
        // so the copy comes after its refusal, as it used to at 300 ms.)
        ToolCase{"DownloadCommitTwiceTableWriteRejected",
                 {"--duplicate-answers", "1", "--duplicate-after-ms", "400", "--reject", "1@1",
                  "--faults-on", "commit,table-write"},
                 "download 1 FILE",
                 5,
                 EPromise::eImageInSlotOne,
                 // The image itself arrived and was committed; only its table entry is missing.
                 "{\"slot\": 1, \"sectorsAnnounced\": 1, \"sectorsCommitted\": 1}"},
        // The tool reads the table, then the activation reads it again: that
        // second reply comes 0.6 s after the 5 s time-out. The fresh unit's
        // slot holds no image, hence --force.
        ToolCase{"ActivateTableReplyLate",
                 {"--delay-ms", "5600", "--delay-answers", "1@1", "--faults-on", "table-read"},
                 "activate --force 1",
                 0,
                 EPromise::eSlotOneRuns},
        ToolCase{"ActivateTableReplyLateTableWriteRejected",
                 {"--delay-ms", "5600", "--delay-answers", "1@1", "--reject", "1", "--faults-on",
                  "table-read,table-write"},
                 "activate --force 1",
                 5,
                 EPromise::eSlotOneRuns}),
    [](const auto& info) { return std::string(info.param.szName); });

}  // namespace

#endif
