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
#include "interface/ImageTexts.h"
#include "platform/Platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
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

const char* LineEndText(Core::LineEnd eEnd) {
  switch (eEnd) {
    case Core::LineEnd::Lf:
      return "LF";
    case Core::LineEnd::CrLf:
      return "CRLF";
    case Core::LineEnd::Cr:
      return "CR";
    case Core::LineEnd::Mixed:
      return "mixed";
    case Core::LineEnd::None:
      break;
  }
  return "none";
}

bool IsText(Core::ImageFormat eFormat) {
  return eFormat == Core::ImageFormat::SRecord || eFormat == Core::ImageFormat::IntelHex;
}

std::string PacketRefusal(const Core::ImageLoadResult& result, const Core::ImageRead& read) {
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
    case Core::ImageRecordError::NotHex:
      return szLine + "a character that is no hex digit";
    case Core::ImageRecordError::None:
      break;
  }
  std::string sz = "line 1: the packet loader needs an S0 header record as the file's first line";
  if (read.preamble.bByteOrderMark) {
    sz += "; a byte-order mark stands before it";
  } else if (read.preamble.nFirstRecordLine > 1) {
    sz += "; here the first record is on line " + std::to_string(read.preamble.nFirstRecordLine);
  }
  return sz;
}

std::string BaseRefusal(const Core::TextOutcome& outcome) {
  const std::string szLine = "line " + std::to_string(outcome.nLine) + ": ";
  switch (outcome.eFault) {
    case Core::TextFault::Truncated:
      return szLine + "truncated record";
    case Core::TextFault::BadChecksum:
      return szLine + "bad checksum";
    case Core::TextFault::Gap:
      return szLine + "record starts at " + HexAddress(outcome.nAddress) + ", past the end " +
             HexAddress(outcome.nExpected) +
             " of the data before it: the text protocol's reader would close the gap up";
    case Core::TextFault::Overlap:
      return szLine + "record starts at " + HexAddress(outcome.nAddress) + ", before the end " +
             HexAddress(outcome.nExpected) + " of the data before it";
    case Core::TextFault::NotHex:
      return szLine + "a character that is no hex digit";
    case Core::TextFault::None:
      break;
  }
  return {};
}

std::string Times(std::uint64_t nCount, const char* szWhat) {
  return nCount > 1 ? " (" + std::to_string(nCount) + " " + szWhat + ")" : std::string();
}

// What the reader passed over before the first record, and the records read
// that give nothing to flash.
void AddSkipped(const Core::ImageRead& read, std::vector<ImageFinding>& out) {
  const Core::TextPreamble& pre = read.preamble;
  if (pre.bByteOrderMark) out.push_back({1, 0, "UTF-8 byte-order mark: skipped"});
  if (pre.nBlankLines > 0) {
    out.push_back({0, 0,
                   std::to_string(pre.nBlankLines) +
                       (pre.nBlankLines == 1 ? " blank line" : " blank lines") +
                       " before the first record: skipped"});
  }
  if (pre.nCommentLines > 0) {
    out.push_back({pre.nFirstCommentLine, 0,
                   "text before the first record: skipped" + Times(pre.nCommentLines, "lines")});
  }
  for (const Core::RecordsNotSent& kind : read.notSent) {
    std::string sz;
    switch (kind.eKind) {
      case Core::RecordKind::Header:
        sz = "S0 header record: not sent";
        break;
      case Core::RecordKind::Count16:
      case Core::RecordKind::Count24:
        sz = std::string(kind.eKind == Core::RecordKind::Count16 ? "S5" : "S6") +
             " record count (" + std::to_string(kind.nValue) + " data records): checked, not sent";
        break;
      case Core::RecordKind::End32:
      case Core::RecordKind::End24:
      case Core::RecordKind::End16:
        sz = std::string(kind.eKind == Core::RecordKind::End32   ? "S7"
                         : kind.eKind == Core::RecordKind::End24 ? "S8"
                                                                 : "S9") +
             " end record (start address " + HexAddress(kind.nValue) + "): not sent";
        break;
      case Core::RecordKind::StartSegment:
        sz = "record 03 (start segment address " + HexAddress(kind.nValue) + "): not sent";
        break;
      case Core::RecordKind::StartLinear:
        sz = "record 05 (start linear address " + HexAddress(kind.nValue) + "): not sent";
        break;
    }
    out.push_back({kind.nFirstLine, 0, sz + Times(kind.nCount, "records")});
  }
}

