// The packet bootloader's S-record loader on arbitrary text, checked against a
// plain re-reading of the same lines: same outcome, error and line, same
// origin and extent, every placed byte where the record's full address put it,
// and the version scans giving either nothing or a whole 52-character text.
#include "FuzzSupport.h"

#include "core/ImageLoader.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace Bootloader::Core;
using BootloaderFuzz::Require;

// The defaults are the whole answer for text without an S0 first line. After a failed record the
// origin, extent and bytes gathered so far stay, since they are compared for failed loads too.
struct Expected {
  ImageLoadOutcome eOutcome = ImageLoadOutcome::NoHeader;
  ImageRecordError eError = ImageRecordError::None;
  std::size_t nLine = 0;
  bool bOriginTaken = false;
  std::uint32_t nFullOrigin = 0;
  std::int64_t nExtent = 0;
  // Keyed by offset from the full origin; a later record overwrites an earlier one at the same
  // offset, so only the last value is compared.
  std::map<std::size_t, std::uint8_t> placed;
};

// Lines ending at CR, at LF, or at one CR LF.
std::vector<std::string_view> SplitLines(std::string_view szText) {
  std::vector<std::string_view> lines;
  std::size_t nStart = 0;
  // Runs one step past the end so that a last line without a terminator is kept; empty text gives
  // one empty line, so callers can read lines[0].
  for (std::size_t i = 0; i <= szText.size(); ++i) {
    if (i == szText.size() || szText[i] == '\r' || szText[i] == '\n') {
      lines.push_back(szText.substr(nStart, i - nStart));
      if (i + 1 < szText.size() && szText[i] == '\r' && szText[i + 1] == '\n') ++i;
      nStart = i + 1;
    }
  }
  return lines;
}

// A hex digit's value, either case; -1 for any other character.
int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The pairs from nAt to nEnd are all hex digits.
bool AllHex(std::string_view sz, std::size_t nAt, std::size_t nEnd) {
  for (std::size_t i = nAt; i < nEnd; ++i) {
    if (Digit(sz[i]) < 0) return false;
  }
  return true;
}

// Both characters must have passed AllHex, because Digit's -1 would silently give a wrong value.
unsigned Pair(std::string_view sz, std::size_t nAt) {
  return static_cast<unsigned>(Digit(sz[nAt]) * 16 + Digit(sz[nAt + 1]));
}

// One record the slow way.
ImageRecordError ReadRecord(std::string_view szLine, Expected& e) {
  // The caller has checked for types 1 to 3, which gives 2, 3 or 4 address bytes.
  const std::size_t nAddressBytes = static_cast<std::size_t>(szLine[1] - '0') + 1;
  if (szLine.size() < 4) return ImageRecordError::Malformed;
  if (!AllHex(szLine, 2, 4)) return ImageRecordError::NotHex;
  const std::size_t nCount = Pair(szLine, 2);
  // The count covers address, data and checksum. S1 with count 05 has 2 address bytes, 2 data
  // bytes and a checksum, so it needs 14 characters; characters beyond that are ignored.
  if (nCount < nAddressBytes + 1 || szLine.size() < 4 + 2 * nCount) {
    return ImageRecordError::Malformed;
  }
  if (!AllHex(szLine, 4, 4 + 2 * nAddressBytes)) return ImageRecordError::NotHex;
  unsigned nSum = static_cast<unsigned>(nCount);
  std::uint64_t nAddress = 0;
  for (std::size_t i = 0; i < nAddressBytes; ++i) {
    nAddress = nAddress * 256 + Pair(szLine, 4 + 2 * i);
    nSum += Pair(szLine, 4 + 2 * i);
  }
  // The first record with a readable address sets the origin, even if it has no data or is refused
  // further down.
  if (!e.bOriginTaken) {
    e.bOriginTaken = true;
    e.nFullOrigin = static_cast<std::uint32_t>(nAddress);
  }
  // Must come before the subtraction below, which would wrap for a lower address.
  if (nAddress < e.nFullOrigin) return ImageRecordError::BelowOrigin;
  const std::size_t nData = nCount - nAddressBytes - 1;
  const std::uint64_t nOffset = nAddress - e.nFullOrigin;
  // Data may end exactly at the image size. The 64-bit sum cannot wrap, even for an address near
  // 0xFFFFFFFF.
  if (nOffset + nData > kImageSizeBytes) return ImageRecordError::PastImage;
  if (!AllHex(szLine, 4 + 2 * nAddressBytes, 4 + 2 * nCount)) {
    // A refused record changes none of the bytes that earlier records put
    // where it lies (the load has failed, and a failed load is never sent).
    return ImageRecordError::NotHex;
  }
  // A record without data leaves the extent alone; the maximum is needed because records may come
  // in any address order.
  if (nData > 0)
    e.nExtent = std::max<std::int64_t>(e.nExtent, static_cast<std::int64_t>(nOffset + nData));
  for (std::size_t i = 0; i < nData; ++i) {
    const auto uc = static_cast<std::uint8_t>(Pair(szLine, 4 + 2 * (nAddressBytes + i)));
    e.placed[static_cast<std::size_t>(nOffset) + i] = uc;
    nSum += uc;
  }
  // The ones' complement of the sum's low byte: 05 10 00 AA BB adds up to 0x17A, so the checksum
  // is 0x85. It is tested after the bytes are placed, so a record failing here still counts in the
  // extent and the placed bytes.
  if (0xFFU - (nSum & 0xFFU) != Pair(szLine, 4 + 2 * (nAddressBytes + nData))) {
    return ImageRecordError::Checksum;
  }
  return ImageRecordError::None;
}

