/*
 * Feeds bytes to the trace decoders and compares the text they give with literal lines. A built
 * frame passes byte by byte through a FrameTraceDecoder, which yields a secret flag for each byte
 * at once and the decoded frame when it is complete. The remaining tests cover text lines, quoted
 * text and hex dumps.
 */
#include "core/WireTrace.h"

#include <bootloader/core/Frame.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Bootloader::Core;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Payload byte i sits at frame offset 5 + i and the CRC-8 comes last; the secret offsets expected
// below rely on this.
Bytes Frame(std::uint8_t ucType, const Bytes& payload) {
  return BuildFrame(kCrc8Table, ucType, payload);
}

struct FedFrames {
  std::vector<bool> bSecret;
  std::vector<TracedFrame> frames;
};

FedFrames Feed(const Bytes& bytes, bool bHostToUnit) {
  FrameTraceDecoder decoder(bHostToUnit);
  FedFrames out;
  // One flag is stored per byte fed, so an index in bSecret is an offset in the whole stream,
  // noise included.
  for (const std::uint8_t uc : bytes) out.bSecret.push_back(decoder.Feed(uc));
  out.frames = decoder.TakeFrames();
  return out;
}

std::vector<std::size_t> SecretOffsets(const std::vector<bool>& bSecret) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < bSecret.size(); ++i) {
    if (bSecret[i]) out.push_back(i);
  }
  return out;
}

struct FrameCase {
  const char* szName;
  Bytes bytes;
  bool bHostToUnit;
  std::vector<std::string> szFrames;
  std::vector<std::size_t> nSecretOffsets;
};
[[maybe_unused]] void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.szName; }

class WireTraceFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(WireTraceFrames, DecodesAndMarks) {
  const FrameCase& c = GetParam();
  const FedFrames fed = Feed(c.bytes, c.bHostToUnit);
  std::vector<std::string> szFrames;
  // With a limit of 4, a longer payload shows its first four bytes and "...", while the size still
  // gives the full count.
  for (const TracedFrame& f : fed.frames) szFrames.push_back(TraceFrameText(f, 4));
  EXPECT_EQ(szFrames, c.szFrames);
  EXPECT_EQ(SecretOffsets(fed.bSecret), c.nSecretOffsets);
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes WithBadCrc(Bytes frame) {
  // The CRC is the last byte, so one flipped bit there makes it wrong and leaves type, size and
  // payload intact.
  frame.back() ^= 0x01;
  return frame;
}

// Where a payload byte is masked, the CRC is masked too, because with the other bytes in view it
// would give the hidden one away. For type 0x11 the secret is payload byte 1, so offsets 6 and 7
// are flagged. Four bytes of noise shift type 0x10 from 5 and 6 to 9 and 10; the extra 0xAA just
// before the frame must not cost the decoder its sync.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireTraceFrames,
    ::testing::Values(
        FrameCase{
            "EmptyPayload", Frame(0x07, {}), true, {"type 0x07 size 0 payload crc 7A good"}, {}},
        FrameCase{
            "LongPayloadShortened",
            Frame(0x02, {0, 0, 0, 0, 0xFF, 0xFF}),
            true,
            {"type 0x02 size 6 payload 00 00 00 00 ... crc " +
             TraceHex(std::vector<std::uint8_t>{Frame(0x02, {0, 0, 0, 0, 0xFF, 0xFF}).back()}, {}) +
             " good"},
            {}},
        FrameCase{"UpdateInitMarksUnlockAndCrc",
                  Frame(0x10, {0x5C}),
                  true,
                  {"type 0x10 size 1 payload ** crc ** good"},
                  {5, 6}},
        FrameCase{"UpdateCommitKeepsTheImageCrc",
                  Frame(0x11, {0x3E, 0x5C}),
                  true,
                  {"type 0x11 size 2 payload 3E ** crc ** good"},
                  {6, 7}},
        FrameCase{"ExtendedCommit",
                  Frame(0x12, {0x3E, 0x5C, 0x02}),
                  true,
                  {"type 0x12 size 3 payload 3E ** 02 crc ** good"},
                  {6, 8}},
        FrameCase{"UnitFramesAreNeverMarked",
                  Frame(0x10, {0x00}),
                  false,
                  {"type 0x10 size 1 payload 00 crc " +
                   TraceHex(std::vector<std::uint8_t>{Frame(0x10, {0x00}).back()}, {}) + " good"},
                  {}},
        FrameCase{
            "BadCrc",
            WithBadCrc(Frame(0x03, {0x01, 0x02})),
            true,
            {"type 0x03 size 2 payload 01 02 crc " +
             TraceHex(std::vector<std::uint8_t>{WithBadCrc(Frame(0x03, {0x01, 0x02})).back()}, {}) +
             " bad"},
            {}},
        FrameCase{"NoiseAndRepeatedSyncBeforeAFrame",
                  Concat(Bytes{'a', '\r', '\n', 0xAA}, Frame(0x10, {0x77})),
                  true,
                  {"type 0x10 size 1 payload ** crc ** good"},
                  {9, 10}},
        FrameCase{
            "TwoFramesInOneChunk",
            Concat(Frame(0x10, {0x01}), Frame(0x07, {})),
            true,
            {"type 0x10 size 1 payload ** crc ** good", "type 0x07 size 0 payload crc 7A good"},
            {5, 6}}));

