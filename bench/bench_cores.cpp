// In-process benchmarks of the pure cores: the two S-record decoders against a
// plain memchr line scan of the same text, the CRC-8, the frame parser over a
// stream of Data frames, Crc16Word over an image, the slot-record codec, and
// SHA-256 of the full image by the portable code and by the SHA extensions.
#include "SRecordGen.h"

#include <benchmark/benchmark.h>
#include <bootloader/core/Crc16Word.h>

#include "core/ImageLoader.h"
#include "core/SRecordReader.h"
#include "core/Sha256Paths.h"

#include <bootloader/core/Frame.h>
#include <bootloader/core/PacketProtocol.h>
#include <bootloader/core/SlotRecord.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace BootloaderBench;
namespace Core = Bootloader::Core;
// A download packet over a serial line: the host sends the image in pieces of this size.
constexpr std::size_t kSerialPacketBytes = 8192;

// The texts are made once per size and kept for the whole run.
const std::string& SRecordText(std::size_t nDataBytes) {
  static std::map<std::size_t, std::string> texts;
  auto it = texts.find(nDataBytes);
  if (it == texts.end()) it = texts.emplace(nDataBytes, MakeSRecordText(nDataBytes)).first;
  return it->second;
}

void SizeArgs(benchmark::internal::Benchmark* pBench) {
  pBench->Arg(static_cast<std::int64_t>(kSize64KiB))
      ->Arg(static_cast<std::int64_t>(kSize512KiB))
      ->Arg(static_cast<std::int64_t>(kSizeFullImage));
}

// The floor of any line parser: find every LF, touch the first character.
void BM_LineScan(benchmark::State& state) {
  const std::string& szText = SRecordText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    unsigned nFirst = 0;
    const std::size_t nLines = ScanLines(szText, nFirst);
    benchmark::DoNotOptimize(nLines);
    benchmark::DoNotOptimize(nFirst);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * szText.size()));
}
BENCHMARK(BM_LineScan)->Apply(SizeArgs);

// The packet loader: 0xFF fill of the whole image, every checksum checked.
void BM_PacketLoader(benchmark::State& state) {
  const std::string& szText = SRecordText(static_cast<std::size_t>(state.range(0)));
  auto pImage = std::make_unique<std::uint8_t[]>(Bootloader::Core::kImageSizeBytes);
  const Bootloader::Core::ImageSpan image(pImage.get(), Bootloader::Core::kImageSizeBytes);
  for (auto _ : state) {
    const Bootloader::Core::ImageLoadResult result =
        Bootloader::Core::DecodeImageText(szText, image);
    if (result.eOutcome != Bootloader::Core::ImageLoadOutcome::Loaded) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(pImage.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * szText.size()));
}
BENCHMARK(BM_PacketLoader)->Apply(SizeArgs);

// The fixed part of every packet load: the 0xFF fill of the whole image.
void BM_ImageFill(benchmark::State& state) {
  auto pImage = std::make_unique<std::uint8_t[]>(Bootloader::Core::kImageSizeBytes);
  for (auto _ : state) {
    std::fill(pImage.get(), pImage.get() + Bootloader::Core::kImageSizeBytes,
              Bootloader::Core::kImageFillByte);
    benchmark::DoNotOptimize(pImage.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * Bootloader::Core::kImageSizeBytes));
}
BENCHMARK(BM_ImageFill);

// The base class's lenient reader, its buffer reused as a host that loads
// twice would not; the allocation is one per load either way.
void BM_BaseReader(benchmark::State& state) {
  const std::string& szText = SRecordText(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> image;
  for (auto _ : state) {
    if (!Bootloader::Core::DecodeText(szText, image).Ok()) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * szText.size()));
}
BENCHMARK(BM_BaseReader)->Apply(SizeArgs);

constexpr std::size_t kCrcBytes = 2 * 1024 * 1024;

