// `bootload check FILE` and the pre-flight check of the transfers: the
// library's image check, shown for a person or as JSON. Everything shown is
// the library's finding; the tool only prints it.
#include "ExitCodes.h"
#include "Session.h"

#include <bootloader/interface/ImageCheck.h>

#include <cstdio>
#include <string>

namespace Bootload {

using Bootloader::CheckProtocol;
using Bootloader::ImageCheckReport;
using Bootloader::ImageFinding;
using Bootloader::ImageFormat;
using Bootloader::ImageRange;
using Bootloader::Outcome;
using Bootloader::ProtocolVerdict;
using Bootloader::VersionFound;

namespace {

const char* FormatShown(ImageFormat eFormat) {
  switch (eFormat) {
    case ImageFormat::SRecord:
      return "S-record";
    case ImageFormat::IntelHex:
      return "Intel HEX";
    case ImageFormat::Elf:
      return "ELF";
    case ImageFormat::Binary:
      return "binary";
    case ImageFormat::Auto:
      break;
  }
  return "not recognised";
}

std::string Hex(std::uint64_t n) {
  // The longest value needs 19 of the 24 bytes: "0x", 16 digits and the closing zero. There is no
  // padding, so 4096 gives "0x1000".
  char sz[24];
  std::snprintf(sz, sizeof sz, "0x%llX", static_cast<unsigned long long>(n));
  return sz;
}

// Builds an array of start and end pairs, "[]" when there are none. The addresses go in as
// numbers, thus decimal, while the text output shows the same ranges in hex through RangeText.
std::string RangesJson(const std::vector<ImageRange>& ranges) {
  std::string sz = "[";
  for (const ImageRange& r : ranges) {
    // The text starts as "[", so a length above 1 means that an entry is already there and a comma
    // is due. FindingsJson and the overlaps in CheckFile use the same test.
    if (sz.size() > 1) sz += ",";
    JsonObject o;
    o.Number("start", static_cast<std::int64_t>(r.nStart))
        .Number("end", static_cast<std::int64_t>(r.nEnd));
    sz += o.Text();
  }
  return sz + "]";
}

std::string FindingsJson(const std::vector<ImageFinding>& findings) {
  std::string sz = "[";
  for (const ImageFinding& f : findings) {
    if (sz.size() > 1) sz += ",";
    JsonObject o;
    o.OptionalNumber("line", f.nLine != 0 ? std::optional<std::int64_t>(f.nLine) : std::nullopt)
        .String("text", f.szText);
    sz += o.Text();
  }
  return sz + "]";
}

// The key "found" is there in both cases, the other four only for a version that was found, so a
// reader must test "found" first. The text goes in with its padding, which ShowVersion cuts off.
std::string VersionJson(const VersionFound& v) {
  JsonObject o;
  o.Bool("found", v.bFound);
  if (v.bFound) {
    o.String("text", v.szText)
        .Bool("wide", v.bWide)
        .Number("offset", static_cast<std::int64_t>(v.nOffset))
        .Number("address", static_cast<std::int64_t>(v.nAddress));
  }
  return o.Text();
}

std::string VerdictJson(const ProtocolVerdict& v) {
  JsonObject o;
  o.Bool("fit", v.Fit())
      .String("reason", ReasonText(v.eOutcome))
      .String("why", v.szReason)
      .String("note", v.szNote);
  return o.Text();
}

std::string SectionsJson(const std::vector<Bootloader::ImageSection>& sections) {
  std::string sz = "[";
  for (const Bootloader::ImageSection& section : sections) {
    if (sz.size() > 1) sz += ",";
    JsonObject o;
    o.String("name", section.szName)
        .Number("address", static_cast<std::int64_t>(section.nAddress))
        .Number("bytes", static_cast<std::int64_t>(section.nBytes));
    sz += o.Text();
  }
  return sz + "]";
}

// The end address is the first one after the range, so the difference is the byte count: 0x1000 to
// 0x1200 gives "0x1000-0x1200 (512 bytes)".
std::string RangeText(const ImageRange& r) {
  return Hex(r.nStart) + "-" + Hex(r.nEnd) + " (" + std::to_string(r.nEnd - r.nStart) + " bytes)";
}

// An empty list still gets its heading, with "none" on the same line, so that the reader sees that
// this kind of finding was looked for.
void ShowFindings(std::ostream& out, const char* szWhat, const std::vector<ImageFinding>& list) {
  out << szWhat << ":";
  if (list.empty()) out << " none";
  out << '\n';
  for (const ImageFinding& f : list) {
    out << "  ";
    if (f.nLine != 0) out << "line " << f.nLine << ": ";
    out << f.szText << '\n';
  }
}

void ShowVersion(std::ostream& out, const char* szWhich, const VersionFound& v) {
  out << "version (" << szWhich << "): ";
  if (!v.bFound) {
    out << "none\n";
    return;
  }
  // DisplayName drops the trailing zeros and blanks of the field and escapes control bytes, so
  // that a version text from the file cannot disturb the terminal.
  out << "'" << DisplayName(v.szText) << "'" << (v.bWide ? " in 16-bit characters" : "")
      << " at offset " << Hex(v.nOffset) << " (address " << Hex(v.nAddress) << ")\n";
}

void ShowVerdict(std::ostream& out, const char* szWhich, const ProtocolVerdict& v, bool bChosen) {
  out << szWhich << " protocol: " << (v.Fit() ? "fit" : "NOT FIT") << (bChosen ? " (chosen)" : "");
  if (!v.Fit()) out << ": " << v.szReason;
  if (!v.szNote.empty()) out << " (note: " << v.szNote << ")";
  out << '\n';
}

}  // namespace

// Turns --format and --base into the options of the library's check. PreflightCheck and CheckFile
// both use it, so a file is judged under the same settings before a transfer as by the check
// command. An unknown format throws UsageError before the file is checked.
Bootloader::ImageCheckOptions Session::ImageOptions() const {
  Bootloader::ImageCheckOptions options;
  const auto eFormat = Bootloader::ParseImageFormat(m_options.szFormat);
  if (!eFormat) {
    throw UsageError("--format '" + m_options.szFormat + "' is none of auto, srec, hex, elf, bin");
  }
  options.eFormat = *eFormat;
  // Without --base, nBase keeps the default of ImageCheckOptions, and ParseBase is not given an
  // empty text.
  if (!m_options.szBase.empty()) options.nBase = ParseBase(m_options.szBase);
  return options;
}

// Every variant other than Packet is judged by the text protocol's rules, not just Variant::Text.
CheckProtocol Session::Protocol() const {
  return m_variant == Variant::Packet ? CheckProtocol::Packet : CheckProtocol::Text;
}

void Session::PreflightCheck() {
  const ImageCheckReport report = Bootloader::CheckImageFile(m_options.szFile, ImageOptions());
  const ProtocolVerdict& verdict = report.Verdict(Protocol());
  if (verdict.Fit()) {
    if (!verdict.szNote.empty()) m_console.Note("'" + m_options.szFile + "': " + verdict.szNote);
    // The progress display's size, without loading the file once more.
    m_checkedPacketBytes = report.nLength;
    m_checkedBaseBytes = static_cast<std::int64_t>(report.nBaseBytes);
    return;
  }
  throw ImageRefused("'" + m_options.szFile + "' is not fit to send: " + verdict.szReason +
                         " (bootload check shows all; --force sends it anyway if the library "
                         "takes it)",
                     verdict.eOutcome);
}

int Session::CheckFile() {
  const ImageCheckReport r = Bootloader::CheckImageFile(m_options.szFile, ImageOptions());
  const CheckProtocol eChosen = Protocol();
  const ProtocolVerdict& verdict = r.Verdict(eChosen);
  JsonObject json;
  json.String("file", r.szName)
      .String("protocol", Bootloader::CheckProtocolText(eChosen))
      .String("format", Bootloader::ImageFormatText(r.eFormat))
      .Number("fileBytes", static_cast<std::int64_t>(r.nFileBytes))
      .Bool("read", r.bRead)
      .String("error", r.szError)
      .Number("records", static_cast<std::int64_t>(r.nRecords))
      .String("elfMachine", r.szElfMachine)
      .String("elfClass", r.szElfClass)
      .String("elfType", r.szElfType)
      .Raw("sections", SectionsJson(r.sections))
      .String("lineEnds", r.szLineEnds)
      .Raw("ranges", RangesJson(r.ranges))
      .Raw("gaps", RangesJson(r.gaps));
  std::string szOverlaps = "[";
  for (const auto& o : r.overlaps) {
    if (szOverlaps.size() > 1) szOverlaps += ",";
    JsonObject entry;
    entry.Number("address", static_cast<std::int64_t>(o.nAddress))
        .Number("bytes", static_cast<std::int64_t>(o.nBytes))
        .OptionalNumber("line", o.nLine != 0 ? std::optional<std::int64_t>(o.nLine) : std::nullopt);
    szOverlaps += entry.Text();
  }
  json.Raw("overlaps", szOverlaps + "]")
      .Raw("checksumErrors", FindingsJson(r.checksumErrors))
      .Raw("refused", FindingsJson(r.refused))
      .Raw("skipped", FindingsJson(r.skipped))
      .Raw("packetVersion", VersionJson(r.packetVersion))
      .Raw("baseVersion", VersionJson(r.baseVersion));
  JsonObject packet;
  packet.Bool("built", r.bPacketView);
  if (r.bPacketView) {
    packet.Number("origin", static_cast<std::int64_t>(r.nOrigin))
        .Number("length", r.nLength)
        .Number("sectors", r.nSectors)
        .Number("limit", r.nLimitBytes)
        .Bool("fits", r.bFitsLimit)
        .Number("crc8", r.ucCrc8);
  }
  JsonObject base;
  base.Bool("built", r.bBaseView);
  if (r.bBaseView) {
    base.Number("length", static_cast<std::int64_t>(r.nBaseBytes)).Number("crc16", r.uCrc16);
  }
  json.Raw("packetImage", packet.Text())
      .Raw("baseImage", base.Text())
      .Bool("sameImage", r.bSameImage)
      .String("sameImageWhy", r.szSameImage)
      .Raw("packet", VerdictJson(r.packet))
      .Raw("text", VerdictJson(r.text));

  if (Human()) {
    std::ostream& out = Out();
    out << "file: " << r.szName << " (" << r.nFileBytes << " bytes)\n";
    out << "format: " << FormatShown(r.eFormat);
    if (r.bRead && (r.eFormat == ImageFormat::SRecord || r.eFormat == ImageFormat::IntelHex)) {
      out << ", " << r.nRecords << " records, line ends " << r.szLineEnds;
    }
    out << '\n';
    if (!r.szElfMachine.empty()) {
      out << "ELF: " << r.szElfClass << ", " << r.szElfType << " for " << r.szElfMachine << '\n';
      for (const Bootloader::ImageSection& section : r.sections) {
        out << "  " << section.szName << " at " << Hex(section.nAddress) << " (" << section.nBytes
            << " bytes)\n";
      }
    }
    if (!r.bRead) out << "error: " << r.szError << '\n';
    out << "ranges:";
    if (r.ranges.empty()) out << " none";
    for (const ImageRange& range : r.ranges) out << ' ' << RangeText(range);
    out << "\ngaps:";
    if (r.gaps.empty()) out << " none";
    for (const ImageRange& gap : r.gaps) out << ' ' << RangeText(gap);
    out << "\noverlaps:";
    if (r.overlaps.empty()) out << " none";
    for (const auto& o : r.overlaps) {
      out << ' ' << o.nBytes << " bytes at " << Hex(o.nAddress);
      if (o.nLine != 0) out << " (line " << o.nLine << ")";
    }
    out << '\n';
    ShowFindings(out, "checksum errors", r.checksumErrors);
    ShowFindings(out, "refused", r.refused);
    ShowFindings(out, "skipped", r.skipped);
    ShowVersion(out, "packet loader", r.packetVersion);
    ShowVersion(out, "base reader", r.baseVersion);
    if (r.bPacketView) {
      out << "packet image: " << r.nLength << " bytes from " << Hex(r.nOrigin) << ", " << r.nSectors
          << (r.nSectors == 1 ? " sector, " : " sectors, ")
          << (r.bFitsLimit ? "fits" : "DOES NOT FIT") << " the limit of " << r.nLimitBytes
          << " bytes; CRC-8 " << Hex(r.ucCrc8) << '\n';
    } else {
      out << "packet image: none\n";
    }
    if (r.bBaseView) {
      out << "text image: " << r.nBaseBytes << " bytes; CRC-16 word " << CrcText(r.uCrc16) << '\n';
    } else {
      out << "text image: none\n";
    }
    out << "both loaders build the same image: "
        << (r.bSameImage ? std::string("yes") : "no (" + r.szSameImage + ")") << '\n';
    ShowVerdict(out, "packet", r.packet, eChosen == CheckProtocol::Packet);
    ShowVerdict(out, "text", r.text, eChosen == CheckProtocol::Text);
    out.flush();
  }
  if (!verdict.Fit()) {
    m_console.Error("'" + r.szName + "' is not fit to send: " + verdict.szReason, verdict.eOutcome);
  }
  // The check is the tool's, not an operation's: its verdict is the result.
  const Outcome eOutcome = verdict.Fit() ? Outcome::Ok : verdict.eOutcome;
  const int nExit = Finish(eOutcome, json);
  // check's own statuses: 0 fit, 1 not fit (whatever the library would exit
  // with on refusing it), 2 for a usage error.
  return verdict.Fit() ? nExit : kExitFailed;
}

}  // namespace Bootload
