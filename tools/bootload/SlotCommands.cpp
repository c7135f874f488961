// The commands on the unit's slot table: info, slots, erase, activate.
#include "Session.h"

#include <bootloader/packet/CQVDBootLoader.h>

#include <string>

namespace Bootload {

using Bootloader::Outcome;

int Session::Info() {
  const std::string szHost = m_pBootloader->GetIBootloaderVersion();
  const std::string szUnit = m_pBootloader->GetBootLoaderVersion(m_pDevice.get());
  const bool bOk = !szUnit.empty();
  if (bOk && Human()) {
    Out() << "host:       " << DisplayText(szHost) << "\nbootloader: " << DisplayText(szUnit)
          << std::endl;
  }
  JsonObject json;
  json.String("host", szHost).String("bootloader", szUnit);
  if (!bOk) return Fail(Reason(false), "the version query to " + DeviceShown() + " failed", json);
  return Finish(Outcome::Ok, json);
}

int Session::Slots() {
  const SlotTable table = ReadSlots();
  JsonObject json;
  if (!table.bOk) return Fail(Reason(false), SlotTableUnread(), json);
  ShowSlots(table, json);
  return Finish(Outcome::Ok, json);
}

int Session::Erase() {
  const bool bOk = m_pBootloader->EraseApplication(m_nSlot, m_pDevice.get());
  if (bOk && Human()) Out() << "slot " << m_nSlot << " erased" << std::endl;
  if (!bOk) return Fail(Reason(false), SlotShown() + " was not erased", JsonObject());
  return Finish(Outcome::Ok, JsonObject());
}

int Session::Activate() {
  // The unit's table is edited on the host: it must have been read first.
  if (!ReadSlots().bOk) return Fail(Reason(false), SlotTableUnread(), JsonObject());
  // A unit set to run an empty or erased slot has nothing to start.
  const auto* pPacket = dynamic_cast<const Bootloader::CQVDBootLoader*>(m_pBootloader.get());
  if (pPacket != nullptr && !m_options.bForce) {
    const auto entry = pPacket->SlotTableEntry(m_nSlot);
    if (entry && !Bootloader::HoldsImage(*entry)) {
      m_console.Error(
          SlotShown() + " holds no image; not made the running one (--force to do it anyway)",
          Outcome::SlotRefused);
      return Finish(Outcome::SlotRefused, JsonObject());
    }
  }
  const bool bOk = m_pBootloader->SetRunningApplication(m_nSlot, m_pDevice.get());
  if (bOk && Human()) Out() << "slot " << m_nSlot << " now runs" << std::endl;
  if (!bOk) return Fail(Reason(false), SlotShown() + " was not made the running one", JsonObject());
  return Finish(Outcome::Ok, JsonObject());
}

}  // namespace Bootload
