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
      : m_at(szText.data()),
        m_end(m_at + szText.size()),
        m_nextLf(Find('\n')),
        m_nextCr(Find('\r')) {}

  // The next line without its line end; false at the end of the text.
  bool Next(std::string_view& szLine) {
    if (m_at == m_end) return false;
    // The next LF and the next CR are each searched once and kept until
    // passed, so a text with one kind of line end is searched for the other
    // kind once, and every character is looked at once for each kind.
    if (m_nextLf < m_at) m_nextLf = Find('\n');
    if (m_nextCr < m_at) m_nextCr = Find('\r');
    const char* const pStart = m_at;
    m_at = m_nextLf < m_nextCr ? m_nextLf : m_nextCr;
    szLine = std::string_view(pStart, static_cast<std::size_t>(m_at - pStart));
    ++m_line;
    if (m_at != m_end) {
      LineEnd eEnd = LineEnd::Lf;
      if (*m_at == '\r') {
        eEnd = LineEnd::Cr;
        if (m_at + 1 != m_end && m_at[1] == '\n') {
          eEnd = LineEnd::CrLf;
          ++m_at;
        }
      }
      ++m_at;
      if (m_lineEnds == LineEnd::None) {
        m_lineEnds = eEnd;
      } else if (m_lineEnds != eEnd) {
        m_lineEnds = LineEnd::Mixed;
      }
    }
    return true;
  }

  // The number of the line Next gave last, from 1.
  [[nodiscard]] std::uint64_t Line() const { return m_line; }
  [[nodiscard]] LineEnd LineEnds() const { return m_lineEnds; }

 private:
  [[nodiscard]] const char* Find(char c) const {
    if (m_at == m_end) return m_end;
    const void* pFound = std::memchr(m_at, c, static_cast<std::size_t>(m_end - m_at));
    return pFound != nullptr ? static_cast<const char*>(pFound) : m_end;
  }

  const char* m_at;
  const char* m_end;
  const char* m_nextLf;
  const char* m_nextCr;
  std::uint64_t m_line = 0;
  LineEnd m_lineEnds = LineEnd::None;
};

}  // namespace Bootloader::Core
