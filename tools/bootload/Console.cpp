#include "Console.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

namespace Bootload {

namespace {

constexpr int kBarWidth = 30;
constexpr std::int32_t kLinePercentStep = 10;
constexpr const char* kszClearLine = "\r\033[K";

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

void Console::Error(const std::string& szText) {
  std::lock_guard<std::mutex> lock(m_mutex);
  LineLocked("bootload: error: " + szText);
}

void Console::BeginProgress(std::int64_t nTotalBytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bInProgress = true;
  m_bBarShown = false;
  m_nTotalBytes = nTotalBytes;
  m_nPercent = 0;
  m_nLastDecile = 0;
  m_bReported = false;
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
    // The rate counts from the first progress report, so that the pauses
    // before the data phase (an erase) do not enter it.
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_firstReport).count();
    const std::int64_t nSince = nDone - m_nBytesAtFirstReport;
    if (nSince > 0 && dSeconds > 0.0) {
      const double dRate = static_cast<double>(nSince) / dSeconds;
      const auto nLeft =
          static_cast<long long>(static_cast<double>(m_nTotalBytes - nDone) / dRate + 0.5);
      std::snprintf(sz, sizeof sz, "  %s/s  %lld:%02lld left",
                    Bytes(static_cast<std::int64_t>(dRate), m_nTotalBytes).c_str(), nLeft / 60,
                    nLeft % 60);
      szBar += sz;
    }
  }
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
    m_firstReport = std::chrono::steady_clock::now();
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
  if (m_nTotalBytes > 0) {
    szLine += " (" + std::to_string(m_nTotalBytes * std::max(0, std::min(nPercent, 100)) / 100) +
              " of " + std::to_string(m_nTotalBytes) + " bytes)";
  }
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

}  // namespace Bootload
