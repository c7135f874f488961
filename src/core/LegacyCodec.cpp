#include "core/LegacyCodec.h"

#include "core/LegacyProtocol.h"

#include <bootloader/core/Crc16Word.h>

#include <array>
#include <cmath>
#include <cstdio>

namespace Bootloader::Core {

namespace {

// Crc16Word's eight bit steps over a value below 256. The steps are linear in
// the value, and a high byte alone only shifts down by eight, so the steps
// over any 16-bit x are (x >> 8) ^ kWordSteps[x & 0xFF]: one lookup a word.
constexpr std::array<std::uint16_t, 256> kWordSteps = [] {
  std::array<std::uint16_t, 256> table{};
  for (unsigned b = 0; b < table.size(); ++b) {
    unsigned crc = b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xA001U : crc >> 1;
    table[b] = static_cast<std::uint16_t>(crc);
  }
  return table;
}();

}  // namespace

std::string AsciiText(std::span<const std::uint8_t> bytes) {
  std::string szText;
  szText.reserve(bytes.size());
  for (const std::uint8_t b : bytes) szText.push_back(b > 0x7F ? '?' : static_cast<char>(b));
  return szText;
}

std::vector<std::string> VersionLines(std::string_view szAnswer) {
  const std::size_t nEnd = szAnswer.find(kVersionEndMark);
  if (nEnd != std::string_view::npos && nEnd > 0) szAnswer = szAnswer.substr(0, nEnd);
  std::vector<std::string> lines;
  std::size_t nStart = 0;
  while (nStart <= szAnswer.size()) {
    std::size_t nSep = szAnswer.find(kVersionLineSeparator, nStart);
    if (nSep == std::string_view::npos) nSep = szAnswer.size();
    if (nSep > nStart) lines.emplace_back(szAnswer.substr(nStart, nSep - nStart));
    nStart = nSep + 1;
  }
  return lines;
}

std::optional<std::int32_t> ActiveSlotOf(std::string_view szAnswer) {
  for (const char c : {'1', '2'}) {
    const std::size_t nAt = szAnswer.find(c);
    if (nAt != std::string_view::npos) return static_cast<std::int32_t>(nAt);
  }
  // A unit whose every slot is idle answers with one '0' per slot.
  bool bAnyZero = false;
  for (const char c : szAnswer) {
    if (c == '0') {
      bAnyZero = true;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return std::nullopt;
    }
  }
  if (bAnyZero) return kNoActiveSlot;
  return std::nullopt;
}

std::optional<std::int32_t> CrcGroupOf(std::string_view szGroup) {
  if (szGroup.size() != kCrcGroupChars) return std::nullopt;
  std::int32_t nValue = 0;
  for (const char c : szGroup) {
    int nDigit = 0;
    if (c >= '0' && c <= '9') {
      nDigit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      nDigit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      nDigit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    nValue = nValue * 16 + nDigit;
  }
  return nValue;
}

std::uint16_t ImageChecksum(std::span<const std::uint8_t> image) {
  // Crc16Word from 0 over each big-endian word, by the table.
  unsigned crc = 0;
  const std::uint8_t* const p = image.data();
  for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
    const unsigned x = crc ^ ((static_cast<unsigned>(p[i]) << 8) | p[i + 1]);
    crc = (x >> 8) ^ kWordSteps[x & 0xFFU];
  }
  return static_cast<std::uint16_t>(crc);
}

std::string ChecksumText(std::uint16_t uChecksum) {
  char szText[5];
  std::snprintf(szText, sizeof szText, "%04X", static_cast<unsigned>(uChecksum));
  return szText;
}

std::int64_t LineTimeMS(std::size_t nBytes, std::int32_t nBaudRate) {
  return static_cast<std::int64_t>(
      std::ceil((kByteLineTimeMSPerBaud / nBaudRate) * static_cast<double>(nBytes)));
}

std::optional<std::uint8_t> BaudChangeLetter(std::int32_t nBaudRate) {
  switch (nBaudRate) {
    case 19200:
      return static_cast<std::uint8_t>('z');
    case 38400:
      return static_cast<std::uint8_t>('y');
    case 57600:
      return static_cast<std::uint8_t>('r');
    case 115200:
      return static_cast<std::uint8_t>('q');
    default:
      return std::nullopt;
  }
}

bool IsDownloadBaudRate(std::int32_t nBaudRate) {
  return nBaudRate == kCommandBaudRate || BaudChangeLetter(nBaudRate).has_value();
}

}  // namespace Bootloader::Core