// Every S-record line whose checksum is wrong, as the base reader's line rules
// read it.
void FindSRecordChecksumErrors(std::string_view szText, std::vector<ImageFinding>& out) {
  Core::TextLines lines(szText);
  std::string_view szLine;
  std::vector<std::uint8_t> scratch;
  std::uint64_t nMore = 0;
  while (lines.Next(szLine)) {
    scratch.clear();
    if (Core::DecodeLine(szLine, scratch) != Core::LineResult::BadChecksum) continue;
    if (out.size() < kMaxListedFindings) {
      out.push_back({lines.Line(), 0, "bad checksum"});
    } else {
      ++nMore;
    }
  }
  if (nMore > 0) out.push_back({0, 0, "and " + std::to_string(nMore) + " more"});
}

void ScanPacketVersion(std::span<const std::uint8_t> image, std::int32_t nLength,
                       std::uint64_t nOrigin, VersionFound& found) {
  const Core::ConstImageSpan span(image.data(), Core::kImageSizeBytes);
  std::size_t nAt = Core::FindByteVersionMarker(span, nLength);
  found.bWide = false;
  if (nAt == Core::kNoVersionMarker) {
    nAt = Core::FindWideVersionMarker(span, nLength);
    found.bWide = nAt != Core::kNoVersionMarker;
  }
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
  return {eOutcome, std::move(szReason), {}};
}

// "; a "@(#)" marker at offset 0x4A0 has only 30 bytes after it: ...", for a
// view whose scans found no marker but which holds one in its last 56 bytes.
std::string TailMarkerText(std::span<const std::uint8_t> view) {
  const std::size_t nAt = Core::FindVersionMarkerInTail(view);
  if (nAt == Core::kNoVersionMarker) return {};
  return "; a \"@(#)\" marker at offset " + HexAddress(nAt) + " has only " +
         std::to_string(view.size() - nAt - 4) +
         " bytes after it: the version text is the 52 characters after the marker, and one more "
         "byte of the image must follow them";
}

// What each protocol's verdict rests on beside the common findings.
struct ViewFindings {
  bool bView = false;
  std::string szRefusal;  // the loader's own refusal
  Outcome eRefusal = Outcome::ImageInvalid;
  std::string szDiffers;  // where the loader's image parts from the file's records
  std::string szTailMarker;
};

