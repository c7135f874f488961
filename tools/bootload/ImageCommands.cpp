// The commands on an image file: verify (a slot against the file) and
// file-version.
#include "Messages.h"
#include "Session.h"

#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageFacts.h>

#include <algorithm>
#include <string>

namespace Bootload {

using Bootloader::Outcome;

namespace {

// Appended in place: g++ 12 at -O3 takes "'" + a temporary for an overlapping
// copy and says so (a false -Wrestrict).
std::string Quoted(const std::string& sz) {
  std::string szOut;
  szOut.reserve(sz.size() + 2);
  szOut.append(1, '\'').append(sz).append(1, '\'');
  return szOut;
}

std::string WithoutPadding(std::string sz) {
  while (!sz.empty() && (sz.back() == '\0' || sz.back() == ' ')) sz.pop_back();
  return sz;
}

}  // namespace

std::vector<Check> ExpectedChecks(Variant eVariant, const ImageFactsOf& facts, const SlotRow& row) {
  std::vector<Check> checks;
  const auto addNumber = [&](const char* szField, std::int64_t nFile,
                             std::optional<std::int64_t> nUnit, bool bCrc) {
    Check c;
    c.szField = szField;
    c.szFileJson = std::to_string(nFile);
    c.szUnitJson = nUnit ? std::to_string(*nUnit) : "null";
    c.szFileShown = bCrc ? CrcText(nFile) : std::to_string(nFile);
    c.szUnitShown = nUnit ? (bCrc ? CrcText(*nUnit) : std::to_string(*nUnit)) : "-";
    c.bMatch = nUnit && *nUnit == nFile;
    checks.push_back(c);
  };
  const auto addName = [&](const std::string& szFile) {
    Check c;
    c.szField = "name";
    c.szFileJson = JsonString(szFile);
    c.szUnitJson = row.szName ? JsonString(*row.szName) : "null";
    c.szFileShown = Quoted(DisplayName(szFile));
    c.szUnitShown = row.szName ? Quoted(DisplayName(*row.szName)) : "-";
    // Names are fixed-size fields: the padding at their end does not count.
    c.bMatch = row.szName && WithoutPadding(*row.szName) == WithoutPadding(szFile);
    checks.push_back(c);
  };
  if (eVariant == Variant::Packet) {
    if (!facts.packet) return checks;
    addNumber("length", facts.packet->nLength, row.nLength, false);
    addNumber("crc", facts.packet->ucCrc8, row.nCrc, true);
    if (!facts.packet->szVersion.empty()) addName(facts.packet->szSlotName);
    return checks;
  }
  if (!facts.base) return checks;
  if (eVariant == Variant::Text) {
    // The text protocol reports a checksum per slot, no length, and free-form names.
    addNumber("crc", facts.base->uTextChecksum, row.nCrc, true);
    return checks;
  }
  // The simulated unit reports a fixed CRC, not one of the image.
  addNumber("length", static_cast<std::int64_t>(facts.base->image.size()), row.nLength, false);
  addName(facts.base->szVersion);
  return checks;
}

int Session::Verify() {
  const SlotTable table = ReadSlots();
  JsonObject json;
  if (!table.bOk) {
    m_console.Error(SlotTableUnread(), Reason(false));
    return Finish(Reason(false), json);
  }
  const auto it = std::find_if(table.rows.begin(), table.rows.end(),
                               [&](const SlotRow& r) { return r.nSlot == m_nSlot; });
  if (it == table.rows.end()) {
    m_console.Error(DeviceShown() + " reports nothing for slot " + std::to_string(m_nSlot) + " (" +
                        SlotsAllowedText(m_variant, *m_pBootloader) + ")",
                    Outcome::SlotRefused);
    return Finish(Outcome::SlotRefused, json);
  }
  // The facts come from the library's own loaders (through the image's views
  // for a file that is not sent by its path): what a download of the file
  // sends is what the slot is checked against.
  ImageFactsOf facts;
  if (m_variant == Variant::Packet) {
    facts.packet =
        SendsByPath() ? Bootloader::ReadPacketImageFacts(m_options.szFile) : m_image.PacketFacts();
  } else {
    facts.base =
        SendsByPath() ? Bootloader::ReadBaseImageFacts(m_options.szFile) : m_image.BaseFacts();
  }
  const std::vector<Check> checks = ExpectedChecks(m_variant, facts, *it);
  if (checks.empty()) {
    m_console.Error("'" + m_options.szFile + "' does not load as an image of this bootloader",
                    Outcome::ImageInvalid);
    return Finish(Outcome::ImageInvalid, json);
  }
  // What the unit's table keeps of an image, and so all that is compared.
  const char* const szCrc = m_variant == Variant::Packet ? "CRC-8" : "CRC-16";
  bool bOk = true;
  std::string szChecks = "[";
  std::string szCompared;
  std::string szComparedJson = "[";
  std::string szDiffering;
  for (const Check& c : checks) {
    const std::string szShown = c.szField == "crc" ? szCrc : c.szField;
    szCompared += (szCompared.empty() ? "" : ", ") + szShown;
    szComparedJson.append(szComparedJson.size() > 1 ? "," : "").append(JsonString(szShown));
    if (!c.bMatch) szDiffering += (szDiffering.empty() ? "" : ", ") + szShown;
    bOk = bOk && c.bMatch;
    if (szChecks.size() > 1) szChecks += ",";
    JsonObject entry;
    entry.String("field", c.szField)
        .Raw("file", c.szFileJson)
        .Raw("unit", c.szUnitJson)
        .Bool("match", c.bMatch);
    szChecks += entry.Text();
    if (Human()) {
      Out() << c.szField << ": file " << c.szFileShown << ", slot " << c.szUnitShown
            << (c.bMatch ? "  same" : "  DIFFERENT") << '\n';
    }
  }
  szChecks += "]";
  const bool bCrc =
      std::any_of(checks.begin(), checks.end(), [](const Check& c) { return c.szField == "crc"; });
  const std::string szNote =
      std::string("a ") + (bCrc ? szCrc : "length and name") +
      " match is not proof of equal content: the unit's table keeps no more of an image" +
      (bCrc && m_variant == Variant::Packet ? ", and 1 in 256 other files match its CRC-8" : "");
  json.String("file", m_options.szFile)
      .Raw("compared", szComparedJson + "]")
      .Bool("matches", bOk)
      .String("note", szNote)
      .Raw("checks", szChecks);
  const std::string szEntry = "slot " + std::to_string(m_nSlot) + "'s entry";
  if (Human()) {
    if (bOk) {
      Out() << szEntry << " matches '" << m_options.szFile << "' (" << szCompared << ")\n"
            << szNote << std::endl;
    } else {
      Out() << szEntry << " does not match '" << m_options.szFile << "' (" << szDiffering
            << " differ" << (szDiffering.find(',') == std::string::npos ? "s" : "") << ")"
            << std::endl;
    }
  }
  if (!bOk) {
    m_console.Error(SlotShown() + "'s entry does not match '" + m_options.szFile +
                        "': " + szDiffering + " differ" +
                        (szDiffering.find(',') == std::string::npos ? "s" : ""),
                    Outcome::UnitMismatch);
  }
  return Finish(bOk ? Outcome::Ok : Outcome::UnitMismatch, json);
}

int Session::FileVersion() {
  std::string szVersion;
  Outcome eOutcome = Outcome::ImageInvalid;
  if (SendsByPath()) {
    szVersion = m_pBootloader->GetFileVersion(m_options.szFile);
    eOutcome = m_pBootloader->LastOutcome();
  } else {
    // The version text that this variant's view of the image holds.
    const Bootloader::ImageView& view =
        m_variant == Variant::Packet ? m_image.PacketView() : m_image.BaseView();
    if (view.Ok() && !view.szVersion.empty()) {
      szVersion = view.szVersion;
      eOutcome = Outcome::Ok;
    }
  }
  const bool bOk = eOutcome == Outcome::Ok;
  if (bOk && Human()) Out() << DisplayName(szVersion) << std::endl;
  if (!bOk) {
    // The check's words for a file that does not load, rather than the bare
    // "no version".
    const Bootloader::ProtocolVerdict verdict =
        Bootloader::CheckImageFile(m_options.szFile, ImageOptions()).Verdict(Protocol());
    m_console.Error(verdict.Fit() ? "no version text in '" + m_options.szFile + "'"
                                  : "'" + m_options.szFile + "': " + verdict.szReason,
                    eOutcome);
  }
  JsonObject json;
  json.String("version", bOk ? szVersion : std::string());
  return Finish(eOutcome, json);
}

}  // namespace Bootload
