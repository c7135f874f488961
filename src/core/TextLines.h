// The line walk of the text image readers: lines end at LF, CR LF or CR, and
// the line ends seen are kept, for the reader's facts.
#pragma once

#include "core/ImageFormats.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Bootloader::Core {

// No record of either text format is this long; a longer line is refused
// before it is looked at.
inline constexpr std::size_t kMaxRecordLineChars = 1024;

class TextLines {
 public:
  explicit TextLines(std::string_view szText) : m_p(szText.data()), m_pEnd(m_p + szText.size()) {}

  // The next line without its line end; false at the end of the text.
  bool Next(std::string_view& szLine) {
    if (m_p == m_pEnd) return false;
    const char* const pStart = m_p;
    while (m_p != m_pEnd && *m_p != '\n' && *m_p != '\r') ++m_p;
    szLine = std::string_view(pStart, static_cast<std::size_t>(m_p - pStart));
    ++m_nLine;
    if (m_p != m_pEnd) {
      ELineEnd eEnd = ELineEnd::eLf;
      if (*m_p == '\r') {
        eEnd = ELineEnd::eCr;
        if (m_p + 1 != m_pEnd && m_p[1] == '\n') {
          eEnd = ELineEnd::eCrLf;
          ++m_p;
        }
      }
      ++m_p;
      if (m_eEnd == ELineEnd::eNone) {
        m_eEnd = eEnd;
      } else if (m_eEnd != eEnd) {
        m_eEnd = ELineEnd::eMixed;
      }
    }
    return true;
  }

  // The number of the line Next gave last, from 1.
  [[nodiscard]] std::uint64_t Line() const { return m_nLine; }
  [[nodiscard]] ELineEnd LineEnds() const { return m_eEnd; }

 private:
  const char* m_p;
  const char* m_pEnd;
  std::uint64_t m_nLine = 0;
  ELineEnd m_eEnd = ELineEnd::eNone;
};

}  // namespace Bootloader::Core