// The reference: one table lookup and one XOR a byte, as written in the
// frame layer's step.
void BM_Crc8ByteStep(benchmark::State& state) {
  const std::vector<std::uint8_t> data = MakeImageBytes(kCrcBytes);
  const Core::Crc8Table table = Core::BuildCrc8Table();
  for (auto _ : state) {
    std::uint8_t ucCrc = 0;
    for (const std::uint8_t ucByte : data) ucCrc = Core::Crc8Step(table, ucCrc, ucByte);
    benchmark::DoNotOptimize(ucCrc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc8ByteStep);

// The library's CRC-8 over a buffer, as the download uses it for the sector
// and image CRCs.
void BM_Crc8(benchmark::State& state) {
  const std::vector<std::uint8_t> data = MakeImageBytes(kCrcBytes);
  const Core::Crc8Table table = Core::BuildCrc8Table();
  for (auto _ : state) {
    std::uint8_t ucCrc = Core::Crc8(table, data);
    benchmark::DoNotOptimize(ucCrc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Crc8);

// A stream of Data frames as a serial download sends them: 4 address bytes and
// 8192 image bytes each, 2 MiB of image in all.
std::vector<std::uint8_t> DataFrameStream(const Core::Crc8Table& table) {
  const std::vector<std::uint8_t> image = MakeImageBytes(kCrcBytes);
  std::vector<std::uint8_t> stream;
  const auto nPacket = kSerialPacketBytes;
  std::vector<std::uint8_t> payload(Core::kDataAddressBytes + nPacket);
  for (std::size_t nAt = 0; nAt < image.size(); nAt += nPacket) {
    for (std::size_t i = 0; i < 4; ++i) {
      payload[i] = static_cast<std::uint8_t>(nAt >> (8 * (3 - i)));
    }
    std::memcpy(payload.data() + 4, image.data() + nAt, nPacket);
    const std::vector<std::uint8_t> frame = Core::BuildFrame(table, Core::kMsgData, payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

void BM_FrameParser(benchmark::State& state) {
  const Core::Crc8Table table = Core::BuildCrc8Table();
  const std::vector<std::uint8_t> stream = DataFrameStream(table);
  const auto nChunk = static_cast<std::size_t>(state.range(0));
  const std::size_t nExpected = kCrcBytes / kSerialPacketBytes;
  for (auto _ : state) {
    Core::FrameParser parser(table);
    std::size_t nFrames = 0;
    for (std::size_t nAt = 0; nAt < stream.size(); nAt += nChunk) {
      std::span<const std::uint8_t> chunk(stream.data() + nAt,
                                          std::min(nChunk, stream.size() - nAt));
      // Unlike the host, which drops what follows a frame, take every frame.
      while (!chunk.empty()) {
        const Core::FrameParser::Result result = parser.Feed(chunk);
        if (result.eStop == Core::FrameParser::Stop::Frame) ++nFrames;
        chunk = chunk.subspan(result.nConsumed);
      }
    }
    if (nFrames != nExpected) {
      state.SkipWithError("frames lost");
      break;
    }
    benchmark::DoNotOptimize(nFrames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_FrameParser)->Arg(1)->Arg(64)->Arg(4096);

// The text protocol's image checksum: one Crc16Word a 16-bit word, high byte first.
void BM_Crc16Word(benchmark::State& state) {
  const std::vector<std::uint8_t> image = MakeImageBytes(kCrcBytes);
  for (auto _ : state) {
    std::uint16_t uCrc = 0;
    for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
      uCrc = Bootloader::Core::Crc16Word(
          uCrc, static_cast<std::uint16_t>((image[i] << 8) | image[i + 1]));
    }
    benchmark::DoNotOptimize(uCrc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Crc16Word);

// One slot-table record out and back, name cleaning included.
void BM_SlotRecordCodec(benchmark::State& state) {
  Bootloader::Core::AppStruct app;
  app.nAppLength = 2031615;
  app.nAppLengthInverse = ~static_cast<std::uint32_t>(app.nAppLength);
  app.nActive = 1;
  app.nAppCRC = 0x1234;
  for (std::size_t i = 0; i < kVersionText.size(); ++i) {
    app.szAppName[i] = static_cast<std::uint8_t>(kVersionText[i]);
  }
  std::array<std::uint8_t, Core::kSlotRecordBytes> record{};
  for (auto _ : state) {
    Core::EncodeSlotRecord(app, record);
    Bootloader::Core::AppStruct decoded = Core::DecodeSlotRecord(record);
    const std::string szName = Core::CleanSlotName(decoded.szAppName);
    benchmark::DoNotOptimize(szName.data());
    benchmark::DoNotOptimize(decoded.nAppCRC);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SlotRecordCodec);

// SHA-256 of the 2,031,615-byte image (what loading a binary image file
// hashes), each block function on its own.
void Sha256Of(benchmark::State& state, Core::Sha256 (*make)()) {
  const std::vector<std::uint8_t> image = MakeImageBytes(kSizeFullImage);
  for (auto _ : state) {
    Core::Sha256 h = make();
    h.Update(image);
    benchmark::DoNotOptimize(h.Final());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
void BM_Sha256Portable(benchmark::State& state) { Sha256Of(state, Core::Sha256Paths::Portable); }
BENCHMARK(BM_Sha256Portable);
void BM_Sha256ShaExtensions(benchmark::State& state) {
  if (!Core::Sha256Paths::HaveShaExtensions()) {
    state.SkipWithError("this processor has no SHA extensions");
    return;
  }
  Sha256Of(state, Core::Sha256Paths::ShaExtensions);
}
BENCHMARK(BM_Sha256ShaExtensions);

}  // namespace

BENCHMARK_MAIN();
