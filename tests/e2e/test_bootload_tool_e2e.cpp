// The bootload tool against the bootload-unit program on a pty, the whole road
// as a user takes it: info, download, slots, a failing download, erase; then
// the unit's state file shows what arrived.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "interface/Sha256.h"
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

extern char** environ;

namespace {

struct ToolRun {
  int nExit = -1;
  std::string szOut;
};

ToolRun Tool(const std::string& szArgs) {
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

// The unit program in the background, with its first output line read.
class UnitProcess {
 public:
  explicit UnitProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> all{BOOTLOAD_UNIT_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& sz : all) argv.push_back(sz.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, BOOTLOAD_UNIT_PATH, &actions, nullptr, argv.data(), environ) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    m_pOut = ::fdopen(fds[0], "r");
    char szLine[512] = {};
    if (m_pOut != nullptr && std::fgets(szLine, sizeof szLine, m_pOut) != nullptr)
      m_szFirstLine = szLine;
    while (!m_szFirstLine.empty() && m_szFirstLine.back() == '\n') m_szFirstLine.pop_back();
  }
  UnitProcess(const UnitProcess&) = delete;
  UnitProcess& operator=(const UnitProcess&) = delete;
  ~UnitProcess() {
    Stop();
    if (m_pOut != nullptr) std::fclose(m_pOut);
  }
  // SIGTERM, as a user's Ctrl-C would; returns the exit code.
  int Stop() {
    if (m_pid <= 0) return m_nExit;
    ::kill(m_pid, SIGTERM);
    int nStatus = 0;
    ::waitpid(m_pid, &nStatus, 0);
    m_pid = -1;
    m_nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return m_nExit;
  }
  [[nodiscard]] const std::string& FirstLine() const { return m_szFirstLine; }

 private:
  pid_t m_pid = -1;
  FILE* m_pOut = nullptr;
  std::string m_szFirstLine;
  int m_nExit = -1;
};

TEST(BootloadToolE2e, WholeRoadOverAPty) {
  const std::vector<std::uint8_t> image = BootloaderTest::MakeImage(70000, "Tool demo 1.5");
  const BootloaderTest::TempFile file(BootloaderTest::SRecordFile(image));
  const BootloaderTest::TempFile state("", "state.json");
  UnitProcess unit({"--pty", "--slots", "2", "--version", "3.1.4.1", "--state", state.Path(),
                    "--exit-after-s", "120"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  const std::string szDevice = "--serial " + unit.FirstLine().substr(5) + " --json ";

  const ToolRun info = Tool(szDevice + "info");
  EXPECT_EQ(info.nExit, 0) << info.szOut;
  EXPECT_NE(info.szOut.find("\"ok\":true"), std::string::npos) << info.szOut;
  EXPECT_NE(info.szOut.find("Bootloader firmware version 3-1-4-1"), std::string::npos);

  const ToolRun download = Tool(szDevice + "--baud 115200 download 1 " + file.Path());
  EXPECT_EQ(download.nExit, 0) << download.szOut;
  EXPECT_NE(download.szOut.find("\"ok\":true"), std::string::npos) << download.szOut;

  const ToolRun slots = Tool(szDevice + "slots");
  EXPECT_EQ(slots.nExit, 0) << slots.szOut;
  EXPECT_NE(slots.szOut.find("Tool demo 1.5"), std::string::npos) << slots.szOut;
  EXPECT_NE(slots.szOut.find("70000"), std::string::npos) << slots.szOut;

  // A slot the unit does not have: the host refuses after reading the table.
  const ToolRun refused = Tool(szDevice + "download 3 " + file.Path());
  EXPECT_EQ(refused.nExit, 1) << refused.szOut;
  EXPECT_NE(refused.szOut.find("\"ok\":false"), std::string::npos) << refused.szOut;
  EXPECT_NE(refused.szOut.find("Number of application slots on system = 2"), std::string::npos)
      << refused.szOut;

  const ToolRun missing = Tool(szDevice + "download 0 " + file.Path() + ".missing");
  EXPECT_EQ(missing.nExit, 2) << missing.szOut;
  EXPECT_NE(missing.szOut.find("\"ok\":false"), std::string::npos) << missing.szOut;

  const ToolRun erase = Tool(szDevice + "erase 0");
  EXPECT_EQ(erase.nExit, 0) << erase.szOut;

  EXPECT_EQ(unit.Stop(), 0);
  std::ifstream stateFile(state.Path());
  std::stringstream json;
  json << stateFile.rdbuf();
  const std::string szSha = Bootloader::ToHex(Bootloader::Sha256::Of(image));
  EXPECT_NE(json.str().find("{\"slot\": 1, \"programmed\": true, \"receivedBytes\": 131072, "
                            "\"length\": 70000, \"sha256\": \"" +
                            szSha + "\"}"),
            std::string::npos)
      << json.str();
  EXPECT_NE(json.str().find("\"failedChecks\": []"), std::string::npos);
}

}  // namespace

#endif
