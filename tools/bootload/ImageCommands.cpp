// The commands on an image file: what verify shows (a slot against the file)
// and file-version.
#include "Messages.h"
#include "Session.h"

#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageFacts.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace Bootload {

using Bootloader::Outcome;

int Session::ShowVerify(const UnitRun& run) {
  JsonObject json;
  const Outcome eOutcome = run.result.eOutcome;
  switch (run.result.eStep) {
    case FailedStep::Table:
      m_console.Error(SlotTableUnread(), eOutcome);
      return Finish(eOutcome, json);
    case FailedStep::NoSlot:
      m_console.Error(DeviceShown() + " reports nothing for slot " + std::to_string(m_slot) + " (" +
                          run.readings.szSlotsAllowed + ")",
                      eOutcome);
      return Finish(eOutcome, json);
    case FailedStep::Unloadable:
      m_console.Error("'" + m_options.szFile + "' does not load as an image of this bootloader",
                      eOutcome);
      return Finish(eOutcome, json);
    default:
      break;
  }
  const std::vector<Check>& checks = run.readings.checks;
  // What the unit's table keeps of an image, and so all that is compared.
  const char* const szCrc = m_variant == Variant::Packet ? "CRC-8" : "CRC-16";
  bool bOk = true;
  std::string szChecks = "[";
  std::string szCompared;
  std::string szComparedJson = "[";
  std::string szDiffering;
  for (const Check& c : checks) {
    const std::string szShown = c.szField == "crc" ? szCrc : c.szField;
    // Each appended in two steps: g++ 12 at -O3 takes "literal" + string for an overlap.
    if (!szCompared.empty()) szCompared += ", ";
    szCompared += szShown;
    if (szComparedJson.size() > 1) szComparedJson += ",";
    szComparedJson += JsonString(szShown);
    if (!c.bMatch) {
      if (!szDiffering.empty()) szDiffering += ", ";
      szDiffering += szShown;
    }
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
  const std::string szEntry = "slot " + std::to_string(m_slot) + "'s entry";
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
    // The variant's own reading of the file, with its status texts.
    const std::unique_ptr<Bootloader::IBootloader> pLoader =
        MakeBootloader(m_variant, nullptr, Wake());
    const EventRelay events(*pLoader, m_events);
    szVersion = pLoader->GetFileVersion(m_options.szFile);
    eOutcome = pLoader->LastOutcome();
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
