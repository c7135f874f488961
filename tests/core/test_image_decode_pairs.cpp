// The data bytes of a record are decoded several at a time; every pair of
// characters must still decode as GetDataByte gives it, cut to a byte, at
// every position of a record, in the checksum as well as in the image.
#include "core/ImageLoader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace Bootloader;
using namespace Bootloader::Core;

namespace {

void AppendHex(std::string& szOut, unsigned nByte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  szOut.push_back(kDigits[(nByte >> 4) & 0x0FU]);
  szOut.push_back(kDigits[nByte & 0x0FU]);
}

bool EndsLine(int c) { return c == '\r' || c == '\n'; }

}  // namespace

// Records of 21 data bytes: sixteen go through the vector step (where there is
// one), four through the wide step, one through the byte loop after it.
// Record r holds pair r at position nAt and "00" elsewhere.
TEST(DecodeImageText, EveryCharacterPairDecodesAtEveryRecordPosition) {
  constexpr std::size_t kDataBytes = 21;
  std::vector<std::uint8_t> image(kImageSizeBytes);
  for (std::size_t nAt = 0; nAt < kDataBytes; ++nAt) {
    std::string szText = "S0030000FC\n";
    std::vector<std::uint8_t> expected;
    for (int nPair = 0; nPair < 65536; ++nPair) {
      const int cHigh = nPair >> 8;
      const int cLow = nPair & 0xFF;
      if (EndsLine(cHigh) || EndsLine(cLow)) continue;
      const auto nAddress = static_cast<std::uint32_t>(expected.size());
      const auto ucByte = static_cast<std::uint8_t>(
          GetDataByte(static_cast<std::uint16_t>(cHigh), static_cast<std::uint16_t>(cLow)));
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
          szRecord.push_back(static_cast<char>(cHigh));
          szRecord.push_back(static_cast<char>(cLow));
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
    const ImageLoadResult result =
        DecodeImageText(szText, ImageSpan(image.data(), kImageSizeBytes));
    ASSERT_EQ(result.eOutcome, ImageLoadOutcome::Loaded) << "position " << nAt;
    ASSERT_EQ(static_cast<std::size_t>(result.nSizeOfProgFile), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(image[i], expected[i]) << "position " << nAt << ", byte " << i;
    }
  }
}
