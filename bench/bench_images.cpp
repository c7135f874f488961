// The image readers and the image check beside the S-record loader on the
// same 2,031,615-byte image in each format, and the memchr line-scan floor of
// the S-record text: MB/s of each input, so that a reader's time can be set
// against the loader's for the same content. Linked with the library, since
// the check and FirmwareImage live in its interface layer.
#include "ImageGen.h"
#include "SRecordGen.h"

#include <benchmark/benchmark.h>
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageCheck.h>

#include "core/ImageFormats.h"
#include "core/ImageLoader.h"
#include "core/LegacyCodec.h"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

using namespace BootloaderBench;
namespace Core = Bootloader::Core;

struct Inputs {
  std::string szSRecord = MakeSRecordText(kSizeFullImage);
  std::string szHex = MakeIntelHexText(kSizeFullImage);
  std::vector<std::uint8_t> elf = MakeElfFile(kSizeFullImage);
  std::vector<std::uint8_t> bin = MakeImageBytes(kSizeFullImage);
};

const Inputs& Files() {
  static const Inputs inputs;
  return inputs;
}

std::span<const std::uint8_t> Bytes(const std::string& sz) {
  return {reinterpret_cast<const std::uint8_t*>(sz.data()), sz.size()};
}

std::span<const std::uint8_t> Input(int nFormat) {
  const Inputs& f = Files();
  switch (nFormat) {
    case 0:
      return Bytes(f.szSRecord);
    case 1:
      return Bytes(f.szHex);
    case 2:
      return f.elf;
    default:
      return f.bin;
  }
}

void FormatArgs(benchmark::internal::Benchmark* pBench) {
  pBench->ArgNames({"srec0_hex1_elf2_bin3"})->DenseRange(0, 3);
}

void BM_LineScanFloor(benchmark::State& state) {
  const std::string& szText = Files().szSRecord;
  for (auto _ : state) {
    unsigned nFirst = 0;
    const std::size_t nLines = ScanLines(szText, nFirst);
    benchmark::DoNotOptimize(nLines);
    benchmark::DoNotOptimize(nFirst);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * szText.size()));
}
BENCHMARK(BM_LineScanFloor);

// The reference: the packet loader over the S-record text.
void BM_SRecordLoader(benchmark::State& state) {
  const std::string& szText = Files().szSRecord;
  auto pImage = std::make_unique<std::uint8_t[]>(Core::kImageSizeBytes);
  const Core::ImageSpan image(pImage.get(), Core::kImageSizeBytes);
  for (auto _ : state) {
    if (Core::DecodeImageText(szText, image).eOutcome != Core::ImageLoadOutcome::Loaded) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(pImage.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * szText.size()));
}
BENCHMARK(BM_SRecordLoader);

// The text protocol's checksum word over the image, as the check computes it.
void BM_ImageChecksum(benchmark::State& state) {
  const std::vector<std::uint8_t>& image = Files().bin;
  for (auto _ : state) benchmark::DoNotOptimize(Core::ImageChecksum(image));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_ImageChecksum);

// Each core reader into its address image.
void BM_Reader(benchmark::State& state) {
  const std::span<const std::uint8_t> input = Input(static_cast<int>(state.range(0)));
  const Core::ImageFormat kFormats[] = {Core::ImageFormat::SRecord, Core::ImageFormat::IntelHex,
                                        Core::ImageFormat::Elf, Core::ImageFormat::Binary};
  for (auto _ : state) {
    const Core::ImageRead read = Core::ReadImage(input, kFormats[state.range(0)]);
    if (!read.Ok()) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(read.image.Runs().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Reader)->Apply(FormatArgs);

// The whole check of `bootload check` and of the pre-flight.
void BM_Check(benchmark::State& state) {
  const std::span<const std::uint8_t> input = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const Bootloader::ImageCheckReport report = Bootloader::CheckImageContent(input);
    if (!report.packet.Fit()) {
      state.SkipWithError(report.packet.szReason.c_str());
      break;
    }
    benchmark::DoNotOptimize(report.ucCrc8);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Check)->Apply(FormatArgs);

// The library's load of an image for sending (both views).
void BM_FirmwareImage(benchmark::State& state) {
  const std::span<const std::uint8_t> input = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const Bootloader::FirmwareImage image = Bootloader::FirmwareImage::FromBytes(input);
    if (!image.PacketView().Ok()) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(image.PacketView().bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_FirmwareImage)->Apply(FormatArgs);

}  // namespace

BENCHMARK_MAIN();
