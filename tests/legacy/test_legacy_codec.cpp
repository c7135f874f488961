/*
 * Checks the pure helpers of the text protocol with fixed inputs: the image checksum, the parsing
 * of a unit's answers, the line time, the baud rate letters and the status texts. No device or
 * clock is involved. The parsers work on a whole answer that has already been collected, and they
 * use an empty optional to tell an unusable answer from a valid one.
 */
#include "core/LegacyCodec.h"
#include "core/StatusText.h"
#include "legacy/LegacyStatusTexts.h"

#include <bootloader/core/Crc16Word.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Bootloader;
using namespace Bootloader::Core;
using namespace Bootloader::Legacy;

namespace {

std::uint16_t ChecksumOfText(const std::string& sz) {
  const std::vector<std::uint8_t> bytes(sz.begin(), sz.end());
  return ImageChecksum(bytes);
}

}  // namespace

TEST(Crc16Word, ImageChecksumCheckValues) {
  EXPECT_EQ(ChecksumOfText("ab"), 0xE9E0);
  EXPECT_EQ(ChecksumOfText("abc"), 0xE9E0);  // the odd last byte is left out
  EXPECT_EQ(ChecksumOfText("abcd"), 0x638A);
  EXPECT_EQ(ChecksumOfText("123456789"), 0x2CEB);
  EXPECT_EQ(ChecksumOfText(""), 0x0000);
}

// The lengths lie around 4096 and include odd ones. An odd length must give the same value as the
// length one below it.
TEST(Crc16Word, ImageChecksumIsTheWordStepChain) {
  // The checksum's one lookup a word gives what the word steps give.
  std::vector<std::uint8_t> image(4103);
  std::uint32_t nState = 7;
  // A small generator with a fixed start value fills the image. Unsigned overflow wraps by
  // definition, so the bytes are the same on every platform.
  for (auto& b : image)
    b = static_cast<std::uint8_t>((nState = nState * 1103515245U + 12345U) >> 23);
  for (const std::size_t nLength :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4096}, std::size_t{4097},
        std::size_t{4100}, std::size_t{4102}, std::size_t{4103}}) {
    std::uint16_t uExpected = 0;
    // Writing i + 1 < nLength drops an odd last byte and also copes with length 0, where nLength -
    // 1 would wrap round. The first byte of each pair is the high one.
    for (std::size_t i = 0; i + 1 < nLength; i += 2) {
      uExpected = Crc16Word(uExpected, static_cast<std::uint16_t>((image[i] << 8) | image[i + 1]));
    }
    EXPECT_EQ(ImageChecksum({image.data(), nLength}), uExpected) << nLength;
  }
}

TEST(Crc16Word, FoldsTheHighByteIntoTheLowByte) {
  // One word equals the CRC-16/ARC step over its low byte with the high byte
  // XORed into the result.
  EXPECT_EQ(Crc16Word(0, 0x0061), 0xE8C1);
  EXPECT_EQ(Crc16Word(0, 0x6200), 0x0062);
  // The low byte cancels the low half of the state, which leaves the shifted state 0x00FF; XOR
  // with the high byte 0xFF then gives 0.
  EXPECT_EQ(Crc16Word(0xFFFF, 0xFFFF), 0x0000);
}

TEST(ChecksumText, FourUppercaseDigitsWithLeadingZeros) {
  EXPECT_EQ(ChecksumText(0x00AB), "00AB");
  EXPECT_EQ(ChecksumText(0xE9E0), "E9E0");
  EXPECT_EQ(ChecksumText(0), "0000");
}

// Only CR separates lines, so an LF stays at the front of the next one. Empty lines are dropped,
// which is why "\r\r$End" gives no lines at all.
TEST(VersionLines, CutAtEndMarkAndSplitAtCr) {
  struct Case {
    std::string szAnswer;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"BL 1.0\rApp A\r\rApp B\r$End\rtrailing", {"BL 1.0", "App A", "App B"}},
      {"$End\rX", {"$End", "X"}},  // a mark standing first does not cut
      {"A\r\nB\r\n$End", {"A", "\nB", "\n"}},
      {"\r\r$End", {}},
      {"", {}},
      {"one line", {"one line"}},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionLines(c.szAnswer), c.lines) << c.szAnswer;
}

