// The commands that transfer an image to the unit: download and
// update-bootloader, each under the Ctrl-C watch.
#include "Messages.h"
#include "Session.h"

#include <bootloader/core/SecureWipe.h>
#include <bootloader/interface/ImageFacts.h>

#include <algorithm>
#include <string>

namespace Bootload {

using Bootloader::Outcome;

// The image's size for the progress display, as the library's loader of the
// variant reads it (the extent of a packet image, gaps included); 0 when the
// file does not load (the transfer then fails at once).
std::int64_t Session::TransferBytes() const {
  if (m_variant == Variant::Packet && m_nCheckedPacketBytes) return *m_nCheckedPacketBytes;
  if (m_variant != Variant::Packet && m_nCheckedBaseBytes) return *m_nCheckedBaseBytes;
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
  return m_eFormat == Bootloader::ImageFormat::SRecord ||
         m_eFormat == Bootloader::ImageFormat::Auto;
}

int Session::Download() {
  ApplyBaud();
  bool bOk = false;
  {
    TransferScope transfer(m_console, *m_pWatcher, m_pBootloader.get(), TransferBytes());
    bOk = SendsByPath()
              ? m_pBootloader->DownloadApplication(m_nSlot, m_options.szFile, m_pDevice.get())
              : m_pBootloader->DownloadApplication(m_nSlot, m_image, m_pDevice.get());
  }
  JsonObject json;
  AddBaudReport(json);
  // A cancel asked for counts even when the transfer ended before it acted.
  const std::string szWhat = "download of '" + m_options.szFile + "' into " + SlotShown();
  if (m_pWatcher->Cancelled()) return Fail(Outcome::Cancelled, szWhat, json, true);
  if (!bOk) return Fail(Reason(false), szWhat + " failed", json, true);
  if (Human()) {
    Out() << "downloaded '" << m_options.szFile << "' into slot " << m_nSlot << std::endl;
  }
  // Show what the unit now holds (a simulated unit lives only as long as
  // this process).
  const SlotTable table = ReadSlots();
  if (table.bOk) {
    ShowSlots(table, json);
  } else {
    m_console.Note("the slot table could not be read after the download");
  }
  return Finish(Outcome::Ok, json, true);
}

int Session::UpdateBootloader() {
  ApplyBaud();
  bool bOk = false;
  {
    TransferScope transfer(m_console, *m_pWatcher, m_pBootloader.get(), TransferBytes());
    bOk = SendsByPath()
              ? m_pBootloader->UpdateBootloader(m_szKey, m_options.szFile, m_pDevice.get())
              : m_pBootloader->UpdateBootloader(m_szKey, m_image, m_pDevice.get());
  }
  Bootloader::Core::SecureWipe(m_szKey);
  m_noCoreDumps.reset();
  JsonObject json;
  AddBaudReport(json);
  const std::string szWhat =
      "update of the bootloader of " + DeviceShown() + " from '" + m_options.szFile + "'";
  if (m_pWatcher->Cancelled()) return Fail(Outcome::Cancelled, szWhat, json, true);
  if (!bOk) {
    const Outcome eOutcome = Reason(false);
    return Fail(eOutcome, szWhat + " failed: " + UpdateFailureText(eOutcome), json, true);
  }
  if (Human()) Out() << "bootloader updated from '" << m_options.szFile << "'" << std::endl;
  return Finish(Outcome::Ok, json, true);
}

}  // namespace Bootload
