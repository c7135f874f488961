// Runs one core once on the benchmark input, for instruction counts under
// callgrind, which are steady on a busy machine where wall time is not:
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='BootloaderBench::Measured*' count_cores packet 2031615
// WHAT: linescan SIZE | packet SIZE | base SIZE | crc8 | parser CHUNK | crc16
#include "SRecordGen.h"

#include <bootloader/core/Crc16Word.h>

#include "core/ImageLoader.h"
#include "core/SRecordReader.h"

#include <bootloader/core/Frame.h>
#include <bootloader/core/PacketProtocol.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace BootloaderBench {

namespace Core = Bootloader::Core;
// A download packet over a serial line: the host sends the image in pieces of this size.
constexpr std::size_t kSerialPacketBytes = 8192;

// Must stay a whole multiple of kSerialPacketBytes: 2097152 / 8192 = 256 packets. The parser setup
// in main copies a full packet on each step, so a remainder would make its last memcpy read past
// the image.
constexpr std::size_t kCrcBytes = 2 * 1024 * 1024;

// Kept out of line, like the other Measured functions, so that it keeps a symbol of its own for
// the callgrind toggle to match. It jumps from newline to newline with memchr: "a\nb" gives 2,
// "a\n" gives 1 and an empty text gives 0.
[[gnu::noinline]] std::size_t MeasuredLineScan(std::string_view szText) {
  const char* p = szText.data();
  const char* const pEnd = p + szText.size();
  std::size_t nLines = 0;
  while (p < pEnd) {
    const void* pLf = std::memchr(p, '\n', static_cast<std::size_t>(pEnd - p));
    ++nLines;
    // The text after the last newline was counted just above, so an unterminated last line is
    // included.
    if (pLf == nullptr) break;
    p = static_cast<const char*>(pLf) + 1;
  }
  return nLines;
}

// Decodes into a buffer that main has already allocated, which keeps that allocation out of the
// count.
[[gnu::noinline]] bool MeasuredPacketLoader(std::string_view szText,
                                            Bootloader::Core::ImageSpan image) {
  return Bootloader::Core::DecodeImageText(szText, image).eOutcome ==
         Bootloader::Core::ImageLoadOutcome::Loaded;
}

// The vector arrives empty from main, so storage that the decoder allocates for it falls inside
// the count.
[[gnu::noinline]] bool MeasuredBaseReader(std::string_view szText,
                                          std::vector<std::uint8_t>& image) {
  return Bootloader::Core::DecodeText(szText, image).Ok();
}

[[gnu::noinline]] std::uint8_t MeasuredCrc8(const Core::Crc8Table& table,
                                            std::span<const std::uint8_t> data) {
  return Core::Crc8(table, data);
}

// Cuts the stream into pieces of nChunk bytes, as reads from a line would, and counts the complete
// frames. nChunk must not be 0, or the outer loop would never advance.
[[gnu::noinline]] std::size_t MeasuredParser(const Core::Crc8Table& table,
                                             std::span<const std::uint8_t> stream,
                                             std::size_t nChunk) {
  Core::FrameParser parser(table);
  std::size_t nFrames = 0;
  for (std::size_t nAt = 0; nAt < stream.size(); nAt += nChunk) {
    std::span<const std::uint8_t> chunk =
        stream.subspan(nAt, std::min(nChunk, stream.size() - nAt));
    // One piece can hold the end of a frame and the start of the next. Feed stops in between, so
    // the unconsumed remainder goes in again; the loop relies on Feed taking at least one byte
    // each time.
    while (!chunk.empty()) {
      const Core::FrameParser::Result result = parser.Feed(chunk);
      if (result.eStop == Core::FrameParser::Stop::Frame) ++nFrames;
      chunk = chunk.subspan(result.nConsumed);
    }
  }
  return nFrames;
}

[[gnu::noinline]] std::uint16_t MeasuredCrc16(std::span<const std::uint8_t> image) {
  std::uint16_t uCrc = 0;
  // Takes the bytes in pairs, high byte first: 0x12, 0x34 becomes the word 0x1234. Testing i + 1
  // leaves out an odd last byte and also copes with an empty image.
  for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
    uCrc = Bootloader::Core::Crc16Word(uCrc,
                                       static_cast<std::uint16_t>((image[i] << 8) | image[i + 1]));
  }
  return uCrc;
}

}  // namespace BootloaderBench

// Inputs are built here, outside the Measured functions, so their cost stays out of the count. A
// wrong command line returns 2; a decode that fails prints "failed" and still returns 0.
int main(int argc, char** argv) {
  using namespace BootloaderBench;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s linescan|packet|base SIZE | crc8 | parser CHUNK | crc16\n",
                 argv[0]);
    return 2;
  }
  const std::string szWhat = argv[1];
  // A missing or non-numeric argument becomes 0.
  const std::size_t nArg = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  const Core::Crc8Table table = Core::BuildCrc8Table();
  if (szWhat == "linescan" || szWhat == "packet" || szWhat == "base") {
    const std::string szText = MakeSRecordText(nArg);
    if (szWhat == "linescan") {
      std::printf("%zu lines\n", MeasuredLineScan(szText));
    } else if (szWhat == "packet") {
      auto pImage = std::make_unique<std::uint8_t[]>(Bootloader::Core::kImageSizeBytes);
      const bool bOk = MeasuredPacketLoader(
          szText, Bootloader::Core::ImageSpan(pImage.get(), Bootloader::Core::kImageSizeBytes));
      std::printf("%s\n", bOk ? "loaded" : "failed");
    } else {
      std::vector<std::uint8_t> image;
      std::printf("%s\n", MeasuredBaseReader(szText, image) ? "loaded" : "failed");
    }
    std::printf("%zu characters\n", szText.size());
  } else if (szWhat == "crc8") {
    const std::vector<std::uint8_t> data = MakeImageBytes(kCrcBytes);
    std::printf("crc %02X\n", MeasuredCrc8(table, data));
  } else if (szWhat == "parser") {
    const std::vector<std::uint8_t> image = MakeImageBytes(kCrcBytes);
    std::vector<std::uint8_t> stream;
    const auto nPacket = kSerialPacketBytes;
    // One payload buffer serves all packets: the address in front, the image piece behind it.
    // BuildFrame wraps its current content before the next round overwrites it.
    std::vector<std::uint8_t> payload(Core::kDataAddressBytes + nPacket);
    for (std::size_t nAt = 0; nAt < image.size(); nAt += nPacket) {
      // Writes the address with the high byte first: offset 8192 (0x2000) becomes 00 00 20 00.
      for (std::size_t i = 0; i < 4; ++i)
        payload[i] = static_cast<std::uint8_t>(nAt >> (8 * (3 - i)));
      std::memcpy(payload.data() + 4, image.data() + nAt, nPacket);
      const std::vector<std::uint8_t> frame = Core::BuildFrame(table, Core::kMsgData, payload);
      stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // A chunk size of 0, which is also what a missing argument gives, is raised to 1.
    std::printf("%zu frames of %zu bytes\n", MeasuredParser(table, stream, nArg == 0 ? 1 : nArg),
                stream.size());
  } else if (szWhat == "crc16") {
    const std::vector<std::uint8_t> image = MakeImageBytes(kCrcBytes);
    std::printf("crc %04X\n", MeasuredCrc16(image));
  } else {
    std::fprintf(stderr, "unknown: %s\n", szWhat.c_str());
    return 2;
  }
  return 0;
}