void Judge(ImageCheckReport& report, const std::string& szNotFirmware, const ViewFindings& packet,
           const ViewFindings& text) {
  std::string szOverlap;
  if (!report.overlaps.empty()) {
    const ImageOverlapAt& o = report.overlaps.front();
    szOverlap = (o.nLine != 0 ? "line " + std::to_string(o.nLine) + ": " : std::string()) +
                "record overlaps " + std::to_string(o.nBytes) + " bytes given before at " +
                HexAddress(o.nAddress);
  }
  const auto judge = [&](const ViewFindings& view, const VersionFound& version,
                         bool bNeedsVersion) -> ProtocolVerdict {
    if (!report.bRead) return Unfit(report.eReadFault, report.szError);
    if (!szNotFirmware.empty()) return Unfit(Outcome::ImageInvalid, szNotFirmware);
    if (!view.szRefusal.empty()) return Unfit(view.eRefusal, view.szRefusal);
    if (!view.bView) return Unfit(Outcome::ImageInvalid, "no image to send");
    if (!szOverlap.empty()) return Unfit(Outcome::ImageInvalid, szOverlap);
    if (!view.szDiffers.empty()) return Unfit(Outcome::ImageInvalid, view.szDiffers);
    ProtocolVerdict fit{Outcome::Ok, {}, {}};
    if (!version.bFound) {
      const std::string szNone =
          "no version text (no \"@(#)\" marker) in the image" + view.szTailMarker;
      // The packet protocol writes the text into the unit's slot table; the
      // text protocol never reads it.
      if (bNeedsVersion) return Unfit(Outcome::ImageInvalid, szNone);
      fit.szNote = szNone + "; the text protocol sends the image without one";
    }
    return fit;
  };
  report.packet = judge(packet, report.packetVersion, true);
  if (report.packet.Fit() && !report.bFitsLimit) {
    report.packet =
        Unfit(Outcome::ImageTooLarge, "the image is " + std::to_string(report.nLength) +
                                          " bytes long (gaps included); a download takes at most " +
                                          std::to_string(report.nLimitBytes));
  }
  report.text = judge(text, report.baseVersion, false);
}

// Where an image that a loader built from nOrigin on parts from the file's
// records: the records' bytes, erased flash between them, nothing past them.
std::string Parting(const char* szLoader, const Core::AddressImage& records, std::uint64_t nOrigin,
                    std::span<const std::uint8_t> built, std::string_view szText) {
  if (records.Empty()) return {};
  std::uint64_t nAt = 0;
  bool bParts = false;
  std::uint64_t nExpected = nOrigin;
  for (const Core::AddressRun& run : records.Runs()) {
    if (run.nAddress < nOrigin) {
      nAt = run.nAddress;
      bParts = true;
      break;
    }
    // The gap before the run is erased flash.
    for (std::uint64_t a = nExpected; a < run.nAddress && !bParts; ++a) {
      if (a - nOrigin >= built.size() || built[a - nOrigin] != Core::kImageFillByte) {
        nAt = a;
        bParts = a - nOrigin < built.size();
        if (!bParts) break;
      }
    }
    if (bParts) break;
    // Whole runs at once (memcmp); the byte where they part only when they do.
    const std::uint64_t nStart = run.nAddress - nOrigin;
    const std::size_t nHeld = nStart < built.size()
                                  ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                        run.data.size(), built.size() - nStart))
                                  : 0;
    if (nHeld != run.data.size() ||
        (nHeld != 0 && std::memcmp(built.data() + nStart, run.data.data(), nHeld) != 0)) {
      const auto parted = std::mismatch(
          run.data.begin(), run.data.begin() + static_cast<std::ptrdiff_t>(nHeld),
          built.begin() +
              static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(nStart, built.size())));
      nAt = run.nAddress + static_cast<std::uint64_t>(parted.first - run.data.begin());
      bParts = true;
    }
    if (bParts) break;
    nExpected = run.End();
  }
  if (!bParts && nExpected - nOrigin < built.size()) {
    return std::string(szLoader) + "'s image is " + std::to_string(built.size()) +
           " bytes long, the file's records end " + std::to_string(nExpected - nOrigin) +
           " bytes from " + HexAddress(nOrigin);
  }
  if (!bParts) return {};
  const std::uint64_t nLine = Core::SRecordLineOf(szText, nAt);
  return (nLine != 0 ? "line " + std::to_string(nLine) + ": " : std::string()) + szLoader +
         "'s image differs from the file's records at " + HexAddress(nAt);
}

