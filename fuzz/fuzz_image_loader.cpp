// The packet bootloader's S-record loader on arbitrary text, checked against a
// plain re-reading of the same lines: same outcome, same origin and byte
// count, every placed byte where the record put it, and the version scans
// giving either nothing or a whole 52-character text.
#include "FuzzSupport.h"

#include "packet/ImageLoader.h"

#include <map>
#include <string>
#include <vector>

namespace {

using namespace Bootloader;
using BootloaderFuzz::Require;

struct Expected {
  ImageLoadOutcome eOutcome = ImageLoadOutcome::NoHeader;
  bool bOriginTaken = false;
  std::uint32_t nOrigin = 0;
  std::int64_t nSize = 0;
  std::map<std::size_t, std::uint8_t> placed;
};

std::vector<std::string_view> SplitLines(std::string_view szText) {
  std::vector<std::string_view> lines;
  std::size_t nStart = 0;
  for (std::size_t i = 0; i <= szText.size(); ++i) {
    if (i == szText.size() || szText[i] == '\r' || szText[i] == '\n') {
      lines.push_back(szText.substr(nStart, i - nStart));
      nStart = i + 1;
    }
  }
  return lines;
}

unsigned Pair(std::string_view sz, std::size_t nAt) { return HexPairValue(sz[nAt], sz[nAt + 1]); }

// One record the slow way; false ends the load.
bool ReadRecord(std::string_view szLine, Expected& e) {
  const std::size_t nAddressBytes = szLine[1] == '2' ? 3 : 4;
  if (szLine.size() < 4) return false;
  const std::size_t nCount = Pair(szLine, 2);
  if (nCount < nAddressBytes + 1 || szLine.size() < 4 + 2 * nCount) return false;
  unsigned nSum = static_cast<unsigned>(nCount);
  std::uint32_t nAddress = 0;
  for (std::size_t i = 0; i < nAddressBytes; ++i) {
    nAddress = (nAddress << 8) + Pair(szLine, 4 + 2 * i);
    nSum += Pair(szLine, 4 + 2 * i);
  }
  nAddress &= kImageAddressMask;
  if (!e.bOriginTaken) {
    e.bOriginTaken = true;
    e.nOrigin = nAddress;
  }
  if (nAddress < e.nOrigin) return false;
  const std::size_t nData = nCount - nAddressBytes - 1;
  const std::size_t nOffset = nAddress - e.nOrigin;
  if (nOffset + nData > kImageSizeBytes) return false;
  e.nSize += static_cast<std::int64_t>(nData);
  for (std::size_t i = 0; i < nData; ++i) {
    const auto uc = static_cast<std::uint8_t>(Pair(szLine, 4 + 2 * (nAddressBytes + i)));
    e.placed[nOffset + i] = uc;
    nSum += uc;
  }
  return 0xFFU - (nSum & 0xFFU) == Pair(szLine, 4 + 2 * (nAddressBytes + nData));
}

Expected Reference(std::string_view szText) {
  Expected e;
  if (szText.empty()) return e;
  const std::vector<std::string_view> lines = SplitLines(szText);
  if (lines[0].size() < 2 || lines[0].substr(0, 2) != "S0") return e;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view szLine = lines[i];
    if (szLine.size() < 2 || szLine[0] != 'S' || (szLine[1] != '2' && szLine[1] != '3')) continue;
    if (!ReadRecord(szLine, e)) {
      e.eOutcome = ImageLoadOutcome::RecordError;
      return e;
    }
  }
  e.eOutcome = ImageLoadOutcome::Loaded;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  static std::vector<std::uint8_t> image(kImageSizeBytes);
  const std::string_view szText(reinterpret_cast<const char*>(pData), nSize);
  const ImageLoadResult result = DecodeImageText(szText, ImageSpan(image.data(), kImageSizeBytes));
  const Expected e = Reference(szText);

  Require(result.eOutcome == e.eOutcome, "outcome as the lines say");
  Require(result.bOriginTaken == e.bOriginTaken, "origin taken as the lines say");
  Require(result.nOrigin == e.nOrigin, "origin of the first data record");
  Require(result.nSizeOfProgFile >= 0, "byte count never negative");
  Require(result.nSizeOfProgFile == std::min<std::int64_t>(e.nSize, 0x7FFFFFFF),
          "byte count is the sum of the records' data");
  for (const auto& [nOffset, uc] : e.placed) {
    Require(image[nOffset] == uc, "every data byte at its record's offset");
  }
  if (e.placed.empty()) {
    Require(image.front() == kImageFillByte && image.back() == kImageFillByte,
            "an image without data stays erased");
  }

  const ConstImageSpan loaded(image.data(), kImageSizeBytes);
  const std::string szByte = FindByteVersionText(loaded, result.nSizeOfProgFile);
  const std::string szWide = FindWideVersionText(loaded, result.nSizeOfProgFile);
  Require(szByte.empty() || szByte.size() == kVersionTextLength, "byte scan: 52 characters");
  Require(szWide.empty() || szWide.size() == kVersionTextLength, "wide scan: 52 characters");
  Require(FindVersionText(loaded, result.nSizeOfProgFile) == (szByte.empty() ? szWide : szByte),
          "the byte scan first, then the wide scan");
  return 0;
}
