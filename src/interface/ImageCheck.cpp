// The image check: the core readers for the file's records and address map,
// the packet loader and the base reader for what each protocol would send,
// and the verdicts drawn from both.
#include <bootloader/core/Frame.h>
#include <bootloader/interface/ImageCheck.h>

#include "core/ImageFormats.h"
#include "core/ImageLoader.h"
#include "core/LegacyCodec.h"
#include "core/SRecordReader.h"
#include "core/TextLines.h"
#include "interface/ImageFile.h"
#include "interface/ImageFormatMapping.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

namespace Bootloader {

namespace {

// A download announces at most 31 sectors of 64 KiB: the packet variant
// refuses an image of 31 whole sectors or more (its kFirstRefusedImageBytes).
constexpr std::int64_t kPacketLimitBytes = std::int64_t{31} * Core::kImageSectorSizeBytes - 1;
// Findings of one kind listed before the rest are only counted.
constexpr std::size_t kMaxListedFindings = 64;

// The longest result, "0x" with 16 hex digits and the terminator, takes 19 characters, so the
// 24-byte buffer never cuts an address short.
std::string HexAddress(std::uint64_t nAddress) {
  char sz[24];
  std::snprintf(sz, sizeof sz, "0x%llX", static_cast<unsigned long long>(nAddress));
  return sz;
}

// eNone leaves the switch instead of returning inside it, so a value without a case of its own
// also reads as "none".
const char* LineEndText(Core::ELineEnd eEnd) {
  switch (eEnd) {
    case Core::ELineEnd::eLf:
      return "LF";
    case Core::ELineEnd::eCrLf:
      return "CRLF";
    case Core::ELineEnd::eCr:
      return "CR";
    case Core::ELineEnd::eMixed:
      return "mixed";
    case Core::ELineEnd::eNone:
      break;
  }
  return "none";
}

// Tells whether a place in the input is given as a line or as a byte offset; FaultText and the
// overlap list both go by it.
bool IsText(Core::EImageFormat eFormat) {
  return eFormat == Core::EImageFormat::eSRecord || eFormat == Core::EImageFormat::eIntelHex;
}

// "line 12, column 7: not a hex digit", "offset 0x34: invalid ELF header".
std::string FaultText(const Core::ImageRead& read) {
  std::string sz;
  if (read.nLine != 0) {
    sz = "line " + std::to_string(read.nLine);
    if (read.nColumn != 0) sz += ", column " + std::to_string(read.nColumn);
    sz += ": ";
  } else if (!IsText(read.eFormat) && read.eFault != Core::EImageFault::eNoData &&
             read.eFault != Core::EImageFault::eTooLarge) {
    sz = "offset " + HexAddress(read.nOffset) + ": ";
  }
  sz += Core::FaultName(read.eFault);
  // nValue has a different unit for each of these three faults: bytes, characters or a type
  // number. For the other faults it is not shown.
  switch (read.eFault) {
    case Core::EImageFault::eTooLarge:
      sz += " (" + std::to_string(read.nValue) + " bytes)";
      break;
    case Core::EImageFault::eLineTooLong:
      sz += " (" + std::to_string(read.nValue) + " characters)";
      break;
    case Core::EImageFault::eUnknownType:
      sz += " (" + std::to_string(read.nValue) + ")";
      break;
    default:
      break;
  }
  return sz;
}

// Meant for a load that did not succeed. A refusal without a record error is put down to the
// missing S0 header, and that text carries no line number.
std::string PacketRefusal(const Core::ImageLoadResult& result) {
  const std::string szLine = "line " + std::to_string(result.nErrorLine) + ": ";
  switch (result.eRecordError) {
    case Core::ImageRecordError::Checksum:
      return szLine + "bad checksum";
    case Core::ImageRecordError::Malformed:
      return szLine + "record shorter than its count announces";
    case Core::ImageRecordError::BelowOrigin:
      return szLine + "record below the first data record's address";
    case Core::ImageRecordError::PastImage:
      return szLine + "record ends past the " + std::to_string(Core::kImageSizeBytes) +
             "-byte image";
    case Core::ImageRecordError::MixedS1:
      return szLine + "16-bit address record among 24/32-bit ones";
    case Core::ImageRecordError::None:
      break;
  }
  return "the first line is not an S0 header";
}

// Judge takes an empty text to mean "not refused". A new fault without a case here would therefore
// lose its reason and come out as "no image to send".
std::string BaseRefusal(const Core::TextOutcome& outcome) {
  const std::string szLine = "line " + std::to_string(outcome.nLine) + ": ";
  switch (outcome.eFault) {
    case Core::ETextFault::eTruncated:
      return szLine + "truncated record";
    case Core::ETextFault::eBadChecksum:
      return szLine + "bad checksum";
    case Core::ETextFault::eGap:
      // nAddress is where the record starts and nExpected where the data before it ended: a start
      // of 0x120 after an end of 0x100 is a gap, a start of 0xF0 an overlap.
      return szLine + "record starts at " + HexAddress(outcome.nAddress) + ", past the end " +
             HexAddress(outcome.nExpected) +
             " of the data before it: the text protocol's reader would close the gap up";
    case Core::ETextFault::eOverlap:
      return szLine + "record starts at " + HexAddress(outcome.nAddress) + ", before the end " +
             HexAddress(outcome.nExpected) + " of the data before it";
    case Core::ETextFault::eMixedS1:
      return szLine + "16-bit address record among 24/32-bit ones";
    case Core::ETextFault::eNone:
      break;
  }
  return {};
}

// Records passed over, grouped by kind: the kind's first line and count.
class SkippedKinds {
 public:
  // nKind indexes the 16 counters without a check, so callers must pass a value from 0 to 15.
  void Add(std::size_t nKind, std::uint64_t nLine) {
    Kind& kind = m_kinds[nKind];
    // The count is tested before it is raised, so only the first record of a kind sets the line;
    // later ones leave it alone.
    if (kind.nCount++ == 0) kind.nFirstLine = nLine;
  }
  void Emit(std::vector<ImageFinding>& out, const std::array<const char*, 16>& szWhy) const {
    for (std::size_t i = 0; i < m_kinds.size(); ++i) {
      const Kind& kind = m_kinds[i];
      if (kind.nCount == 0) continue;
      std::string sz = szWhy[i];
      if (kind.nCount > 1) sz += " (" + std::to_string(kind.nCount) + " records)";
      out.push_back({kind.nFirstLine, 0, sz});
    }
  }

