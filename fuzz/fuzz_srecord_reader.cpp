// The base reader's lenient S-record decoder and its version scan on arbitrary
// text: the whole-text decoder agrees with decoding line by line, never yields
// more bytes than half the text, and the scan's text comes in whole
// 52-character pieces, one per marker.
#include "FuzzSupport.h"

#include "interface/SRecordReader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace Bootloader;
using BootloaderFuzz::Require;

// Lines as the reader sees them: up to the first CR or LF; a CR LF is one end.
std::vector<std::string_view> Lines(std::string_view szText) {
  std::vector<std::string_view> lines;
  std::size_t p = 0;
  while (p < szText.size()) {
    std::size_t nEnd = szText.find_first_of("\r\n", p);
    if (nEnd == std::string_view::npos) nEnd = szText.size();
    lines.push_back(szText.substr(p, nEnd - p));
    p = nEnd;
    if (p < szText.size() && szText[p] == '\r') ++p;
    if (p < szText.size() && szText[p] == '\n') ++p;
  }
  return lines;
}

std::size_t MarkersIn(const std::vector<std::uint8_t>& image) {
  std::size_t nMarkers = 0;
  for (std::size_t p = 0; p + SRecord::kVersionChars + 5 <= image.size(); ++p) {
    if (std::memcmp(image.data() + p, "@(#)", 4) == 0) ++nMarkers;
  }
  return nMarkers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const std::string_view szText(reinterpret_cast<const char*>(pData), nSize);
  std::vector<std::uint8_t> image{1, 2, 3};  // cleared by the decoder
  const bool bLoaded = SRecord::DecodeText(szText, image);

  std::vector<std::uint8_t> lineByLine;
  bool bTruncated = false;
  for (const std::string_view szLine : Lines(szText)) {
    const std::size_t nBefore = lineByLine.size();
    const SRecord::ELineResult eResult = SRecord::DecodeLine(szLine, lineByLine);
    Require(lineByLine.size() - nBefore <= szLine.size() / 2,
            "a line yields at most half its size");
    if (eResult == SRecord::ELineResult::eTruncated) {
      Require(lineByLine.size() == nBefore, "a truncated record appends nothing");
      bTruncated = true;
    }
    if (eResult == SRecord::ELineResult::eSkipped) {
      Require(lineByLine.size() == nBefore, "a skipped line appends nothing");
    }
    const std::size_t nHead = SRecord::FindRecordHead(szLine);
    Require(nHead == std::string_view::npos || nHead + 10 <= szLine.size(), "head inside the line");
  }
  Require(bLoaded == !bTruncated, "the text fails exactly when a record is truncated");
  if (bLoaded) {
    Require(image == lineByLine, "whole text and line by line give the same image");
    Require(image.size() <= nSize / 2, "no more data bytes than half the text");
  } else {
    Require(image.empty(), "a failed load leaves no image");
  }

  const std::string szVersion = SRecord::ScanVersion(lineByLine);
  Require(szVersion.size() % SRecord::kVersionChars == 0, "whole 52-character texts");
  const std::size_t nMarkers = MarkersIn(lineByLine);
  if (nMarkers > 0) {
    Require(szVersion.size() == nMarkers * SRecord::kVersionChars, "one text per marker");
  }
  return 0;
}
