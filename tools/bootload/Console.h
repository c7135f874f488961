// The tool's stderr: the library's status texts one a line, the tool's own
// step lines and errors, the wire trace when it goes there, and the progress
// of a transfer: a one-line bar when stderr is a terminal, a line every 10 %
// otherwise, each with the bytes sent, the rate in KiB/s and the time left
// (once a second of the data phase has passed) and the retries so far. Status
// texts may come on a device's reception thread, so every write takes the lock.
#pragma once

#include <bootloader/interface/Outcome.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

namespace Bootload {

// A byte string for a terminal: printable ASCII as it is, bytes above 0x7F as
// the Latin-1 character (UTF-8), other bytes as \xHH.
std::string DisplayText(const std::string& szBytes);
// DisplayText without the trailing zero bytes and blanks of a fixed-size text.
std::string DisplayName(const std::string& szBytes);
// A CRC as 0xHHHH, or as a number outside 16 bits.
std::string CrcText(std::int64_t nCrc);

class Console {
 public:
  // Milliseconds of a steady clock, for the rate and the time left.
  using MillisecondClock = std::function<std::int64_t()>;

  // `nowMS` empty: std::chrono::steady_clock.
  Console(std::ostream& err, bool bTerminal, bool bQuiet, MillisecondClock nowMS = {})
      : m_err(err), m_terminal(bTerminal), m_quiet(bQuiet), m_nowMS(std::move(nowMS)) {}

  void Status(const std::string& szText);
  // One line of the tool's own, "bootload: ..." (not shown with --quiet).
  void Note(const std::string& szText);
  // Always shown: "bootload: error: REASON: TEXT", the reason in the words of
  // the JSON result's "reason" (none for a usage error).
  void Error(const std::string& szText, std::optional<Bootloader::Outcome> eReason = std::nullopt);

  // `nTotalBytes` 0: unknown; the bar then shows no byte counts.
  void BeginProgress(std::int64_t nTotalBytes);
  // A percentage, or a transfer error.
  void Progress(std::int32_t nPercent, bool bError);
  void EndProgress();
  // One more packet or sector sent again.
  void CountRetry();

  // One line of the wire trace (shown with --quiet too: it was asked for).
  void TraceLine(const std::string& szLine);

 private:
  void LineLocked(const std::string& szLine);
  void DrawBarLocked();
  [[nodiscard]] std::int64_t NowMS() const;
  // ", 2.0 KiB/s, 0:07 left, 1 retry" as far as known; sep between the parts.
  [[nodiscard]] std::string RateLocked(const char* szSep) const;

  std::mutex m_mutex;
  std::ostream& m_err;
  const bool m_terminal;
  const bool m_quiet;
  bool m_inProgress = false;
  bool m_barShown = false;
  std::int64_t m_totalBytes = 0;
  std::int32_t m_percent = 0;
  std::int32_t m_lastDecile = 0;
  std::int32_t m_retries = 0;
  bool m_reported = false;
  std::int64_t m_firstReportMS = 0;
  std::int64_t m_bytesAtFirstReport = 0;
  MillisecondClock m_nowMS;
};

}  // namespace Bootload
