// The outcome the bootload tool reports against the bootload-unit program on a
// pty, with faults chosen by request type: a stale or late answer must not turn
// a refused step into success, nor a done step into failure. The exit code and
// --json agree with the state file the unit writes on exit. Real time, each
// case a few seconds.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "support/SRecordBuilder.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ToolRun {
  int nExit = -1;
  std::string szOut;
};

ToolRun RunTool(const std::string& szArgs) {
  ToolRun run;
  FILE* pOut =
      ::popen((std::string(BOOTLOAD_TOOL_PATH) + " " + szArgs + " 2>/dev/null").c_str(), "r");
  if (pOut == nullptr) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pOut)) > 0) run.szOut.append(buffer, n);
  const int nStatus = ::pclose(pOut);
  run.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  return run;
}

// bootload-unit in the background; its first line names the pty.
class UnitProgram {
 public:
  explicit UnitProgram(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), BOOTLOAD_UNIT_PATH);
    std::vector<char*> argv;
    for (auto& sz : args) argv.push_back(sz.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, BOOTLOAD_UNIT_PATH, &actions, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    FILE* pOut = ::fdopen(fds[0], "r");
    char szLine[512] = {};
    if (pOut != nullptr && std::fgets(szLine, sizeof szLine, pOut) != nullptr) m_szPty = szLine;
    if (pOut != nullptr) std::fclose(pOut);
    while (!m_szPty.empty() && m_szPty.back() == '\n') m_szPty.pop_back();
    if (m_szPty.rfind("pty: ", 0) == 0) m_szPty = m_szPty.substr(5);
  }
  UnitProgram(const UnitProgram&) = delete;
  UnitProgram& operator=(const UnitProgram&) = delete;
  ~UnitProgram() { Stop(); }
  // SIGTERM: the unit writes its state and exits; returns its exit code.
  int Stop() {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int nStatus = 0;
    ::waitpid(m_pid, &nStatus, 0);
    m_pid = -1;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }
  [[nodiscard]] const std::string& Pty() const { return m_szPty; }

 private:
  pid_t m_pid = -1;
  std::string m_szPty;
};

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
  UnitProgram unit(args);
  ASSERT_FALSE(unit.Pty().empty());

  std::string szCommand = c.szCommand;
  if (const auto nAt = szCommand.find("FILE"); nAt != std::string::npos)
    szCommand.replace(nAt, 4, file.Path());
  const ToolRun run = RunTool("--serial " + unit.Pty() + " --json " + szCommand);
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
  EXPECT_EQ(run.nExit, bHeld ? 0 : 1) << run.szOut << "\n" << szLine;
  EXPECT_EQ(run.nExit, c.nExpectedExit) << run.szOut << "\n" << szLine;
  EXPECT_NE(run.szOut.find(run.nExit == 0 ? "\"ok\":true" : "\"ok\":false"), std::string::npos)
      << run.szOut;
  EXPECT_NE(json.str().find(c.szStateHas), std::string::npos) << json.str();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OutcomeToolE2e,
    ::testing::Values(
        // The Commit is acknowledged twice, 300 ms apart; the table write that
        // follows is refused.
        ToolCase{"DownloadCommitTwiceTableWriteRejected",
                 {"--duplicate-answers", "1", "--duplicate-after-ms", "300", "--reject", "1@1",
                  "--faults-on", "commit,table-write"},
                 "download 1 FILE",
                 1,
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
                 1,
                 EPromise::eSlotOneRuns}),
    [](const auto& info) { return std::string(info.param.szName); });

}  // namespace

#endif
