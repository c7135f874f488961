// What the commands that transfer an image to the unit show: download and
// update-bootloader.
#include "Messages.h"
#include "Session.h"

#include <bootloader/interface/ImageFacts.h>

#include <string>

namespace Bootload {

using Bootloader::Outcome;

// The image's size for the progress display, as the library's loader of the
// variant reads it (the extent of a packet image, gaps included); 0 when the
// file does not load (the transfer then fails at once).
std::int64_t Session::TransferBytes() const {
  if (m_variant == Variant::Packet && m_checkedPacketBytes) return *m_checkedPacketBytes;
  if (m_variant != Variant::Packet && m_checkedBaseBytes) return *m_checkedBaseBytes;
  if (m_variant == Variant::Packet) {
    const auto facts =
        SendsByPath() ? Bootloader::ReadPacketImageFacts(m_options.szFile) : m_image.PacketFacts();
    return facts ? facts->nLength : 0;
  }
  const auto facts =
      SendsByPath() ? Bootloader::ReadBaseImageFacts(m_options.szFile) : m_image.BaseFacts();
  return facts ? static_cast<std::int64_t>(facts->image.size()) : 0;
}

bool Session::SendsByPath() const {
  return m_format == Bootloader::ImageFormat::SRecord || m_format == Bootloader::ImageFormat::Auto;
}

void Session::AddBaudReport(const UnitRun& run, JsonObject& json) const {
  if (!m_options.bBaudAuto) return;
  if (run.result.nDataPhaseBaud > 0) {
    json.Number("baud", run.result.nDataPhaseBaud);
  } else {
    json.Raw("baud", "null");
  }
}

int Session::ShowDownload(const UnitRun& run) {
  JsonObject json;
  AddBaudReport(run, json);
  // A cancel asked for counts even when the transfer ended before it acted.
  const std::string szWhat = "download of '" + m_options.szFile + "' into " + SlotShown();
  if (m_watcher->Cancelled()) return Fail(run, Outcome::Cancelled, szWhat, json, true);
  if (!run.result.Ok()) return Fail(run, run.result.eOutcome, szWhat + " failed", json, true);
  if (Human()) {
    Out() << "downloaded '" << m_options.szFile << "' into slot " << m_slot << std::endl;
  }
  // Show what the unit now holds (a simulated unit lives only as long as its
  // run), as read right after the download.
  if (run.readings.table && run.readings.table->bOk) {
    ShowSlots(*run.readings.table, json);
  } else {
    m_console.Note("the slot table could not be read after the download");
  }
  return Finish(Outcome::Ok, json, true);
}

int Session::ShowUpdate(const UnitRun& run) {
  JsonObject json;
  AddBaudReport(run, json);
  const std::string szWhat =
      "update of the bootloader of " + DeviceShown() + " from '" + m_options.szFile + "'";
  if (m_watcher->Cancelled()) return Fail(run, Outcome::Cancelled, szWhat, json, true);
  if (!run.result.Ok()) {
    const Outcome eOutcome = run.result.eOutcome;
    return Fail(run, eOutcome, szWhat + " failed: " + UpdateFailureText(eOutcome), json, true);
  }
  if (Human()) Out() << "bootloader updated from '" << m_options.szFile << "'" << std::endl;
  return Finish(Outcome::Ok, json, true);
}

}  // namespace Bootload
