// The commands on an image file: what verify shows (a slot against the file)
// and file-version.
#include "Messages.h"
#include "Session.h"

#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageFacts.h>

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
  bool bOk = true;
  std::string szChecks = "[";
  for (const Check& c : checks) {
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
  json.Raw("checks", szChecks);
  if (Human()) {
    Out() << "slot " << m_slot << (bOk ? " holds '" : " does not hold '") << m_options.szFile << "'"
          << std::endl;
  }
  if (!bOk) {
    m_console.Error(SlotShown() + " differs from '" + m_options.szFile + "'",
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
  if (!bOk) m_console.Error("no version text in '" + m_options.szFile + "'", eOutcome);
  JsonObject json;
  json.String("version", bOk ? szVersion : std::string());
  return Finish(eOutcome, json);
}

}  // namespace Bootload