 private:
  struct Kind {
    std::uint64_t nCount = 0;
    std::uint64_t nFirstLine = 0;
  };
  std::array<Kind, 16> m_kinds{};
};

// Takes both cases and returns -1 for anything else, which no caller can mistake for a digit's
// value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The S-record lines that neither loader sends anything of.
void FindSkippedSRecords(std::string_view szText, std::vector<ImageFinding>& out) {
  // Indexed by the digit after the S, with entry 10 for lines that are no record. S7, S8 and S9
  // share a text but are counted apart, so a file with two of these types gets two findings.
  static constexpr std::array<const char*, 16> kWhy = {
      "S0 header after the first line: skipped",
      "",
      "",
      "",
      "S4 record (no such type): skipped",
      "S5/S6 record count: skipped",
      "S5/S6 record count: skipped",
      "S7/S8/S9 termination record: skipped (the start address is not sent)",
      "S7/S8/S9 termination record: skipped (the start address is not sent)",
      "S7/S8/S9 termination record: skipped (the start address is not sent)",
      "line that is no S-record: skipped",
      "",
      "",
      "",
      "",
      ""};
  constexpr std::size_t kNotARecord = 10;
  SkippedKinds kinds;
  Core::TextLines lines(szText);
  std::string_view szLine;
  while (lines.Next(szLine)) {
    if (szLine.empty()) continue;
    // The length is tested first, since the tests after it read the second character. Empty lines
    // have been passed over without a finding.
    if (szLine.size() < 2 || szLine[0] != 'S' || szLine[1] < '0' || szLine[1] > '9') {
      kinds.Add(kNotARecord, lines.Line());
      continue;
    }
    const auto nType = static_cast<std::size_t>(szLine[1] - '0');
    // An S0 on the very first line is the header that the packet loader asks for, so it does not
    // count as skipped.
    if (nType == 0 && lines.Line() == 1) continue;
    // Types 7 and 8 without data bytes carry only the start address.
    if (nType == 0 || nType == 4 || nType == 5 || nType == 6 || nType == 9) {
      // S6 is counted under S5, so that both sorts of record count end up in one finding.
      kinds.Add(nType == 6 ? 5 : nType, lines.Line());
    } else if ((nType == 7 || nType == 8) && szLine.size() <= (nType == 7 ? 14U : 12U)) {
      // An S7 line of 14 characters is the type, the count, four address bytes and the checksum (2
      // + 2 + 8 + 2); an S8 line has one address byte less, hence 12. A longer line has room for
      // data bytes and is not listed.
      kinds.Add(nType, lines.Line());
    }
  }
  kinds.Emit(out, kWhy);
}

// The Intel HEX records that carry no bytes to send.
void FindSkippedHexRecords(std::string_view szText, std::vector<ImageFinding>& out) {
  // Indexed by the low digit of the record type; only entries 3 and 5 are ever counted.
  static constexpr std::array<const char*, 16> kWhy = {
      "", "",
      "", "record 03 (start segment address): not sent",
      "", "record 05 (start linear address): not sent",
      "", "",
      "", "",
      "", "",
      "", "",
      "", ""};
  SkippedKinds kinds;
  Core::TextLines lines(szText);
  std::string_view szLine;
  while (lines.Next(szLine)) {
    // The type field is at characters 7 and 8, after the colon, two digits of count and four of
    // address, so a line needs nine characters before it can be looked at.
    if (szLine.size() < 9 || szLine[0] != ':') continue;
    const int nHigh = HexDigit(szLine[7]);
    const int nLow = HexDigit(szLine[8]);
    if (nHigh == 0 && (nLow == 3 || nLow == 5))
      kinds.Add(static_cast<std::size_t>(nLow), lines.Line());
  }
  kinds.Emit(out, kWhy);
}

// Every S-record line whose checksum is wrong, as the base reader's line rules
// read it.
void FindSRecordChecksumErrors(std::string_view szText, std::vector<ImageFinding>& out) {
  Core::TextLines lines(szText);
  std::string_view szLine;
  // DecodeLine needs somewhere to put a line's bytes, but only its result matters here. Clearing
  // the buffer for each line keeps it from growing to the size of the image.
  std::vector<std::uint8_t> scratch;
  std::uint64_t nMore = 0;
  while (lines.Next(szLine)) {
    scratch.clear();
    if (Core::DecodeLine(szLine, scratch) != Core::ELineResult::eBadChecksum) continue;
    // The cap goes by the size of the list, which is still empty when the S-record path calls
    // this. With 70 bad lines the list gets 64 findings and a last one, without a line, that says
    // "and 6 more".
    if (out.size() < kMaxListedFindings) {
      out.push_back({lines.Line(), 0, "bad checksum"});
    } else {
      ++nMore;
    }
  }
  if (nMore > 0) out.push_back({0, 0, "and " + std::to_string(nMore) + " more"});
}

// The image must hold the full kImageSizeBytes, because the span is made with that size whatever
// nLength is; nLength is what bounds the search. A wide marker is looked for only when there is no
// byte marker, even if the wide one would come earlier.
void ScanPacketVersion(const std::vector<std::uint8_t>& image, std::int32_t nLength,
                       std::uint64_t nOrigin, VersionFound& found) {
  const Core::ConstImageSpan span(image.data(), Core::kImageSizeBytes);
  std::size_t nAt = Core::FindByteVersionMarker(span, nLength);
  found.bWide = false;
  if (nAt == Core::kNoVersionMarker) {
    nAt = Core::FindWideVersionMarker(span, nLength);
    found.bWide = nAt != Core::kNoVersionMarker;
  }
  // bFound stays as it was, and Judge then refuses the image for having no version text.
  if (nAt == Core::kNoVersionMarker) return;
  found.bFound = true;
  found.nOffset = nAt;
  found.nAddress = nOrigin + nAt;
  found.szText = Core::FindVersionText(span, nLength);
}

// Counterpart of ScanPacketVersion for the base view: one search covers both marker widths and
// reports through bWide which it found. The span holds just the bytes of the view, so no separate
// length is needed.
void ScanBaseVersion(std::span<const std::uint8_t> image, std::uint64_t nOrigin,
                     VersionFound& found) {
  bool bWide = false;
  const std::size_t nAt = Core::FindFirstVersionMarker(image, bWide);
  if (nAt == Core::kNoMarker) return;
  found.bFound = true;
  found.bWide = bWide;
  found.nOffset = nAt;
  found.nAddress = nOrigin + nAt;
  found.szText = Core::ScanVersion(image);
}

ProtocolVerdict Unfit(Outcome eOutcome, std::string szReason) {
  return {eOutcome, std::move(szReason)};
}

// Draws both verdicts from what the report holds by then, so views, versions, overlaps and the
// size limit must be filled in first. A refusal text counts only if it is not empty; its outcome
// is passed separately for the packet side, as that one may be too large rather than invalid.
void Judge(ImageCheckReport& report, const std::string& szPacketRefusal, Outcome ePacketRefusal,
           const std::string& szBaseRefusal) {
  // Only the first overlap is told. Its line is 0 for formats that have no lines, and the prefix
  // is then left out.
  std::string szOverlap;
  if (!report.overlaps.empty()) {
    const ImageOverlapAt& o = report.overlaps.front();
    szOverlap = (o.nLine != 0 ? "line " + std::to_string(o.nLine) + ": " : std::string()) +
                "record overlaps " + std::to_string(o.nBytes) + " bytes given before at " +
                HexAddress(o.nAddress);
  }
  const auto judge = [&](bool bView, const std::string& szRefusal, Outcome eRefusal,
                         const VersionFound& version) -> ProtocolVerdict {
    // The order decides which reason is shown: a failed read outranks a loader's refusal, and that
    // outranks a missing view, an overlap and a missing version. The later tests make sense only
    // once the earlier ones have passed.
    if (!report.bRead) return Unfit(report.eReadFault, report.szError);
    if (!szRefusal.empty()) return Unfit(eRefusal, szRefusal);
    if (!bView) return Unfit(Outcome::ImageInvalid, "no image to send");
    if (!szOverlap.empty()) return Unfit(Outcome::ImageInvalid, szOverlap);
    if (!version.bFound) {
      return Unfit(Outcome::ImageInvalid, "no version text (no \"@(#)\" marker) in the image");
    }
    return {Outcome::Ok, {}};
  };
  report.packet = judge(report.bPacketView, szPacketRefusal, ePacketRefusal, report.packetVersion);
  // Size is looked at last and for the packet protocol only. With sectors of 65536 bytes the limit
  // is 31 * 65536 - 1 = 2031615, so an image of that length passes and one byte more is refused.
  if (report.packet.Fit() && !report.bFitsLimit) {
    report.packet =
        Unfit(Outcome::ImageTooLarge, "the image is " + std::to_string(report.nLength) +
                                          " bytes long (gaps included); a download takes at most " +
                                          std::to_string(report.nLimitBytes));
  }
  report.text = judge(report.bBaseView, szBaseRefusal, Outcome::ImageInvalid, report.baseVersion);
}

void CompareViews(ImageCheckReport& report, const std::vector<std::uint8_t>& packet,
                  std::span<const std::uint8_t> base) {
  if (!report.bPacketView || !report.bBaseView) {
    report.szSameImage = "only one loader builds an image";
    return;
  }
  // The packet buffer is always as large as the whole image area; only its first nLength bytes are
  // the image, so the padding behind them must stay out of the comparison.
  const auto nLength = static_cast<std::size_t>(report.nLength);
  const std::size_t nCommon = std::min(nLength, base.size());
  // This form of std::mismatch does not check the end of the second range. Cutting the first to
  // the shorter length keeps it inside both.
  const auto mismatch = std::mismatch(
      base.begin(), base.begin() + static_cast<std::ptrdiff_t>(nCommon), packet.begin());
  if (mismatch.first != base.begin() + static_cast<std::ptrdiff_t>(nCommon)) {
    report.szSameImage =
        "they differ from offset " + std::to_string(mismatch.first - base.begin()) + " on";
  } else if (nLength != base.size()) {
    // Reached when one image is the beginning of the other: 100 equal bytes and a packet image of
    // 120 give this text, not an offset.
    report.szSameImage = "the packet image is " + std::to_string(nLength) +
                         " bytes long, the base image " + std::to_string(base.size());
  } else {
    report.bSameImage = true;
  }
}

}  // namespace

std::string_view CheckProtocolText(CheckProtocol eProtocol) {
  return eProtocol == CheckProtocol::Packet ? "packet" : "text";
}

// Reads the content with the core reader, then builds the packet view and the base view, scans
// both for a version, compares them and judges. S-records go through the protocols' own loaders
// even if the core reader failed; the other formats get their views from the address image, and
// only after a good read.
ImageCheckReport CheckImageContent(std::span<const std::uint8_t> content,
                                   const ImageCheckOptions& options, std::string szName) {
  ImageCheckReport report;
  report.szName = std::move(szName);
  report.nFileBytes = content.size();
  try {
    Core::ImageReadOptions readOptions;
    readOptions.nBase = options.nBase;
    // Recognition runs only for Auto. The report later names the format that was really used, not
    // the one asked for.
    const Core::EImageFormat eFormat = options.eFormat == ImageFormat::Auto
                                           ? Core::RecogniseFormat(content)
                                           : ToCore(options.eFormat);
    Core::ImageRead read = Core::ReadImage(content, eFormat, readOptions);
    report.eFormat = FromCore(eFormat);
    report.bRead = read.Ok();
    report.eReadFault = read.Ok()                                     ? Outcome::Ok
                        : read.eFault == Core::EImageFault::eTooLarge ? Outcome::ImageTooLarge
                                                                      : Outcome::ImageInvalid;
    if (!read.Ok()) report.szError = FaultText(read);
    // Bad checksums of S-records are left out here because a scan of all lines collects them
    // further down; adding this one too would list it twice.
    if (read.eFault == Core::EImageFault::eBadChecksum && eFormat != Core::EImageFormat::eSRecord) {
      report.checksumErrors.push_back({read.nLine, read.nOffset, "bad checksum"});
    }
    // Nothing more is read of an input too large to read at all.
    if (read.eFault == Core::EImageFault::eTooLarge) {
      // Empty refusals are enough, as Judge looks at bRead first and gives both protocols the read
      // fault.
      Judge(report, {}, Outcome::Ok, {});
      return report;
    }
    const std::string_view szText(reinterpret_cast<const char*>(content.data()), content.size());
    if (read.Ok()) {
      report.nRecords = read.nRecords;
      report.szLineEnds = LineEndText(read.eLineEnd);
      for (const Core::AddressRange& r : read.image.Ranges()) {
        // The gap is added before the range itself, while back() is still the range before. Ranges
        // {0x0, 0x100} and {0x200, 0x300} give the gap {0x100, 0x200}; this relies on Ranges()
        // going upwards.
        if (!report.ranges.empty()) report.gaps.push_back({report.ranges.back().nEnd, r.nStart});
        report.ranges.push_back({r.nStart, r.nEnd});
      }
      for (const Core::AddressOverlap& o : read.image.Overlaps()) {
        // Overlaps beyond the 64th are dropped without being counted.
        if (report.overlaps.size() == kMaxListedFindings) break;
        report.overlaps.push_back({o.nAddress, o.nBytes, IsText(eFormat) ? o.nWhere : 0});
      }
    }

    std::vector<std::uint8_t> packet;
    // baseView owns nothing: it points into this vector or into read.image. Whichever it uses must
    // stay unchanged until the views have been compared.
    std::vector<std::uint8_t> base;
    // The base view: the base reader's bytes, or the one run of the address image.
    std::span<const std::uint8_t> baseView;
    std::string szPacketRefusal;
    Outcome ePacketRefusal = Outcome::ImageInvalid;
    std::string szBaseRefusal;
    // Both values are taken now because the S-record branch empties read.image. nLowest means
    // something only if bReadOk is set, and each use tests that first.
    const bool bReadOk = read.Ok();
    const std::uint64_t nLowest = read.image.Lowest();
    if (eFormat == Core::EImageFormat::eSRecord) {
      // The address image has given all it has to give here: it goes before
      // the loaders build theirs, so that the check holds one copy less.
      read.image = Core::AddressImage{};
      // The very loaders of the variants, so that the verdicts are theirs.
      packet.resize(Core::kImageSizeBytes);
      // The loader writes into a span of fixed size, so the buffer has to have its full size
      // before this call.
      const Core::ImageLoadResult loaded =
          Core::DecodeImageText(szText, Core::ImageSpan(packet.data(), Core::kImageSizeBytes));
      if (loaded.eOutcome == Core::ImageLoadOutcome::Loaded) {
        report.bPacketView = true;
        // The loader keeps only the low bits; the first record gave the origin,
        // and no record lies below it, so it is the lowest address read.
        report.nOrigin = bReadOk ? nLowest : loaded.nOrigin;
        report.nLength = loaded.nSizeOfProgFile;
      } else {
        szPacketRefusal = PacketRefusal(loaded);
        // Only a record past the end of the image makes this a matter of size; every other refusal
        // stays ImageInvalid.
        if (loaded.eRecordError == Core::ImageRecordError::PastImage) {
          ePacketRefusal = Outcome::ImageTooLarge;
        }
        report.refused.push_back({loaded.nErrorLine, 0, "packet loader: " + szPacketRefusal});
      }
      // Runs whatever the packet loader said, since one protocol may take a file that the other
      // refuses.
      const Core::TextOutcome decoded = Core::DecodeText(szText, base);
      if (decoded.Ok() && !base.empty()) {
        report.bBaseView = true;
        baseView = base;
      } else {
        // A file without data is no fault to the base reader, but there is nothing to send. It
        // gets a reason for the verdict and no entry in the list of refused records.
        szBaseRefusal = decoded.Ok() ? std::string("no data records") : BaseRefusal(decoded);
        if (!decoded.Ok()) {
          report.refused.push_back({decoded.nLine, 0, "text protocol's reader: " + szBaseRefusal});
        }
      }
      // Each of the three readers reports one fault at most, and by its own rules. A bad checksum
      // seen by any of them sets off the scan that lists the rest.
      if (read.eFault == Core::EImageFault::eBadChecksum ||
          loaded.eRecordError == Core::ImageRecordError::Checksum ||
          decoded.eFault == Core::ETextFault::eBadChecksum) {
        FindSRecordChecksumErrors(szText, report.checksumErrors);
      }
      FindSkippedSRecords(szText, report.skipped);
    } else if (read.Ok()) {
      const std::uint64_t nExtent = read.image.Extent();
      report.nOrigin = read.image.Lowest();
      // The extent counts gaps, so a few bytes at two distant addresses can be too much for the
      // packet image. The base view is still tried below.
      if (nExtent > Core::kImageSizeBytes) {
        ePacketRefusal = Outcome::ImageTooLarge;
        szPacketRefusal = "the data span " + std::to_string(nExtent) + " bytes from " +
                          HexAddress(report.nOrigin) + " (gaps included), past the " +
                          std::to_string(Core::kImageSizeBytes) + "-byte image";
        report.refused.push_back({0, 0, "packet loader: " + szPacketRefusal});
      } else {
        // Filled before rendering, so that gaps and the space after the data hold the fill byte.
        // If Render fails, no view is set and the verdict becomes "no image to send".
        packet.assign(Core::kImageSizeBytes, Core::kImageFillByte);
        if (read.image.Render(report.nOrigin, packet)) {
          report.bPacketView = true;
          report.nLength = static_cast<std::int64_t>(nExtent);
        }
      }
      // A single run has no gap for the text protocol to close up, so its bytes can serve as the
      // view without a copy.
      if (read.image.Runs().size() == 1) {
        baseView = read.image.Runs().front().data;
        report.bBaseView = true;
      } else {
        // front() needs at least one gap in the report: a good read that does not give exactly one
        // run must have given two ranges or more.
        const ImageRange& gap = report.gaps.front();
        szBaseRefusal = "gap from " + HexAddress(gap.nStart) + " to " + HexAddress(gap.nEnd) +
                        ": the text protocol's reader would close it up";
      }
      if (eFormat == Core::EImageFormat::eIntelHex) FindSkippedHexRecords(szText, report.skipped);
    }

    if (report.bPacketView) {
      const auto nLength = static_cast<std::int32_t>(report.nLength);
      report.nSectors = Core::SectorCount(nLength);
      // Covers the first nLength bytes only: fill bytes inside gaps count, the padding after the
      // last data byte does not.
      report.ucCrc8 = Core::Crc8(
          Core::kCrc8Table,
          std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(nLength)));
      ScanPacketVersion(packet, nLength, report.nOrigin, report.packetVersion);
    }
    report.nLimitBytes = kPacketLimitBytes;
    report.bFitsLimit = report.bPacketView && report.nLength <= kPacketLimitBytes;
    if (report.bBaseView) {
      report.nBaseBytes = baseView.size();
      report.uCrc16 = Core::ImageChecksum(baseView);
      // The base reader can accept a file that the core reader refused. Its lowest address is then
      // not known here, and the version's address is counted from 0.
      const std::uint64_t nBaseOrigin = bReadOk ? nLowest : 0;
      ScanBaseVersion(baseView, nBaseOrigin, report.baseVersion);
    }
    CompareViews(report, packet, baseView);
    Judge(report, szPacketRefusal, ePacketRefusal, szBaseRefusal);
  } catch (const std::exception&) {
    // Out of memory for the image buffers.
    report.bRead = false;
    // Fields filled before the exception keep their values, but with bRead cleared Judge gives
    // both protocols this fault, whatever the views had shown.
    report.eReadFault = Outcome::ImageInvalid;
    report.szError = "out of memory";
    Judge(report, {}, Outcome::Ok, {});
  }
  return report;
}

