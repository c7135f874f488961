// The CRC-8 taken eight bytes a step must give the byte step's value for every
// length, alignment and running CRC, and the frame parser must take the same
// frames whichever way it sums a payload.
#include <bootloader/core/Frame.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

using namespace Bootloader::Core;

namespace {

// The plain reference that the faster paths are compared with: one table lookup per byte,
// continuing from the given running CRC. Empty data returns that CRC unchanged.
std::uint8_t ByteStep(const Crc8Table& table, std::span<const std::uint8_t> data,
                      std::uint8_t ucCrc = 0) {
  for (const std::uint8_t ucByte : data) ucCrc = Crc8Step(table, ucCrc, ucByte);
  return ucCrc;
}

// A linear congruential generator with a fixed start, so every run sees the same bytes. Bits 16 to
// 23 are taken because the low bits of such a generator repeat after short periods.
std::vector<std::uint8_t> Noise(std::size_t nBytes) {
  std::vector<std::uint8_t> data(nBytes);
  std::uint32_t nState = 1;
  for (auto& ucByte : data) {
    nState = nState * 1103515245U + 12345U;
    ucByte = static_cast<std::uint8_t>(nState >> 16);
  }
  return data;
}

}  // namespace

TEST(Crc8Wide, CheckValueOfTheOneWireCrc) {
  constexpr std::string_view kCheck = "123456789";
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(kCheck.data()),
                                           kCheck.size());
  EXPECT_EQ(Crc8Wide(data), 0xA1);
  EXPECT_EQ(ByteStep(kCrc8Table, data), 0xA1);
}

TEST(Crc8Wide, SameAsTheByteStepForEveryLengthOffsetAndStart) {
  const std::vector<std::uint8_t> data = Noise(300);
  const std::span<const std::uint8_t> all(data);
  // Eight offsets cover every alignment of an eight-byte step, and the lengths run from 0 up to
  // the end of the data, so each possible tail of 0 to 7 bytes occurs.
  for (std::size_t nOffset = 0; nOffset < 8; ++nOffset) {
    for (std::size_t nLength = 0; nOffset + nLength <= all.size(); ++nLength) {
      for (const unsigned nStart : {0x00U, 0x01U, 0x5AU, 0xFFU}) {
        const auto part = all.subspan(nOffset, nLength);
        const auto ucStart = static_cast<std::uint8_t>(nStart);
        ASSERT_EQ(Crc8Wide(part, ucStart), ByteStep(kCrc8Table, part, ucStart))
            << nOffset << " " << nLength << " " << nStart;
        ASSERT_EQ(Crc8(kCrc8Table, part, ucStart), ByteStep(kCrc8Table, part, ucStart));
      }
    }
  }
}

TEST(Crc8Wide, WholeImageAndSectorOfErasedFlash) {
  // 0x1FFFFF is 7 more than a multiple of 8, so the longest possible tail follows the last full
  // step. The table is built separately here, yet must give the same values as kCrc8Table.
  const std::vector<std::uint8_t> image = Noise(0x1FFFFF);
  EXPECT_EQ(Crc8(BuildCrc8Table(), image), ByteStep(kCrc8Table, image));
  const std::vector<std::uint8_t> erased(65536, 0xFF);
  EXPECT_EQ(Crc8(BuildCrc8Table(), erased), 0x8D);
}

TEST(Crc8Wide, AnotherTableIsSteppedWithThatTable) {
  Crc8Table other = kCrc8Table;
  // One changed entry is enough to expose a shortcut that assumes the standard table. In 4096
  // noise bytes a given entry is looked up about 16 times, so the two results are expected to
  // differ.
  other[0x37] ^= 0x01;
  const std::vector<std::uint8_t> data = Noise(4096);
  EXPECT_EQ(Crc8(other, data), ByteStep(other, data));
  EXPECT_NE(Crc8(other, data), Crc8(kCrc8Table, data));
}

// One Data frame of 4 + 8192 bytes in chunks of several sizes, with the CRC-8
// table and with a copy of it; a damaged payload byte is caught either way.
TEST(FrameParserWideCrc, LongPayloadInAnyChunkSize) {
  const Crc8Table table = BuildCrc8Table();
  const std::vector<std::uint8_t> payload = Noise(4 + 8192);
  std::vector<std::uint8_t> frame = BuildFrame(table, kMsgData, payload);
  std::vector<std::uint8_t> damaged = frame;
  // A single flipped bit in the payload cannot cancel out in a CRC, so the damaged frame must fail
  // whatever the chunk size.
  damaged[kFrameHeaderBytes + 5000] ^= 0x10;
  // The sizes lie below, at and just above eight bytes, and 9000 takes the whole frame of 8196 + 6
  // = 8202 bytes in one call.
  for (const std::size_t nChunk : {1U, 3U, 7U, 8U, 9U, 64U, 4096U, 9000U}) {
    for (const bool bDamaged : {false, true}) {
      FrameParser parser(table);
      const std::vector<std::uint8_t>& stream = bDamaged ? damaged : frame;
      FrameParser::Stop eLast = FrameParser::Stop::EndOfData;
      // Stepping by the chunk size instead of the consumed count works because the stream is
      // exactly one frame: both a good and a bad CRC are found at its last byte.
      for (std::size_t nAt = 0; nAt < stream.size(); nAt += nChunk) {
        const std::size_t nSize = std::min(nChunk, stream.size() - nAt);
        eLast = parser.Feed(std::span<const std::uint8_t>(stream.data() + nAt, nSize)).eStop;
      }
      EXPECT_EQ(eLast, bDamaged ? FrameParser::Stop::CrcError : FrameParser::Stop::Frame) << nChunk;
      if (!bDamaged) {
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), parser.Payload().begin(),
                               parser.Payload().end()));
      }
    }
  }
}
