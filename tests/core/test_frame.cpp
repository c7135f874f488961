/*
 * Checks the frame format from both ends: the CRC-8 and BuildFrame against known bytes, then
 * FrameParser against frames that are split, joined, damaged or surrounded by noise. Parser cases
 * go through a loop that feeds what is left of a chunk until it is used up or a frame is complete.
 * The parser keeps its state between chunks, and its payload is read right after it reports a
 * frame.
 */
#include "support/ScriptedDevice.h"

#include <bootloader/core/Frame.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Bootloader::Core;
using BootloaderTest::Bytes;
using BootloaderTest::HexBytes;
using BootloaderTest::ToHex;

// With a running CRC of 0 a step is a plain lookup, so stepping 0x01 gives entry 1, which is 0x5E.
TEST(Crc8, TableAndCheckValue) {
  EXPECT_EQ(kCrc8Table[0], 0x00);
  EXPECT_EQ(kCrc8Table[1], 0x5E);
  EXPECT_EQ(kCrc8Table[2], 0xBC);
  EXPECT_EQ(kCrc8Table[255], 0x35);
  const std::string szCheck = "123456789";
  const Bytes check(szCheck.begin(), szCheck.end());
  EXPECT_EQ(Crc8(kCrc8Table, check), 0xA1);
  EXPECT_EQ(Crc8Step(kCrc8Table, 0x00, 0x01), 0x5E);
}

// A frame is AA BF, the type, a two-byte size with the high byte first, the payload and the CRC.
// Type 01 with payload 00 gives AA BF 01 00 01 00 4B.
struct FrameCase {
  std::uint8_t ucType;
  std::string szPayload;
  std::string szFrame;
};

[[maybe_unused]] void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.szFrame; }

class BuildFrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(BuildFrameTest, BuildsTheBytes) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(ToHex(BuildFrame(kCrc8Table, c.ucType, HexBytes(c.szPayload))), c.szFrame);
}

INSTANTIATE_TEST_SUITE_P(Frames, BuildFrameTest,
                         ::testing::Values(FrameCase{0x07, "", "AA BF 07 00 00 7A"},
                                           FrameCase{0x04, "", "AA BF 04 00 00 9E"},
                                           FrameCase{0x01, "00", "AA BF 01 00 01 00 4B"},
                                           FrameCase{0x01, "01", "AA BF 01 00 01 01 15"}));

TEST(BuildFrame, SizeFieldAndLimit) {
  // 8196 is 0x2004, hence the size bytes 20 and 04. Two sync bytes, type, size and CRC add 6
  // bytes, which makes 8202.
  const Bytes big(8196, 0x5A);
  const Bytes frame = BuildFrame(kCrc8Table, kMsgData, big);
  ASSERT_EQ(frame.size(), 8202U);
  EXPECT_EQ(frame[3], 0x20);
  EXPECT_EQ(frame[4], 0x04);
  // The CRC leaves out the two sync bytes and itself, so it covers the frame size less 3 bytes,
  // starting at index 2.
  EXPECT_EQ(frame.back(), Crc8(kCrc8Table, std::span(frame).subspan(2, frame.size() - 3)));
  // 0xFFFF is the largest payload the two size bytes can hold. One byte more yields an empty
  // vector instead of a frame with a cut size.
  EXPECT_EQ(BuildFrame(kCrc8Table, kMsgData, Bytes(0xFFFF)).size(), 0xFFFFU + 6);
  EXPECT_TRUE(BuildFrame(kCrc8Table, kMsgData, Bytes(0x10000)).empty());
}

namespace {

// What the host's reception callback does with a chunk: CRC errors are noted and
// parsing goes on; after a frame the rest of the chunk is dropped.
struct ParseLog {
  std::vector<std::string> events;
};

void FeedLikeHost(FrameParser& parser, const Bytes& chunk, ParseLog& log) {
  std::span<const std::uint8_t> rest(chunk);
  while (!rest.empty()) {
    const FrameParser::Result r = parser.Feed(rest);
    // The parser may stop before the end of the chunk, so only the bytes it consumed are skipped.
    // It must consume at least one, or this loop would not end.
    rest = rest.subspan(r.nConsumed);
    if (r.eStop == FrameParser::Stop::CrcError) log.events.push_back("crc");
    if (r.eStop == FrameParser::Stop::Frame) {
      const auto payload = parser.Payload();
      log.events.push_back("frame " + ToHex(Bytes(payload.begin(), payload.end())));
      break;
    }
  }
}

}  // namespace

struct ParseCase {
  const char* szName;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};
[[maybe_unused]] void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.szName; }

class FrameParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FrameParserTest, Frames) {
  FrameParser parser(kCrc8Table);
  ParseLog log;
  for (const std::string& szChunk : GetParam().chunks) FeedLikeHost(parser, HexBytes(szChunk), log);
  EXPECT_EQ(log.events, GetParam().expected);
}

