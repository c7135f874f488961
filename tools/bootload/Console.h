// The tool's stderr: the library's status texts one a line, the tool's own
// step lines and errors, and the progress of a transfer, as a one-line bar on
// a terminal or a line every 10 % otherwise. Status texts may come on a
// device's reception thread, so every write takes the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

namespace Bootload {

// A byte string for a terminal: printable ASCII as it is, bytes above 0x7F as
// the Latin-1 character (UTF-8), other bytes as \xHH.
std::string DisplayText(const std::string& szBytes);
// DisplayText without the trailing zero bytes and blanks of a fixed-size text.
std::string DisplayName(const std::string& szBytes);

class Console {
 public:
  Console(std::ostream& err, bool bTerminal, bool bQuiet)
      : m_err(err), m_bTerminal(bTerminal), m_bQuiet(bQuiet) {}

  void Status(const std::string& szText);
  // One line of the tool's own, "bootload: ..." (not shown with --quiet).
  void Note(const std::string& szText);
  // Always shown.
  void Error(const std::string& szText);

  // `nTotalBytes` 0: unknown; the bar then shows no byte counts.
  void BeginProgress(std::int64_t nTotalBytes);
  // A percentage, or a transfer error.
  void Progress(std::int32_t nPercent, bool bError);
  void EndProgress();

 private:
  void LineLocked(const std::string& szLine);
  void DrawBarLocked();

  std::mutex m_mutex;
  std::ostream& m_err;
  const bool m_bTerminal;
  const bool m_bQuiet;
  bool m_bInProgress = false;
  bool m_bBarShown = false;
  std::int64_t m_nTotalBytes = 0;
  std::int32_t m_nPercent = 0;
  std::int32_t m_nLastDecile = 0;
  bool m_bReported = false;
  std::chrono::steady_clock::time_point m_firstReport;
  std::int64_t m_nBytesAtFirstReport = 0;
};

}  // namespace Bootload
