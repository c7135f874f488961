// The digits of a record are decoded several at a time; every pair of hex
// digits (either case) must still decode to its byte, and every other
// character must be found, at every position of a record: the vector step
// (where there is one) and the byte loop after it.
#include "core/HexPairs.h"
#include "core/ImageLoader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Bootloader;
using namespace Bootloader::Core;

namespace {

constexpr char kDigits[] = "0123456789ABCDEFabcdef";

void AppendHex(std::string& szOut, unsigned nByte) {
  constexpr char kUpper[] = "0123456789ABCDEF";
  szOut.push_back(kUpper[(nByte >> 4) & 0x0FU]);
  szOut.push_back(kUpper[nByte & 0x0FU]);
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Records of 21 data bytes: sixteen go through the vector step, five through
// the byte loop.
constexpr std::size_t kDataBytes = 21;

}  // namespace

// Record r holds hex pair r at position nAt and "00" elsewhere.
TEST(DecodeImageText, EveryHexPairDecodesAtEveryRecordPosition) {
  std::vector<std::uint8_t> image(kImageSizeBytes);
  for (std::size_t nAt = 0; nAt < kDataBytes; ++nAt) {
    std::string szText = "S0030000FC\n";
    std::vector<std::uint8_t> expected;
    for (const char cHigh : std::string(kDigits)) {
      for (const char cLow : std::string(kDigits)) {
        const auto nAddress = static_cast<std::uint32_t>(expected.size());
        const auto ucByte = static_cast<std::uint8_t>(DigitValue(cHigh) << 4 | DigitValue(cLow));
        std::string szRecord = "S2";
        const unsigned nCount = 3 + kDataBytes + 1;
        AppendHex(szRecord, nCount);
        unsigned nSum = nCount;
        for (int nShift = 16; nShift >= 0; nShift -= 8) {
          AppendHex(szRecord, (nAddress >> nShift) & 0xFFU);
          nSum += (nAddress >> nShift) & 0xFFU;
        }
        for (std::size_t i = 0; i < kDataBytes; ++i) {
          if (i == nAt) {
            szRecord.push_back(cHigh);
            szRecord.push_back(cLow);
            expected.push_back(ucByte);
            nSum += ucByte;
          } else {
            szRecord += "00";
            expected.push_back(0);
          }
        }
        AppendHex(szRecord, 0xFFU - (nSum & 0xFFU));
        szText += szRecord + "\n";
      }
    }
    const ImageLoadResult result =
        DecodeImageText(szText, ImageSpan(image.data(), kImageSizeBytes));
    ASSERT_EQ(result.eOutcome, ImageLoadOutcome::Loaded) << "position " << nAt;
    ASSERT_EQ(static_cast<std::size_t>(result.nSizeOfProgFile), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(image[i], expected[i]) << "position " << nAt << ", byte " << i;
    }
  }
}

TEST(DecodeHexPairs, EveryOtherCharacterIsFoundAtEveryPosition) {
  const std::string szGood(2 * kDataBytes, '7');
  std::uint8_t out[kDataBytes];
  unsigned nSum = 0;
  ASSERT_TRUE(
      DecodeHexPairs(reinterpret_cast<const unsigned char*>(szGood.data()), kDataBytes, out, nSum));
  EXPECT_EQ(nSum, 0x77U * kDataBytes);
  for (std::size_t nAt = 0; nAt < szGood.size(); ++nAt) {
    for (int c = 0; c < 256; ++c) {
      std::string sz = szGood;
      sz[nAt] = static_cast<char>(c);
      const auto* p = reinterpret_cast<const unsigned char*>(sz.data());
      const bool bHex = DigitValue(static_cast<char>(c)) >= 0;
      unsigned nIgnored = 0;
      ASSERT_EQ(DecodeHexPairs(p, kDataBytes, out, nIgnored), bHex) << nAt << " " << c;
      ASSERT_EQ(FirstNonHex(p, sz.size()), bHex ? sz.size() : nAt) << nAt << " " << c;
      if (bHex) {
        ASSERT_EQ(out[nAt / 2],
                  nAt % 2 == 0 ? (DigitValue(sz[nAt]) << 4 | 7) : (0x70 | DigitValue(sz[nAt])));
      }
    }
  }
}