bool IsRecordLetter(char c) { return c == 'S' || c == 's'; }

Expected Reference(std::string_view szText) {
  Expected e;
  if (szText.empty()) return e;
  const std::vector<std::string_view> lines = SplitLines(szText);
  // Only the two characters S0 matter; the rest of the header is not checked.
  if (lines[0].size() < 2 || !IsRecordLetter(lines[0][0]) || lines[0][1] != '0') return e;
  const auto fail = [&e](ImageRecordError eError, std::size_t nLine) {
    e.eOutcome = ImageLoadOutcome::RecordError;
    e.eError = eError;
    e.nLine = nLine;
    return e;
  };
  // Other lines are skipped, so S7 to S9 do not end the load, but they still count: the second
  // line is reported as 2.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view szLine = lines[i];
    if (szLine.size() < 2 || !IsRecordLetter(szLine[0]) || szLine[1] < '1' || szLine[1] > '3') {
      continue;
    }
    const ImageRecordError eError = ReadRecord(szLine, e);
    if (eError != ImageRecordError::None) return fail(eError, i + 1);
  }
  e.eOutcome = ImageLoadOutcome::Loaded;
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  // One buffer serves all inputs, so the fill check below also shows that no bytes of an earlier
  // input remain.
  static std::vector<std::uint8_t> image(kImageSizeBytes);
  const std::string_view szText(reinterpret_cast<const char*>(pData), nSize);
  const ImageLoadResult result = DecodeImageText(szText, ImageSpan(image.data(), kImageSizeBytes));
  const Expected e = Reference(szText);

  Require(result.eOutcome == e.eOutcome, "outcome as the lines say");
  Require(result.eRecordError == e.eError, "record error as the lines say");
  Require(result.nErrorLine == e.nLine, "the line of the record at fault");
  Require(result.bOriginTaken == e.bOriginTaken, "origin taken as the lines say");
  // Offsets are reckoned from the unmasked origin; the mask applies only to the reported one.
  Require(result.nOrigin == (e.nFullOrigin & kImageAddressMask),
          "the masked address of the first data record");
  Require(result.nSizeOfProgFile == e.nExtent, "size is the highest offset written + 1");
  Require(result.nSizeOfProgFile >= 0 &&
              result.nSizeOfProgFile <= static_cast<std::int32_t>(kImageSizeBytes),
          "size within the image");
  for (const auto& [nOffset, uc] : e.placed) {
    Require(image[nOffset] == uc, "every data byte at its record's offset");
  }
  // Also reached without a header or when the first record fails before placing data.
  if (e.placed.empty()) {
    Require(image.front() == kImageFillByte && image.back() == kImageFillByte,
            "an image without data stays erased");
  }

  // The scans run after failed loads as well, over whatever the buffer then holds.
  const ConstImageSpan loaded(image.data(), kImageSizeBytes);
  const std::string szByte = FindByteVersionText(loaded, result.nSizeOfProgFile);
  const std::string szWide = FindWideVersionText(loaded, result.nSizeOfProgFile);
  Require(szByte.empty() || szByte.size() == kVersionTextLength, "byte scan: 52 characters");
  Require(szWide.empty() || szWide.size() == kVersionTextLength, "wide scan: 52 characters");
  Require(FindVersionText(loaded, result.nSizeOfProgFile) == (szByte.empty() ? szWide : szByte),
          "the byte scan first, then the wide scan");
  return 0;
}
