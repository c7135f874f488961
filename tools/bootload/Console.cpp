#include "Console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace Bootload {

namespace {

constexpr int kBarWidth = 30;
constexpr std::int32_t kLinePercentStep = 10;
constexpr const char* kClearLine = "\r\033[K";
constexpr std::int64_t kRateAfterMS = 1000;

// A byte count in the unit that suits the total.
std::string Bytes(std::int64_t nBytes, std::int64_t nTotal) {
  char sz[32];
  // The total picks the unit, not the count itself, so both figures in "x of y" share it: 512 of
  // 20480 bytes shows as "0.5 KiB of 20.0 KiB".
  if (nTotal < 10 * 1024) {
    std::snprintf(sz, sizeof sz, "%lld B", static_cast<long long>(nBytes));
  } else {
    std::snprintf(sz, sizeof sz, "%.1f KiB", static_cast<double>(nBytes) / 1024.0);
  }
  return sz;
}

}  // namespace

std::string DisplayText(const std::string& szBytes) {
  std::string szOut;
  for (const char c : szBytes) {
    // A plain char may be signed, and bytes from 0x80 up would then be negative and fail the range
    // tests.
    const auto uc = static_cast<unsigned char>(c);
    if (uc >= 0x20 && uc < 0x7F) {
      szOut += c;
    } else if (uc >= 0xA0) {
      // Two-byte UTF-8: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29). Bytes 0x7F to 0x9F are
      // control characters and take the \xHH branch instead.
      szOut += static_cast<char>(0xC0 | (uc >> 6));
      szOut += static_cast<char>(0x80 | (uc & 0x3F));
    } else {
      char sz[8];
      std::snprintf(sz, sizeof sz, "\\x%02X", uc);
      szOut += sz;
    }
  }
  return szOut;
}

std::string DisplayName(const std::string& szBytes) {
  std::string sz = szBytes;
  while (!sz.empty() && (sz.back() == '\0' || sz.back() == ' ')) sz.pop_back();
  return DisplayText(sz);
}

std::string CrcText(std::int64_t nCrc) {
  char sz[16];
  if (nCrc >= 0 && nCrc <= 0xFFFF) {
    std::snprintf(sz, sizeof sz, "0x%04llX", static_cast<unsigned long long>(nCrc));
  } else {
    std::snprintf(sz, sizeof sz, "%lld", static_cast<long long>(nCrc));
  }
  return sz;
}

void Console::LineLocked(const std::string& szLine) {
  if (m_barShown) m_err << kClearLine;
  m_err << szLine << '\n';
  if (m_barShown) DrawBarLocked();
  m_err.flush();
}

void Console::Status(const std::string& szText) {
  if (m_quiet) return;
  // Version texts in status lines carry the zero padding of their field; the
  // line shows the text without it (the JSON keeps every byte).
  std::string szShown = szText;
  while (!szShown.empty() && szShown.back() == '\0') szShown.pop_back();
  std::lock_guard<std::mutex> lock(m_mutex);
  LineLocked(DisplayText(szShown));
}

void Console::Note(const std::string& szText) {
  if (m_quiet) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  LineLocked("bootload: " + szText);
}

void Console::Error(const std::string& szText, std::optional<Bootloader::Outcome> eReason) {
  std::string szLine = "bootload: error: ";
  if (eReason) szLine.append(Bootloader::OutcomeText(*eReason)).append(": ");
  szLine += szText;
  std::lock_guard<std::mutex> lock(m_mutex);
  LineLocked(szLine);
}

void Console::BeginProgress(std::int64_t nTotalBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_inProgress = true;
  m_barShown = false;
  m_totalBytes = nTotalBytes;
  m_percent = 0;
  m_lastDecile = 0;
  m_retries = 0;
  m_reported = false;
}