void CompareViews(ImageCheckReport& report, std::span<const std::uint8_t> packet,
                  std::span<const std::uint8_t> base) {
  if (!report.bPacketView || !report.bBaseView) {
    report.szSameImage = report.bPacketView || report.bBaseView ? "only one loader builds an image"
                                                                : "neither loader builds an image";
    return;
  }
  const auto nLength = static_cast<std::size_t>(report.nLength);
  const std::size_t nCommon = std::min(nLength, base.size());
  // memcmp for the common case of equal views; the offset only when they differ.
  const bool bSame = nCommon == 0 || std::memcmp(base.data(), packet.data(), nCommon) == 0;
  const auto mismatch =
      bSame ? std::make_pair(base.begin() + static_cast<std::ptrdiff_t>(nCommon), packet.begin())
            : std::mismatch(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(nCommon),
                            packet.begin());
  if (mismatch.first != base.begin() + static_cast<std::ptrdiff_t>(nCommon)) {
    report.szSameImage =
        "they differ from offset " + std::to_string(mismatch.first - base.begin()) + " on";
  } else if (nLength != base.size()) {
    report.szSameImage = "the packet image is " + std::to_string(nLength) +
                         " bytes long, the base image " + std::to_string(base.size());
  } else {
    report.bSameImage = true;
    report.szSameImage.clear();
  }
}

}  // namespace

std::string_view CheckProtocolText(CheckProtocol eProtocol) {
  return eProtocol == CheckProtocol::Packet ? "packet" : "text";
}