// In DoubleSync the second AA is not taken as a new start, so the BF after it finds no open sync
// and the frame is lost without an event. In TwoFramesOneChunk the second frame is missing because
// the feeding loop stops after the first. An empty payload is logged as "frame " with the trailing
// blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameParserTest,
    ::testing::Values(
        ParseCase{"OneChunk", {"AA BF 01 00 01 00 4B"}, {"frame 00"}},
        ParseCase{"Split", {"AA", "BF 01", "00 01 00", "4B"}, {"frame 00"}},
        ParseCase{"LeadingNoise", {"00 FF 55 AA BF 01 00 01 00 4B"}, {"frame 00"}},
        ParseCase{"DoubleSync", {"AA AA BF 01 00 01 00 4B"}, {}},
        ParseCase{"TwoFramesOneChunk", {"AA BF 01 00 01 00 4B AA BF 01 00 01 01 15"}, {"frame 00"}},
        ParseCase{
            "BadCrcThenGood", {"AA BF 01 00 01 00 4C AA BF 01 00 01 01 15"}, {"crc", "frame 01"}},
        ParseCase{"BadCrcAlone", {"AA BF 01 00 01 00 4C"}, {"crc"}},
        ParseCase{"SizeZero", {"AA BF 07 00 00 7A"}, {"frame "}},
        ParseCase{"SizeZeroThenNext",
                  {"AA BF 07 00 00 7A", "AA BF 01 00 01 01 15"},
                  {"frame ", "frame 01"}},
        ParseCase{"SyncInsidePayload", {"AA BF 01 00 02 AA BF F8"}, {"frame AA BF"}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.szName); });

TEST(FrameParser, StatesAndReset) {
  FrameParser parser(kCrc8Table);
  // The size field says 3 and one payload byte follows, so 2 are still to come and the next one
  // goes to index 1.
  const Bytes head = HexBytes("AA BF 01 00 03 11");
  EXPECT_EQ(parser.Feed(head).eStop, FrameParser::Stop::EndOfData);
  EXPECT_EQ(parser.State(), FrameParser::kStatePayload);
  EXPECT_EQ(parser.Size(), 3);
  EXPECT_EQ(parser.CountDown(), 2);
  EXPECT_EQ(parser.DataIndex(), 1);
  // Without the reset, the next frame's bytes would be swallowed as the rest of this payload.
  parser.Reset();
  EXPECT_EQ(parser.State(), FrameParser::kStateSync1);
  const Bytes frame = HexBytes("AA BF 01 00 01 00 4B");
  const FrameParser::Result r = parser.Feed(frame);
  EXPECT_EQ(r.eStop, FrameParser::Stop::Frame);
  EXPECT_EQ(r.nConsumed, frame.size());
  EXPECT_EQ(parser.State(), FrameParser::kStateSync1);
}

TEST(FrameParser, LargeFrameRoundTrip) {
  Bytes payload(65535);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes frame = BuildFrame(kCrc8Table, kMsgData, payload);
  FrameParser parser(kCrc8Table);
  // Odd chunk sizes across the whole frame.
  std::size_t nPos = 0;
  // The last result is kept outside the loop, because the frame is complete only in the final
  // chunk.
  FrameParser::Result r{FrameParser::Stop::EndOfData, 0};
  while (nPos < frame.size()) {
    // 997 does not divide the frame's 65541 bytes, so the last chunk is a short one.
    const std::size_t nChunk = std::min<std::size_t>(997, frame.size() - nPos);
    r = parser.Feed(std::span(frame).subspan(nPos, nChunk));
    nPos += r.nConsumed;
  }
  EXPECT_EQ(r.eStop, FrameParser::Stop::Frame);
  EXPECT_TRUE(
      std::equal(payload.begin(), payload.end(), parser.Payload().begin(), parser.Payload().end()));
}

TEST(FrameParser, ArbitraryBytesNeverOverrun) {
  // Deterministic noise with many sync bytes and short size fields.
  std::uint32_t nSeed = 12345;
  auto next = [&nSeed] {
    nSeed = nSeed * 1103515245U + 12345U;
    return static_cast<std::uint8_t>(nSeed >> 16);
  };
  FrameParser parser(kCrc8Table);
  for (int nChunk = 0; nChunk < 2000; ++nChunk) {
    Bytes chunk(1 + next() % 64);
    for (auto& b : chunk) {
      const std::uint8_t r = next();
      // Of 256 values, 40 each become AA, BF and 00, and the others are drawn again. The zeros
      // often land in the high size byte, which keeps many frames short enough to finish.
      b = r < 40 ? 0xAA : (r < 80 ? 0xBF : (r < 120 ? 0x00 : next()));
    }
    std::span<const std::uint8_t> rest(chunk);
    while (!rest.empty()) {
      const FrameParser::Result res = parser.Feed(rest);
      ASSERT_LE(res.nConsumed, rest.size());
      // Progress on every call is what ends the inner loop. The check before it keeps subspan
      // within the chunk.
      ASSERT_GT(res.nConsumed, 0U);
      if (res.eStop == FrameParser::Stop::Frame) {
        EXPECT_EQ(parser.Payload().size(), static_cast<std::size_t>(parser.Size()));
      }
      rest = rest.subspan(res.nConsumed);
    }
  }
}