TEST(WireTraceFrames, AFrameSplitOverFeedsIsMarkedAsItPasses) {
  FrameTraceDecoder decoder(true);
  const Bytes frame = Frame(0x11, {0x10, 0x20});
  std::vector<bool> bSecret;
  for (const std::uint8_t uc : frame) {
    bSecret.push_back(decoder.Feed(uc));
    // The last byte completes the frame, so the check for no frames holds only before it.
    if (bSecret.size() < frame.size()) {
      EXPECT_TRUE(decoder.TakeFrames().empty());
    }
  }
  EXPECT_EQ(SecretOffsets(bSecret), (std::vector<std::size_t>{6, 7}));
  EXPECT_EQ(decoder.TakeFrames().size(), 1U);
}

TEST(WireTraceText, LinesEndAtCrOrLfAndLongRunsAreCut) {
  LineTraceDecoder lines;
  // CR LF ends one line and adds no empty one. "$E" has no line end yet and waits in the decoder
  // for the next Feed.
  lines.Feed(std::vector<std::uint8_t>{'B', 'L', ' ', '1', '\r', '\n', '$', 'E'});
  EXPECT_EQ(lines.TakeLines(), (std::vector<std::string>{"BL 1"}));
  lines.Feed(std::vector<std::uint8_t>{'n', 'd', '\r'});
  EXPECT_EQ(lines.TakeLines(), (std::vector<std::string>{"$End"}));
  // This run has no CR or LF, so the length limit alone ends the line; the 3 bytes beyond it are
  // not in the result.
  lines.Feed(std::vector<std::uint8_t>(LineTraceDecoder::kMaxLineBytes + 3, 0xFF));
  EXPECT_EQ(lines.TakeLines(),
            (std::vector<std::string>{std::string(LineTraceDecoder::kMaxLineBytes, '\xFF')}));
}

TEST(WireTraceText, QuotedTextEscapesWhatIsNotPrintable) {
  // The literal has 9 characters, so length 10 takes in its terminating NUL. Quotes and
  // backslashes are written as hex escapes as well.
  EXPECT_EQ(QuotedTraceText(std::string("ok \"x\"\\\x05\xFF", 10)),
            "\"ok \\x22x\\x22\\x5C\\x05\\xFF\\x00\"");
}

TEST(WireTraceText, HexMarksFlaggedBytesByTheirOffset) {
  const Bytes bytes{0x01, 0x02, 0x03};
  // The last argument is the offset of the first byte, so flag 3 belongs to bytes[1]. Bytes
  // without a flag are shown.
  EXPECT_EQ(TraceHex(bytes, {false, false, false, true, false}, 2), "01 ** 03");
  EXPECT_EQ(TraceHex(bytes, {}), "01 02 03");
}

}  // namespace