// The result is the zero-based position of the character: "001" gives 2. A '1' wins over an
// earlier '2', so "2x1" gives 2 as well. The value -1 is a valid answer, while nullopt means the
// answer can't be used.
TEST(ActiveSlotOf, FirstOneElseFirstTwoElseNoSlotForZerosOnly) {
  struct Case {
    const char* szAnswer;
    std::optional<std::int32_t> nSlot;
  };
  const Case cases[] = {
      {"001", 2},
      {"2x1", 2},
      {"x2", 1},
      // No slot runs: '0's, with blanks and line ends around or between them.
      {"000", -1},
      {"000\r\n", -1},
      {" 0 0\t0\r", -1},
      {"0", -1},
      // Neither a slot nor the no-slot answer.
      {"0x0", std::nullopt},
      {"000\r\nERR", std::nullopt},
      {"\r\n", std::nullopt},
      {"  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ActiveSlotOf(c.szAnswer), c.nSlot) << c.szAnswer;
}

// Length alone isn't enough: "12 4" and "-123" have four characters, but a blank or a sign is no
// hex digit.
TEST(CrcGroupOf, ExactlyFourHexDigits) {
  EXPECT_EQ(CrcGroupOf("12aB"), 0x12AB);
  EXPECT_EQ(CrcGroupOf("FFFF"), 0xFFFF);
  EXPECT_EQ(CrcGroupOf("12 4"), std::nullopt);
  EXPECT_EQ(CrcGroupOf("-123"), std::nullopt);
  EXPECT_EQ(CrcGroupOf("123"), std::nullopt);
}

// 128 bytes are 1280 bits, which take 133.3 ms at 9600 baud and give 134. Rounding up also keeps a
// single byte at 115200 baud from becoming 0 ms.
TEST(LineTimeMS, TenBitsPerByteRoundedUp) {
  EXPECT_EQ(LineTimeMS(128, 9600), 134);
  EXPECT_EQ(LineTimeMS(128, 19200), 67);
  EXPECT_EQ(LineTimeMS(128, 38400), 34);
  EXPECT_EQ(LineTimeMS(128, 57600), 23);
  EXPECT_EQ(LineTimeMS(128, 115200), 12);
  EXPECT_EQ(LineTimeMS(44, 115200), 4);
  EXPECT_EQ(LineTimeMS(1, 115200), 1);
}

TEST(BaudChangeLetter, OneLetterPerDownloadSpeed) {
  EXPECT_EQ(BaudChangeLetter(19200), 'z');
  EXPECT_EQ(BaudChangeLetter(38400), 'y');
  EXPECT_EQ(BaudChangeLetter(57600), 'r');
  EXPECT_EQ(BaudChangeLetter(115200), 'q');
  // 9600 is a valid download speed without a change letter, so an empty result here doesn't mean
  // the speed is unsupported.
  EXPECT_EQ(BaudChangeLetter(9600), std::nullopt);
  EXPECT_FALSE(IsDownloadBaudRate(4800));
  EXPECT_TRUE(IsDownloadBaudRate(9600));
}

TEST(AsciiText, BytesAbove7FReadAsQuestionMark) {
  const std::vector<std::uint8_t> bytes = {'O', 0x80, 'K', 0xFF, 0x00};
  // The length is given because the text ends in a zero byte, which a plain literal would lose.
  EXPECT_EQ(AsciiText(bytes), std::string("O?K?\0", 5));
}

TEST(StatusTexts, NumbersInDecimal) {
  EXPECT_EQ(FillText(kStatusErasingSlot, {1}), "Erasing Application Slot 1");
  EXPECT_EQ(FillText(kStatusChangingBaudrate, {115200}), "Changing Baudrate to 115200");
  EXPECT_EQ(FillText(kStatusFlashSector, {0}), "Flash Sector 0 Downloading");
}