ImageCheckReport CheckImageContent(std::span<const std::uint8_t> content,
                                   const ImageCheckOptions& options, std::string szName) {
  ImageCheckReport report;
  report.szName = std::move(szName);
  report.nFileBytes = content.size();
  try {
    Core::ImageReadOptions readOptions;
    readOptions.nBase = options.nBase;
    const Core::ImageFormat eFormat = options.eFormat == ImageFormat::Auto
                                          ? Core::RecogniseFormat(content)
                                          : ToCore(options.eFormat);
    // What the file's records say, read strictly: the loaders' images are held
    // against it.
    const Core::ImageRead read = Core::ReadImage(content, eFormat, readOptions);
    report.eFormat = FromCore(eFormat);
    report.bRead = read.Ok();
    report.eReadFault = read.Ok()                                   ? Outcome::Ok
                        : read.eFault == Core::ImageFault::TooLarge ? Outcome::ImageTooLarge
                                                                    : Outcome::ImageInvalid;
    if (!read.Ok()) report.szError = ReadFaultText(read);
    if (read.eFault == Core::ImageFault::BadChecksum && eFormat != Core::ImageFormat::SRecord) {
      report.checksumErrors.push_back({read.nLine, read.nOffset, "bad checksum"});
    }
    ViewFindings packetView;
    ViewFindings textView;
    // Nothing more is read of an input too large to read at all.
    if (read.eFault == Core::ImageFault::TooLarge) {
      Judge(report, {}, packetView, textView);
      return report;
    }
    const std::string_view szText(reinterpret_cast<const char*>(content.data()), content.size());
    std::string szNotFirmware;
    if (read.Ok()) {
      report.nRecords = read.nRecords;
      report.szLineEnds = LineEndText(read.eLineEnd);
      for (const Core::AddressRange& r : read.image.Ranges()) {
        if (!report.ranges.empty()) report.gaps.push_back({report.ranges.back().nEnd, r.nStart});
        report.ranges.push_back({r.nStart, r.nEnd});
      }
      for (const Core::AddressOverlap& o : read.image.Overlaps()) {
        if (report.overlaps.size() == kMaxListedFindings) break;
        report.overlaps.push_back({o.nAddress, o.nBytes, IsText(eFormat) ? o.nWhere : 0});
      }
      AddSkipped(read, report.skipped);
      if (eFormat == Core::ImageFormat::Elf) {
        report.szElfMachine = ElfMachineName(read.elf.nMachine);
        report.szElfClass = read.elf.nClass == 32 ? "ELF32" : "ELF64";
        report.szElfType = ElfTypeName(read.elf.nType);
        for (const Core::ImagePiece& piece : read.pieces) {
          report.sections.push_back({piece.szName, piece.nAddress, piece.nBytes});
        }
        szNotFirmware = ElfNotFirmwareText(read.elf);
      }
    }

    // The packet loader's image: all of it written by the loader or the
    // render, so in the platform's large pages (one fault, not 512).
    const std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> packetBuffer(
        Platform::AllocateLarge(Core::kImageSizeBytes), &Platform::FreeLarge);
    const std::span<std::uint8_t> packet(packetBuffer.get(), Core::kImageSizeBytes);
    std::vector<std::uint8_t> base;
    // The base view: the base reader's bytes, or the one run of the address image.
    std::span<const std::uint8_t> baseView;
    const bool bReadOk = read.Ok();
    const std::uint64_t nLowest = read.image.Lowest();
    if (eFormat == Core::ImageFormat::SRecord) {
      // The very loaders of the variants, so that the verdicts are theirs.
      // The text protocol's reader first: when its bytes are the file's one
      // run of records, the view is that run and its own copy goes before
      // the packet loader's image is built, so that three images are never
      // held at once.
      const Core::TextOutcome decoded = Core::DecodeText(szText, base);
      const bool bBaseBuilt = decoded.Ok() && !base.empty();
      std::string szBaseParting;
      if (bBaseBuilt) {
        baseView = base;
        if (bReadOk) {
          szBaseParting =
              Parting("the text protocol's reader", read.image, nLowest, baseView, szText);
          const std::vector<Core::AddressRun>& runs = read.image.Runs();
          if (szBaseParting.empty() && runs.size() == 1 && runs.front().nAddress == nLowest) {
            baseView = runs.front().data;
            std::vector<std::uint8_t>().swap(base);
          }
        }
      }
      const Core::ImageLoadResult loaded =
          Core::DecodeImageText(szText, Core::ImageSpan(packet.data(), Core::kImageSizeBytes));
      if (loaded.eOutcome == Core::ImageLoadOutcome::Loaded && loaded.nSizeOfProgFile == 0) {
        packetView.szRefusal = "no data records";
      } else if (loaded.eOutcome == Core::ImageLoadOutcome::Loaded) {
        report.bPacketView = true;
        // The loader keeps only the low bits; the first record gave the origin,
        // and no record lies below it, so it is the lowest address read.
        report.nOrigin = bReadOk ? nLowest : loaded.nOrigin;
        report.nLength = loaded.nSizeOfProgFile;
      } else {
        packetView.szRefusal = PacketRefusal(loaded, read);
        if (loaded.eRecordError == Core::ImageRecordError::PastImage) {
          packetView.eRefusal = Outcome::ImageTooLarge;
        }
        report.refused.push_back({loaded.nErrorLine, 0, "packet loader: " + packetView.szRefusal});
      }
      if (bBaseBuilt) {
        report.bBaseView = true;
      } else {
        textView.szRefusal = decoded.Ok() ? std::string("no data records") : BaseRefusal(decoded);
        if (!decoded.Ok()) {
          report.refused.push_back(
              {decoded.nLine, 0, "text protocol's reader: " + textView.szRefusal});
        }
      }
      if (bReadOk && report.bPacketView) {
        packetView.szDiffers = Parting(
            "the packet loader", read.image, report.nOrigin,
            std::span<const std::uint8_t>(packet.data(), static_cast<std::size_t>(report.nLength)),
            szText);
      }
      if (bReadOk && report.bBaseView) textView.szDiffers = szBaseParting;
      if (read.eFault == Core::ImageFault::BadChecksum ||
          loaded.eRecordError == Core::ImageRecordError::Checksum ||
          decoded.eFault == Core::TextFault::BadChecksum) {
        FindSRecordChecksumErrors(szText, report.checksumErrors);
      }
    } else if (read.Ok()) {
      const std::uint64_t nExtent = read.image.Extent();
      report.nOrigin = read.image.Lowest();
      if (nExtent > Core::kImageSizeBytes) {
        packetView.eRefusal = Outcome::ImageTooLarge;
        packetView.szRefusal = SpanRefusalText(read);
        report.refused.push_back({0, 0, "packet loader: " + packetView.szRefusal});
      } else {
        if (read.image.Render(report.nOrigin, packet, Core::kImageFillByte)) {
          report.bPacketView = true;
          report.nLength = static_cast<std::int64_t>(nExtent);
        }
      }
      if (read.image.Runs().size() == 1) {
        baseView = read.image.Runs().front().data;
        report.bBaseView = true;
      } else {
        const ImageRange& gap = report.gaps.front();
        textView.szRefusal = "gap from " + HexAddress(gap.nStart) + " to " + HexAddress(gap.nEnd) +
                             ": the text protocol's reader would close it up";
      }
    }

    if (report.bPacketView) {
      const auto nLength = static_cast<std::int32_t>(report.nLength);
      const std::span<const std::uint8_t> bytes(packet.data(), static_cast<std::size_t>(nLength));
      report.nSectors = Core::SectorCount(nLength);
      report.ucCrc8 = Core::Crc8(Core::kCrc8Table, bytes);
      ScanPacketVersion(packet, nLength, report.nOrigin, report.packetVersion);
      packetView.bView = true;
      packetView.szTailMarker = TailMarkerText(bytes);
    }
    report.nLimitBytes = kPacketLimitBytes;
    report.bFitsLimit = report.bPacketView && report.nLength <= kPacketLimitBytes;
    if (report.bBaseView) {
      report.nBaseBytes = baseView.size();
      report.uCrc16 = Core::ImageChecksum(baseView);
      const std::uint64_t nBaseOrigin = bReadOk ? nLowest : 0;
      ScanBaseVersion(baseView, nBaseOrigin, report.baseVersion);
      textView.bView = true;
      textView.szTailMarker = TailMarkerText(baseView);
    }
    CompareViews(report, packet, baseView);
    Judge(report, szNotFirmware, packetView, textView);
  } catch (const std::exception&) {
    // Out of memory for the image buffers.
    report.bRead = false;
    report.eReadFault = Outcome::ImageInvalid;
    report.szError = "out of memory";
    Judge(report, {}, {}, {});
  }
  return report;
}

