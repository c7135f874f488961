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

constexpr unsigned WordStep(unsigned x) { return (x >> 8) ^ kWordSteps[x & 0xFFU]; }

// The word step applied k times (k = 1..4) to a low byte b and to a high byte
// b << 8: kRepeated[k - 1][0][b] and [1][b]. Being linear, k steps over any
// word are the two lookups XORed, so four words fold into the checksum with
// one dependent step: c' = S4(c) ^ S4(w1) ^ S3(w2) ^ S2(w3) ^ S1(w4).
constexpr std::array<std::array<std::array<std::uint16_t, 256>, 2>, 4> kRepeated = [] {
  std::array<std::array<std::array<std::uint16_t, 256>, 2>, 4> table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned lo = b;
    unsigned hi = b << 8;
    for (std::size_t k = 0; k < 4; ++k) {
      lo = WordStep(lo);
      hi = WordStep(hi);
      table[k][0][b] = static_cast<std::uint16_t>(lo);
      table[k][1][b] = static_cast<std::uint16_t>(hi);
    }
  }
  return table;
}();

// The word step applied nSteps times to x.
inline unsigned Steps(std::size_t nSteps, unsigned x) {
  return kRepeated[nSteps - 1][0][x & 0xFFU] ^ kRepeated[nSteps - 1][1][x >> 8];
}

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
  // Crc16Word from 0 over each big-endian word: four words a step by the
  // repeated-step tables, the rest one by one.
  const std::uint8_t* const p = image.data();
  const auto word = [p](std::size_t i) { return (static_cast<unsigned>(p[i]) << 8) | p[i + 1]; };
  const std::size_t nWords = image.size() / 2;
  unsigned crc = 0;
  std::size_t w = 0;
  for (; w + 4 <= nWords; w += 4) {
    const std::size_t i = 2 * w;
    crc = Steps(4, crc ^ word(i)) ^ Steps(3, word(i + 2)) ^ Steps(2, word(i + 4)) ^
          Steps(1, word(i + 6));
  }
  for (; w < nWords; ++w) crc = WordStep(crc ^ word(2 * w));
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
