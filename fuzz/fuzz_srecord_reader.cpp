// The base reader's S-record decoder and its version scan on arbitrary text:
// the whole-text decoder agrees with decoding line by line under the rules of
// one ascending run (same image, same fault, line and addresses), never yields
// more bytes than half the text, and the scan's text comes in whole
// 52-character pieces, one per marker.
#include "FuzzSupport.h"

#include "core/SRecordReader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

namespace Core = Bootloader::Core;
using BootloaderFuzz::Require;

// Lines as the reader sees them: up to the first CR or LF; a CR LF is one end.
std::vector<std::string_view> Lines(std::string_view szText) {
  std::vector<std::string_view> lines;
  std::size_t p = 0;
  // Text that ends in a line end gives no extra empty line, but empty lines between records are
  // kept so that line numbers stay right: "S1\r\n\r\nS9" gives three lines.
  while (p < szText.size()) {
    std::size_t nEnd = szText.find_first_of("\r\n", p);
    if (nEnd == std::string_view::npos) nEnd = szText.size();
    lines.push_back(szText.substr(p, nEnd - p));
    p = nEnd;
    // Two separate tests in this order take CR LF as one end, while LF CR counts as two.
    if (p < szText.size() && szText[p] == '\r') ++p;
    if (p < szText.size() && szText[p] == '\n') ++p;
  }
  return lines;
}

std::size_t MarkersIn(const std::vector<std::uint8_t>& image) {
  std::size_t nMarkers = 0;
  // A marker counts only if kVersionChars + 5 bytes remain from its start, 57 for 52 characters.
  // Adding on the left avoids an unsigned wrap on short images.
  for (std::size_t p = 0; p + Core::kVersionChars + 5 <= image.size(); ++p) {
    if (std::memcmp(image.data() + p, "@(#)", 4) == 0) ++nMarkers;
  }
  return nMarkers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  const std::string_view szText(reinterpret_cast<const char*>(pData), nSize);
  std::vector<std::uint8_t> image{1, 2, 3};  // cleared by the decoder
  const Core::TextOutcome outcome = Core::DecodeText(szText, image);

  std::vector<std::uint8_t> lineByLine;
  Core::TextOutcome expected;
  bool bRun = false;
  std::uint64_t nRunStart = 0;
  std::uint64_t nRunEnd = 0;
  std::size_t nLine = 0;
  for (const std::string_view szLine : Lines(szText)) {
    ++nLine;
    const std::size_t nBefore = lineByLine.size();
    std::uint32_t nAddress = 0;
    const Core::LineResult eResult = Core::DecodeLine(szLine, lineByLine, &nAddress);
    const std::size_t nAdded = lineByLine.size() - nBefore;
    Require(nAdded <= szLine.size() / 2, "a line yields at most half its size");
    Require(eResult == Core::LineResult::Taken || nAdded == 0, "only a taken record appends");
    const std::size_t nHead = Core::FindRecordHead(szLine);
    Require(nHead == std::string_view::npos || nHead + 10 <= szLine.size(), "head inside the line");
    if (!expected.Ok()) continue;

    const auto fault = [&expected](Core::TextFault eFault, std::size_t nAt) {
      expected.eFault = eFault;
      expected.nLine = nAt;
    };
    if (eResult == Core::LineResult::Truncated) fault(Core::TextFault::Truncated, nLine);
    if (eResult == Core::LineResult::BadChecksum) {
      fault(Core::TextFault::BadChecksum, nLine);
    }
    if (eResult == Core::LineResult::NotHex) fault(Core::TextFault::NotHex, nLine);
    if (eResult == Core::LineResult::Taken && nAdded > 0) {
      if (bRun && nAddress != nRunEnd) {
        fault(nAddress > nRunEnd ? Core::TextFault::Gap : Core::TextFault::Overlap, nLine);
        expected.nAddress = nAddress;
        expected.nExpected = nRunEnd;
      } else {
        if (!bRun) nRunStart = nAddress;
        bRun = true;
        nRunEnd = std::uint64_t{nAddress} + nAdded;
      }
    }
  }
  Require(outcome.eFault == expected.eFault, "the text's fault as line by line");
  Require(outcome.nLine == expected.nLine, "the line at fault");
  Require(outcome.nAddress == expected.nAddress && outcome.nExpected == expected.nExpected,
          "the addresses of a gap or overlap");
  if (outcome.Ok()) {
    Require(image == lineByLine, "whole text and line by line give the same image");
    Require(image.size() <= nSize / 2, "no more data bytes than half the text");
    Require(image.size() == nRunEnd - nRunStart, "the image is the one run of addresses");
  } else {
    Require(image.empty(), "a refused load leaves no image");
  }

  const std::string szVersion = Core::ScanVersion(lineByLine);
  Require(szVersion.size() % Core::kVersionChars == 0, "whole 52-character texts");
  const std::size_t nMarkers = MarkersIn(lineByLine);
  if (nMarkers > 0) {
    Require(szVersion.size() == nMarkers * Core::kVersionChars, "one text per marker");
  }
  return 0;
}
