// The invariants every image reader keeps, for the fuzz targets of the
// readers: a refused file leaves no image; a read image has ascending,
// disjoint runs, renders within its extent and refuses a buffer one byte
// short; and, below 4 GB, written out as Intel HEX and read again it is the
// same image.
#pragma once

#include "FuzzSupport.h"

#include "core/ImageFormats.h"

#include <string>
#include <vector>

namespace BootloaderFuzz {

namespace Core = Bootloader::Core;

// Appends one record: count, address, type, data, checksum. The count is a single byte, so nBytes
// must not exceed 255; pData may be null when nBytes is 0.
inline void AppendHexRecord(std::string& szOut, std::uint8_t ucType, std::uint16_t nAddress,
                            const std::uint8_t* pData, std::size_t nBytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::uint8_t aucHead[4] = {static_cast<std::uint8_t>(nBytes),
                             static_cast<std::uint8_t>(nAddress >> 8),
                             static_cast<std::uint8_t>(nAddress), ucType};
  unsigned nSum = 0;
  szOut += ':';
  const auto put = [&](std::uint8_t uc) {
    nSum += uc;
    szOut += kDigits[uc >> 4];
    szOut += kDigits[uc & 0x0F];
  };
  for (const std::uint8_t uc : aucHead) put(uc);
  for (std::size_t i = 0; i < nBytes; ++i) put(pData[i]);
  // The checksum brings the sum of all bytes to 0 modulo 256. The end record 00 00 00 01 sums to
  // 1, giving FF; a sum whose low byte is 0 gives 0x100, which the cast turns into 0.
  put(static_cast<std::uint8_t>(0x100U - (nSum & 0xFFU)));
  szOut += '\n';
}

// The image as Intel HEX, 32 bytes a record; every run must end at or below 4 GB.
inline std::string WriteIntelHex(const Core::AddressImage& image) {
  std::string szOut;
  // No 64-bit address shifted right by 16 can equal this value, so the first data record always
  // gets an upper-address record before it.
  std::uint64_t nUpper = ~std::uint64_t{0};
  for (const Core::AddressRun& run : image.Runs()) {
    for (std::size_t i = 0; i < run.data.size();) {
      const std::uint64_t nAddress = run.nAddress + i;
      // A data record holds only the low 16 bits of its address. For 0x12345678 a type 04 record
      // first sets 0x1234, then the data record carries 0x5678.
      if (nAddress >> 16 != nUpper) {
        nUpper = nAddress >> 16;
        const std::uint8_t aucUpper[2] = {static_cast<std::uint8_t>(nUpper >> 8),
                                          static_cast<std::uint8_t>(nUpper)};
        AppendHexRecord(szOut, 0x04, 0, aucUpper, 2);
      }
      // A record must not cross a 64 KB boundary, where the upper half changes. At 0x1FFF0 only 16
      // bytes fit; the next pass starts at 0x20000 with a new upper-address record.
      const std::size_t nToBoundary = 0x10000 - static_cast<std::size_t>(nAddress & 0xFFFF);
      const std::size_t n = std::min({std::size_t{32}, run.data.size() - i, nToBoundary});
      AppendHexRecord(szOut, 0x00, static_cast<std::uint16_t>(nAddress), run.data.data() + i, n);
      i += n;
    }
  }
  AppendHexRecord(szOut, 0x01, 0, nullptr, 0);
  return szOut;
}

// The emptiness checks come first because the later steps use runs.back() and subtract one from
// the extent.
inline void CheckImageRead(const Core::ImageRead& read) {
  const Core::AddressImage& image = read.image;
  if (!read.Ok()) {
    Require(image.Empty(), "a refused file leaves no image");
    return;
  }
  Require(!image.Empty(), "a read file has data");
  const std::vector<Core::AddressRun>& runs = image.Runs();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Require(!runs[i].data.empty(), "no empty run");
    // The comparison is strict, so runs that merely touch fail too: data ending at 16 and data
    // starting at 16 must form one run.
    if (i > 0) Require(runs[i - 1].End() < runs[i].nAddress, "runs ascending, apart");
  }
  Require(image.Ranges().size() == runs.size(), "one range a run");

  const std::uint64_t nExtent = image.Extent();
  // The extent includes the gaps between runs, so a few bytes far apart could otherwise demand a
  // huge buffer.
  if (nExtent <= (std::uint64_t{1} << 20)) {
    // The extra last byte is a guard that Render is never given. For an extent of 16, flat has 17
    // bytes; the first call gets 15 and the second 16.
    std::vector<std::uint8_t> flat(static_cast<std::size_t>(nExtent) + 1, 0x5A);
    Require(
        !image.Render(
            image.Lowest(),
            std::span(flat.data(), flat.size() - 1).first(static_cast<std::size_t>(nExtent) - 1)),
        "a buffer one byte short is refused");
    // This must be checked before the full render, which overwrites flat[0] with the image's
    // lowest byte.
    Require(flat[0] == 0x5A, "a refused render writes nothing");
    Require(image.Render(image.Lowest(), std::span(flat.data(), flat.size() - 1)),
            "the extent renders");
    Require(flat.back() == 0x5A, "nothing written past the buffer");
    for (const Core::AddressRun& run : runs) {
      Require(std::equal(run.data.begin(), run.data.end(),
                         flat.begin() + static_cast<std::ptrdiff_t>(run.nAddress - image.Lowest())),
              "each run at its place");
    }
  }

  // The runs are ascending, so the last one has the highest end.
  if (runs.back().End() <= (std::uint64_t{1} << 32)) {
    // The input limit is lifted because the text is longer than the data: a full record of 32
    // bytes takes 76 characters.
    const Core::ImageRead again =
        Core::ReadIntelHex(WriteIntelHex(image), {.nMaxInputBytes = ~0ULL});
    Require(again.Ok() && again.image == image, "written as Intel HEX, read back the same");
  }
}

}  // namespace BootloaderFuzz
