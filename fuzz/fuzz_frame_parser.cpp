// The frame parser on arbitrary bytes cut into arbitrary chunks, used as the
// host uses it (the rest of a chunk after a frame dropped, a partial frame
// abandoned between requests) or as the emulated unit does (every byte fed).
// Every frame it accepts re-encodes with BuildFrame to exactly the bytes it
// took; every CRC error it reports is one.
#include "FuzzSupport.h"

#include <bootloader/core/Frame.h>

#include <algorithm>
#include <vector>

namespace {

using namespace Bootloader::Core;
using BootloaderFuzz::FuzzInput;
using BootloaderFuzz::Require;

// The frame that ended with the last byte fed: its bytes.
std::span<const std::uint8_t> LastFrame(const std::vector<std::uint8_t>& fed,
                                        const FrameParser& p) {
  const std::size_t nFrame = kFrameOverheadBytes + static_cast<std::size_t>(p.Size());
  Require(fed.size() >= nFrame, "a frame is made of bytes that were fed");
  return std::span<const std::uint8_t>(fed).last(nFrame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  FuzzInput in(pData, nSize);
  const std::uint8_t ucMode = in.Byte();
  std::uint32_t nLcg = in.Byte() * 2654435761U + 1;
  const bool bDropAfterFrame = (ucMode & 1U) != 0;
  const bool bResetBetweenChunks = (ucMode & 2U) != 0;
  const std::size_t nMaxChunk = 1 + (ucMode >> 2);  // 1 to 64

  FrameParser parser(kCrc8Table);
  std::vector<std::uint8_t> fed;  // since the last reset
  std::size_t nFrames = 0;
  while (!in.Empty()) {
    nLcg = nLcg * 1103515245U + 12345U;
    std::span<const std::uint8_t> chunk = in.Take(1 + (nLcg >> 16) % nMaxChunk);
    if (bResetBetweenChunks && (nLcg & 0x100U) != 0) {
      parser.Reset();
      fed.clear();
    }
    while (!chunk.empty()) {
      const FrameParser::Result result = parser.Feed(chunk);
      Require(result.nConsumed <= chunk.size(), "consumes no more than it was given");
      Require(
          parser.State() >= FrameParser::kStateSync1 && parser.State() <= FrameParser::kStateCrc,
          "state is one of the seven");
      fed.insert(fed.end(), chunk.begin(),
                 chunk.begin() + static_cast<std::ptrdiff_t>(result.nConsumed));
      if (result.eStop == FrameParser::Stop::EndOfData) {
        Require(result.nConsumed == chunk.size(), "end of data takes the whole chunk");
        break;
      }
      Require(result.nConsumed > 0, "a stop takes at least the CRC byte");
      Require(parser.State() == FrameParser::kStateSync1, "after a frame it looks for sync again");
      Require(parser.Payload().size() == static_cast<std::size_t>(parser.Size()),
              "payload as long as the size field");
      const auto frame = LastFrame(fed, parser);
      Require(frame[0] == kSyncByte1 && frame[1] == kSyncByte2, "a frame starts with AA BF");
      if (result.eStop == FrameParser::Stop::Frame) {
        ++nFrames;
        const std::vector<std::uint8_t> rebuilt =
            BuildFrame(kCrc8Table, frame[2], parser.Payload());
        Require(std::equal(rebuilt.begin(), rebuilt.end(), frame.begin(), frame.end()),
                "an accepted frame re-encodes to the same bytes");
      } else {
        Require(Crc8(kCrc8Table, frame.subspan(2, frame.size() - 3)) != frame.back(),
                "a CRC error is a wrong CRC");
      }
      fed.clear();
      chunk = chunk.subspan(result.nConsumed);
      if (result.eStop == FrameParser::Stop::Frame && bDropAfterFrame) break;
    }
  }
  Require(nFrames <= nSize / kFrameOverheadBytes, "no more frames than the bytes allow");
  return 0;
}
