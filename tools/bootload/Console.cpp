#include "Console.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace Bootload {

namespace {

constexpr int kBarWidth = 30;
constexpr std::int32_t kLinePercentStep = 10;
constexpr const char* kszClearLine = "\r\033[K";
constexpr std::int64_t kRateAfterMS = 1000;

// A byte count in the unit that suits the total.
std::string Bytes(std::int64_t nBytes, std::int64_t nTotal) {
  char sz[32];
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
    const auto uc = static_cast<unsigned char>(c);
    if (uc >= 0x20 && uc < 0x7F) {
      szOut += c;
    } else if (uc >= 0xA0) {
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
  if (m_bBarShown) m_err << kszClearLine;
  m_err << szLine << '\n';
  if (m_bBarShown) DrawBarLocked();
  m_err.flush();
}

void Console::Status(const std::string& szText) {
  if (m_bQuiet) return;
  // Version texts in status lines carry the zero padding of their field; the
  // line shows the text without it (the JSON keeps every byte).
  std::string szShown = szText;
  while (!szShown.empty() && szShown.back() == '\0') szShown.pop_back();
  std::lock_guard<std::mutex> lock(m_mutex);
  LineLocked(DisplayText(szShown));
}

void Console::Note(const std::string& szText) {
  if (m_bQuiet) return;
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
  m_bInProgress = true;
  m_bBarShown = false;
  m_nTotalBytes = nTotalBytes;
  m_nPercent = 0;
  m_nLastDecile = 0;
  m_nRetries = 0;
  m_bReported = false;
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
  const std::int64_t nDone = m_nTotalBytes * std::max(0, std::min(m_nPercent, 100)) / 100;
  // The rate counts from the first progress report, so that the pauses before
  // the data phase (an erase) do not enter it; under a second it says nothing.
  const std::int64_t nElapsedMS = m_bReported ? NowMS() - m_nFirstReportMS : 0;
  const std::int64_t nSince = nDone - m_nBytesAtFirstReport;
  if (m_nTotalBytes > 0 && nSince > 0 && nElapsedMS >= kRateAfterMS) {
    const double dRate = static_cast<double>(nSince) * 1000.0 / static_cast<double>(nElapsedMS);
    const auto nLeft =
        static_cast<long long>(static_cast<double>(m_nTotalBytes - nDone) / dRate + 0.5);
    std::snprintf(sz, sizeof sz, "%s%.1f KiB/s%s%lld:%02lld left", szSep, dRate / 1024.0, szSep,
                  nLeft / 60, nLeft % 60);
    szOut += sz;
  }
  if (m_nRetries > 0) {
    std::snprintf(sz, sizeof sz, "%s%d %s", szSep, m_nRetries,
                  m_nRetries == 1 ? "retry" : "retries");
    szOut += sz;
  }
  return szOut;
}

void Console::DrawBarLocked() {
  const std::int32_t nPercent = std::max(0, std::min(m_nPercent, 100));
  const int nFilled = nPercent * kBarWidth / 100;
  // Built in place: g++ 12 at -O3 sees a false overlap in `"[" + std::string(...)`.
  std::string szBar;
  szBar.reserve(kBarWidth + 2);
  szBar += '[';
  szBar.append(static_cast<std::size_t>(nFilled), '#');
  szBar.append(static_cast<std::size_t>(kBarWidth - nFilled), '.');
  szBar += ']';
  char sz[160];
  std::snprintf(sz, sizeof sz, " %3d%%", m_nPercent);
  szBar += sz;
  if (m_nTotalBytes > 0) {
    const std::int64_t nDone = m_nTotalBytes * nPercent / 100;
    szBar += "  " + Bytes(nDone, m_nTotalBytes) + " of " + Bytes(m_nTotalBytes, m_nTotalBytes);
  }
  szBar += RateLocked("  ");
  m_err << kszClearLine << szBar;
}

void Console::Progress(std::int32_t nPercent, bool bError) {
  if (m_bQuiet) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (bError) {
    LineLocked("bootload: transfer error reported");
    return;
  }
  m_nPercent = nPercent;
  if (!m_bReported) {
    m_bReported = true;
    m_nFirstReportMS = NowMS();
    m_nBytesAtFirstReport = m_nTotalBytes * std::max(0, std::min(nPercent, 100)) / 100;
  }
  if (m_bTerminal) {
    m_bBarShown = true;
    DrawBarLocked();
    m_err.flush();
    return;
  }
  const std::int32_t nDecile = nPercent / kLinePercentStep;
  if (nDecile <= m_nLastDecile) return;
  m_nLastDecile = nDecile;
  std::string szLine = "progress " + std::to_string(nPercent) + "%";
  std::string szDetails;
  if (m_nTotalBytes > 0) {
    szDetails = std::to_string(m_nTotalBytes * std::max(0, std::min(nPercent, 100)) / 100) +
                " of " + std::to_string(m_nTotalBytes) + " bytes";
  }
  const std::string szRate = RateLocked(", ");
  // Without a byte count the rate's leading separator goes.
  szDetails += szDetails.empty() && !szRate.empty() ? szRate.substr(2) : szRate;
  if (!szDetails.empty()) szLine += " (" + szDetails + ")";
  LineLocked(szLine);
}

void Console::EndProgress() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bBarShown) {
    m_err << '\n';
    m_err.flush();
  }
  m_bBarShown = false;
  m_bInProgress = false;
}

void Console::CountRetry() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_nRetries;
  if (m_bBarShown && !m_bQuiet) {
    DrawBarLocked();
    m_err.flush();
  }
}

void Console::TraceLine(const std::string& szLine) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LineLocked(szLine);
}

}  // namespace Bootload
