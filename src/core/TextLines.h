// The line walk of the text image readers: lines end at LF, CR LF or CR, and
// the line ends seen are kept, for the reader's facts; and the small text
// rules the readers and the recognition share.
#pragma once

#include "core/ImageFormats.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace Bootloader::Core {

// No record of either text format is this long; a longer line is refused
// before it is looked at.
inline constexpr std::size_t kMaxRecordLineChars = 1024;

// The UTF-8 byte-order mark that some editors put in front of a text.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Takes a leading byte-order mark off szText; true when there was one.
inline bool DropByteOrderMark(std::string_view& szText) {
  if (szText.substr(0, kByteOrderMark.size()) != kByteOrderMark) return false;
  szText.remove_prefix(kByteOrderMark.size());
  return true;
}

// The line without the blanks and tabs at its end, which no record has and
// no reader needs.
inline std::string_view WithoutTrailingBlanks(std::string_view szLine) {
  while (!szLine.empty() && (szLine.back() == ' ' || szLine.back() == '\t'))
    szLine.remove_suffix(1);
  return szLine;
}

class TextLines {
 public:
  explicit TextLines(std::string_view szText)
      : m_p(szText.data()),
        m_pEnd(m_p + szText.size()),
        m_pNextLf(Find('\n')),
        m_pNextCr(Find('\r')) {}

  // The next line without its line end; false at the end of the text.
  bool Next(std::string_view& szLine) {
    if (m_p == m_pEnd) return false;
    // The next LF and the next CR are each searched once and kept until
    // passed, so a text with one kind of line end is searched for the other
    // kind once, and every character is looked at once for each kind.
    if (m_pNextLf < m_p) m_pNextLf = Find('\n');
    if (m_pNextCr < m_p) m_pNextCr = Find('\r');
    const char* const pStart = m_p;
    m_p = m_pNextLf < m_pNextCr ? m_pNextLf : m_pNextCr;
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
  [[nodiscard]] const char* Find(char c) const {
    if (m_p == m_pEnd) return m_pEnd;
    const void* pFound = std::memchr(m_p, c, static_cast<std::size_t>(m_pEnd - m_p));
    return pFound != nullptr ? static_cast<const char*>(pFound) : m_pEnd;
  }

  const char* m_p;
  const char* m_pEnd;
  const char* m_pNextLf;
  const char* m_pNextCr;
  std::uint64_t m_nLine = 0;
  ELineEnd m_eEnd = ELineEnd::eNone;
};

}  // namespace Bootloader::Core