// A format that was asked for is returned without opening the file. Auto as a result means that
// the file could not be read or memory ran out, unless recognition itself gave it.
ImageFormat ImageFileFormat(const std::string& szPath, ImageFormat eAsked) {
  if (eAsked != ImageFormat::Auto) return eAsked;
  try {
    std::string szContent;
    if (!ReadImageFile(szPath, szContent).Ok()) return ImageFormat::Auto;
    return FromCore(Core::RecogniseFormat(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(szContent.data()), szContent.size())));
  } catch (const std::exception&) {
    return ImageFormat::Auto;  // out of memory for the file
  }
}

// Loads the whole file and hands it to CheckImageContent as a view; szContent lives until that
// call has returned its report.
ImageCheckReport CheckImageFile(const std::string& szPath, const ImageCheckOptions& options) {
  std::string szContent;
  const ImageFileRead file = ReadImageFile(szPath, szContent);
  if (!file.Ok()) {
    ImageCheckReport report;
    report.szName = szPath;
    report.eFormat = options.eFormat;
    // strerror may reuse its buffer on a later call, so the text is copied into the report at
    // once. bRead and eReadFault are not set on this path: the verdicts rest on their defaults.
    report.szError = "cannot read the file: " + std::string(std::strerror(file.nOsError));
    Judge(report, {}, Outcome::Ok, {});
    return report;
  }
  return CheckImageContent(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(szContent.data()),
                                    szContent.size()),
      options, szPath);
}

}  // namespace Bootloader
