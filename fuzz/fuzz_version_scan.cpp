// The version scans of the packet loader over any image and any byte count
// (a caller's count may exceed the buffer): bytes from the
// input stand at a chosen place, the start or the very end of the buffer
// included, and the result must equal a plain search of the allowed starts.
#include "FuzzSupport.h"

#include "core/ImageLoader.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using namespace Bootloader::Core;
using BootloaderFuzz::FuzzInput;
using BootloaderFuzz::Require;

constexpr std::size_t kMaxPlacedBytes = 4096;
constexpr std::size_t kScanTail = 57;
constexpr std::array<std::uint8_t, 4> kMarker{0x40, 0x28, 0x23, 0x29};
constexpr std::array<std::uint8_t, 8> kWideMarker{0x00, 0x40, 0x00, 0x28, 0x00, 0x23, 0x00, 0x29};

std::size_t Starts(std::int32_t nSize) {
  if (nSize < static_cast<std::int32_t>(kScanTail)) return 0;
  return std::min(static_cast<std::size_t>(nSize), kImageSizeBytes) - kScanTail + 1;
}

// Only the placed bytes can hold a marker: the rest of the buffer is 0xFF.
std::string ByteReference(const std::vector<std::uint8_t>& image, std::size_t nFrom,
                          std::size_t nTo, std::size_t nStarts) {
  for (std::size_t p = nFrom; p < std::min(nTo, nStarts); ++p) {
    if (std::equal(kMarker.begin(), kMarker.end(), image.begin() + static_cast<std::ptrdiff_t>(p)))
      return std::string(image.begin() + static_cast<std::ptrdiff_t>(p + 4),
                         image.begin() + static_cast<std::ptrdiff_t>(p + 56));
  }
  return {};
}

std::string WideReference(const std::vector<std::uint8_t>& image, std::size_t nFrom,
                          std::size_t nTo, std::size_t nStarts) {
  for (std::size_t p = nFrom; p < std::min(nTo, nStarts); ++p) {
    if (!std::equal(kWideMarker.begin(), kWideMarker.end(),
                    image.begin() + static_cast<std::ptrdiff_t>(p)))
      continue;
    std::string szText(kVersionTextLength, ' ');
    for (std::size_t k = 0; k < kVersionTextLength; ++k) {
      const std::size_t nAt = p + 9 + 2 * k;
      if (nAt >= image.size() || image[nAt] < 32 || image[nAt] > 126) break;
      szText[k] = static_cast<char>(image[nAt]);
    }
    return szText;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  static std::vector<std::uint8_t> image(kImageSizeBytes, kImageFillByte);
  FuzzInput in(pData, nSize);
  const auto nCount = static_cast<std::int32_t>(in.Word32());
  const std::uint8_t ucWhere = in.Byte();
  const std::uint32_t nOffset = in.Word32();
  const auto placed = in.Take(kMaxPlacedBytes);

  // At the start, at the end of the buffer, or anywhere.
  std::size_t nAt = 0;
  if (ucWhere % 3 == 1) nAt = kImageSizeBytes - placed.size();
  if (ucWhere % 3 == 2) nAt = nOffset % (kImageSizeBytes - placed.size() + 1);
  std::copy(placed.begin(), placed.end(), image.begin() + static_cast<std::ptrdiff_t>(nAt));

  // Small counts around the placed bytes, often, and the raw count otherwise.
  std::int32_t nSizeOfProgFile = nCount;
  if (ucWhere & 0x80U) {
    nSizeOfProgFile = static_cast<std::int32_t>(nAt + placed.size()) - (nCount & 0xFF);
  }

  const ConstImageSpan span(image.data(), kImageSizeBytes);
  const std::size_t nStarts = Starts(nSizeOfProgFile);
  const std::size_t nFrom = nAt >= kWideMarker.size() ? nAt - kWideMarker.size() : 0;
  const std::size_t nTo = nAt + placed.size();
  const std::string szByte = FindByteVersionText(span, nSizeOfProgFile);
  const std::string szWide = FindWideVersionText(span, nSizeOfProgFile);
  Require(szByte == ByteReference(image, nFrom, nTo, nStarts), "byte scan finds the first marker");
  Require(szWide == WideReference(image, nFrom, nTo, nStarts), "wide scan finds the first marker");

  std::fill(image.begin() + static_cast<std::ptrdiff_t>(nAt),
            image.begin() + static_cast<std::ptrdiff_t>(nAt + placed.size()), kImageFillByte);
  return 0;
}
