// Runs the built bootload program with pipes (or a pty) for its streams, for
// tests of exit codes, output and Ctrl-C.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace BootloadTest {

struct ToolResult {
  int nExit = -1;  // 128 + n after signal n
  std::string szOut;
  std::string szErr;
};

struct ToolRun {
  explicit ToolRun(std::vector<std::string> argsIn, std::string szStdinIn = {})
      : args(std::move(argsIn)), szStdin(std::move(szStdinIn)) {}

  std::vector<std::string> args;
  std::string szStdin;
  // stderr on a pseudo-terminal instead of a pipe.
  bool bErrOnTerminal = false;
  // stdout opened on this file (e.g. /dev/full) instead of a pipe.
  std::string szOutPath;
  // No stdout at all (descriptor 1 closed).
  bool bOutClosed = false;
  // Called once the program has started.
  std::function<void(pid_t)> onStart;
  // Called each time stderr grows, with the whole stderr so far.
  std::function<void(pid_t, const std::string&)> onErr;
  // Called each time stdout grows, with the whole stdout so far.
  std::function<void(pid_t, const std::string&)> onOut;
};

ToolResult RunTool(const ToolRun& run);

// How often szPart stands in szText (the lines of an output, the events of a run).
inline std::size_t Count(const std::string& szText, const std::string& szPart) {
  std::size_t n = 0;
  for (auto at = szText.find(szPart); at != std::string::npos; at = szText.find(szPart, at + 1)) {
    ++n;
  }
  return n;
}

inline ToolResult RunTool(std::vector<std::string> args) {
  return RunTool(ToolRun(std::move(args)));
}

}  // namespace BootloadTest
