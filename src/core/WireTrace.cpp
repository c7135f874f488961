#include "core/WireTrace.h"

#include <bootloader/core/Frame.h>

#include <algorithm>
#include <cstdio>

namespace Bootloader::Core {

bool IsUnlockByte(std::uint8_t ucType, std::size_t nIndex) {
  switch (ucType) {
    case kMsgBootloaderUpdateInit:
      return nIndex == 0;
    case kMsgBootloaderUpdateCommit:
    case kMsgExtendedBootloadCommit:
      return nIndex == 1;
    default:
      return false;
  }
}

// Must name the same types as IsUnlockByte: a type missing here would leave its CRC showing beside
// a masked byte.
bool CarriesUnlockByte(std::uint8_t ucType) {
  return ucType == kMsgBootloaderUpdateInit || ucType == kMsgBootloaderUpdateCommit ||
         ucType == kMsgExtendedBootloadCommit;
}

bool FrameTraceDecoder::Feed(std::uint8_t ucByte) {
  switch (m_state) {
    case State::Sync1:
      if (ucByte == kSyncByte1) m_state = State::Sync2;
      return false;
    case State::Sync2:
      // AA AA: the second may start the frame.
      if (ucByte == kSyncByte2) {
        m_state = State::Type;
      } else if (ucByte != kSyncByte1) {
        m_state = State::Sync1;
      }
      return false;
    case State::Type:
      m_frame = TracedFrame{};
      m_frame.ucType = ucByte;
      m_runningCrc = Crc8Step(kCrc8Table, 0, ucByte);
      m_state = State::SizeHigh;
      return false;
    case State::SizeHigh:
      m_frame.nSize = static_cast<std::uint16_t>(ucByte << 8);
      m_runningCrc = Crc8Step(kCrc8Table, m_runningCrc, ucByte);
      m_state = State::SizeLow;
      return false;
    case State::SizeLow:
      m_frame.nSize = static_cast<std::uint16_t>(m_frame.nSize | ucByte);
      m_runningCrc = Crc8Step(kCrc8Table, m_runningCrc, ucByte);
      m_frame.payload.reserve(m_frame.nSize);
      m_state = m_frame.nSize == 0 ? State::Crc : State::Payload;
      return false;
    case State::Payload: {
      const bool bSecret = m_hostToUnit && IsUnlockByte(m_frame.ucType, m_frame.payload.size());
      m_frame.payload.push_back(ucByte);
      m_frame.bSecret.push_back(bSecret);
      m_runningCrc = Crc8Step(kCrc8Table, m_runningCrc, ucByte);
      if (m_frame.payload.size() == m_frame.nSize) m_state = State::Crc;
      return bSecret;
    }
    case State::Crc: {
      // One byte of unknown value under a known CRC is found by trying 256:
      // the CRC of a frame with an unlock byte is as secret as the byte.
      const bool bSecret =
          m_hostToUnit && CarriesUnlockByte(m_frame.ucType) &&
          std::find(m_frame.bSecret.begin(), m_frame.bSecret.end(), true) != m_frame.bSecret.end();
      m_frame.ucCrc = ucByte;
      m_frame.bCrcSecret = bSecret;
      m_frame.bCrcGood = ucByte == m_runningCrc;
      m_done.push_back(std::move(m_frame));
      m_frame = TracedFrame{};
      m_state = State::Sync1;
      return bSecret;
    }
  }
  return false;
}

std::vector<TracedFrame> FrameTraceDecoder::TakeFrames() {
  std::vector<TracedFrame> out;
  // Swapping leaves m_done empty, so a frame is given out once.
  out.swap(m_done);
  return out;
}

void LineTraceDecoder::Feed(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t uc : bytes) {
    if (uc == '\r' || uc == '\n') {
      // CR LF ends one line, not two.
      if (!m_line.empty()) m_done.push_back(std::move(m_line));
      m_line.clear();
      continue;
    }
    m_line.push_back(static_cast<char>(uc));
    // The cut comes at exactly 128 bytes: 300 without a line end give two lines and leave 44
    // waiting.
    if (m_line.size() == kMaxLineBytes) {
      m_done.push_back(std::move(m_line));
      m_line.clear();
    }
  }
}

void LineTraceDecoder::EndLine() {
  if (m_line.empty()) return;
  m_done.push_back(std::move(m_line));
  m_line.clear();
}

std::vector<std::string> LineTraceDecoder::TakeLines() {
  std::vector<std::string> out;
  out.swap(m_done);
  return out;
}

std::string QuotedTraceText(std::string_view szBytes) {
  std::string szOut = "\"";
  for (const char c : szBytes) {
    const auto uc = static_cast<unsigned char>(c);
    // Quote and backslash are escaped too (\x22 and \x5C), so the closing quote and the escapes
    // stay unambiguous.
    if (uc >= 0x20 && uc < 0x7F && c != '"' && c != '\\') {
      szOut += c;
    } else {
      char sz[8];
      std::snprintf(sz, sizeof sz, "\\x%02X", uc);
      szOut += sz;
    }
  }
  szOut += '"';
  return szOut;
}

std::string TraceHex(std::span<const std::uint8_t> bytes, const std::vector<bool>& bSecret,
                     std::size_t nFirst) {
  std::string szOut;
  szOut.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) szOut += ' ';
    // Flags are indexed from the start of the payload, so a caller passing a later piece gives its
    // offset in nFirst.
    const std::size_t nAt = nFirst + i;
    if (nAt < bSecret.size() && bSecret[nAt]) {
      szOut += kTraceSecretMark;
      continue;
    }
    char sz[4];
    std::snprintf(sz, sizeof sz, "%02X", bytes[i]);
    szOut += sz;
  }
  return szOut;
}

std::string TraceFrameText(const TracedFrame& frame, std::size_t nMaxPayload) {
  char sz[48];
  std::snprintf(sz, sizeof sz, "type 0x%02X size %u payload", frame.ucType,
                static_cast<unsigned>(frame.nSize));
  std::string szOut = sz;
  const std::size_t nShown = std::min(frame.payload.size(), nMaxPayload);
  if (nShown > 0) {
    szOut += ' ';
    szOut += TraceHex(std::span(frame.payload).first(nShown), frame.bSecret);
  }
  // Marks a payload cut short: 20 bytes with a limit of 16 show 16 and then the dots.
  if (nShown < frame.payload.size()) szOut += " ...";
  szOut += " crc ";
  if (frame.bCrcSecret) {
    szOut += kTraceSecretMark;
  } else {
    std::snprintf(sz, sizeof sz, "%02X", frame.ucCrc);
    szOut += sz;
  }
  szOut += frame.bCrcGood ? " good" : " bad";
  return szOut;
}

}  // namespace Bootloader::Core