std::int64_t Console::NowMS() const {
  if (m_nowMS) return m_nowMS();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Console::RateLocked(const char* szSep) const {
  std::string szOut;
  char sz[96];
  const std::int64_t nDone = m_totalBytes * std::max(0, std::min(m_percent, 100)) / 100;
  // The rate counts from the first progress report, so that the pauses before
  // the data phase (an erase) do not enter it; under a second it says nothing.
  const std::int64_t nElapsedMS = m_reported ? NowMS() - m_firstReportMS : 0;
  const std::int64_t nSince = nDone - m_bytesAtFirstReport;
  if (m_totalBytes > 0 && nSince > 0 && nElapsedMS >= kRateAfterMS) {
    const double dRate = static_cast<double>(nSince) * 1000.0 / static_cast<double>(nElapsedMS);
    const long long nLeft = std::llround(static_cast<double>(m_totalBytes - nDone) / dRate);
    std::snprintf(sz, sizeof sz, "%s%.1f KiB/s%s%lld:%02lld left", szSep, dRate / 1024.0, szSep,
                  nLeft / 60, nLeft % 60);
    szOut += sz;
  }
  if (m_retries > 0) {
    std::snprintf(sz, sizeof sz, "%s%d %s", szSep, m_retries, m_retries == 1 ? "retry" : "retries");
    szOut += sz;
  }
  return szOut;
}

void Console::DrawBarLocked() {
  const std::int32_t nPercent = std::max(0, std::min(m_percent, 100));
  const int nFilled = nPercent * kBarWidth / 100;
  // Built in place: g++ 12 at -O3 sees a false overlap in `"[" + std::string(...)`.
  std::string szBar;
  szBar.reserve(kBarWidth + 2);
  szBar += '[';
  szBar.append(static_cast<std::size_t>(nFilled), '#');
  szBar.append(static_cast<std::size_t>(kBarWidth - nFilled), '.');
  szBar += ']';
  char sz[160];
  std::snprintf(sz, sizeof sz, " %3d%%", m_percent);
  szBar += sz;
  if (m_totalBytes > 0) {
    const std::int64_t nDone = m_totalBytes * nPercent / 100;
    szBar += "  " + Bytes(nDone, m_totalBytes) + " of " + Bytes(m_totalBytes, m_totalBytes);
  }
  szBar += RateLocked("  ");
  m_err << kClearLine << szBar;
}

void Console::Progress(std::int32_t nPercent, bool bError) {
  if (m_quiet) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (bError) {
    LineLocked("bootload: transfer error reported");
    return;
  }
  m_percent = nPercent;
  if (!m_reported) {
    m_reported = true;
    m_firstReportMS = NowMS();
    m_bytesAtFirstReport = m_totalBytes * std::max(0, std::min(nPercent, 100)) / 100;
  }
  if (m_terminal) {
    m_barShown = true;
    DrawBarLocked();
    m_err.flush();
    return;
  }
  const std::int32_t nDecile = nPercent / kLinePercentStep;
  if (nDecile <= m_lastDecile) return;
  m_lastDecile = nDecile;
  std::string szLine = "progress " + std::to_string(nPercent) + "%";
  std::string szDetails;
  if (m_totalBytes > 0) {
    szDetails = std::to_string(m_totalBytes * std::max(0, std::min(nPercent, 100)) / 100) + " of " +
                std::to_string(m_totalBytes) + " bytes";
  }
  const std::string szRate = RateLocked(", ");
  // Without a byte count the rate's leading separator goes.
  szDetails += szDetails.empty() && !szRate.empty() ? szRate.substr(2) : szRate;
  if (!szDetails.empty()) szLine += " (" + szDetails + ")";
  LineLocked(szLine);
}

void Console::EndProgress() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_barShown) {
    m_err << '\n';
    m_err.flush();
  }
  m_barShown = false;
  m_inProgress = false;
}

void Console::CountRetry() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_retries;
  if (m_barShown && !m_quiet) {
    DrawBarLocked();
    m_err.flush();
  }
}

void Console::TraceLine(const std::string& szLine) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LineLocked(szLine);
}

}  // namespace Bootload
