// The bootload tool and the bootload-unit program as processes, for the
// end-to-end tests that drive them as a user would.
#pragma once

#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace BootloaderTest {

struct ToolRun {
  int nExit = -1;
  std::string szOut;
};

// Runs `bootload szArgs`, stderr dropped; the exit code and stdout.
inline ToolRun Tool(const std::string& szArgs) {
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
  // The next line of output (a unit program serving several units names each
  // one's link on a line); empty at the end.
  std::string NextLine() {
    char szLine[512] = {};
    std::string sz;
    if (m_pOut != nullptr && std::fgets(szLine, sizeof szLine, m_pOut) != nullptr) sz = szLine;
    while (!sz.empty() && sz.back() == '\n') sz.pop_back();
    return sz;
  }

 private:
  pid_t m_pid = -1;
  FILE* m_pOut = nullptr;
  std::string m_szFirstLine;
  int m_nExit = -1;
};

}  // namespace BootloaderTest

#endif