ImageFormat ImageFileFormat(const std::string& szPath, ImageFormat eAsked) {
  if (eAsked != ImageFormat::Auto) return eAsked;
  try {
    // The first lines mostly tell (a record, a line that is no text, the ELF
    // magic): the file is read whole only when they hold nothing but text.
    std::optional<Core::ImageFormat> eFound;
    const ImageFileRead head =
        ReadImageFileLines(szPath, [&eFound](std::string_view szLines, bool bLast) {
          const Core::ImageFormat eFormat = Core::RecogniseFormat(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(szLines.data()), szLines.size()));
          if (bLast || (eFormat != Core::ImageFormat::Text && szLines.size() >= 4))
            eFound = eFormat;
          return false;
        });
    if (!head.Ok()) return ImageFormat::Auto;
    // An empty file gives no piece.
    if (!eFound) {
      ImageFileBytes content;
      if (!ReadImageFile(szPath, content).Ok()) return ImageFormat::Auto;
      eFound = Core::RecogniseFormat(content.Bytes());
    }
    return FromCore(*eFound);
  } catch (const std::exception&) {
    return ImageFormat::Auto;  // out of memory for the file
  }
}

ImageCheckReport CheckImageFile(const std::string& szPath, const ImageCheckOptions& options) {
  ImageFileBytes content;
  const ImageFileRead file = ReadImageFile(szPath, content);
  if (!file.Ok()) {
    ImageCheckReport report;
    report.szName = szPath;
    report.eFormat = options.eFormat;
    report.szError = "cannot read the file: " + std::string(std::strerror(file.nOsError));
    Judge(report, {}, {}, {});
    return report;
  }
  return CheckImageContent(content.Bytes(), options, szPath);
}

}  // namespace Bootloader
