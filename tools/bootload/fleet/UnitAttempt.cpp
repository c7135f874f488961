// One unit's attempt: its own device and bootloader, the version read before
// the operation (for the results), then the operation of the manifest.
#include "fleet/FleetParts.h"
#include "fleet/FleetRun.h"

#include "Messages.h"
#include "Session.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/interface/Bootloader_Base.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>

namespace Bootload {

namespace KC = Kestrix::Communication;
using Bootloader::IBootloader;
using Bootloader::Outcome;

namespace {

// Why an operation failed: the variant's reason, or UnitRejected when it gave none.
Outcome Reason(const IBootloader& bootloader) {
  // Called after a step has failed, so an Ok from the library must not pass through: the unit
  // would count as done.
  const Outcome eOutcome = bootloader.LastOutcome();
  return eOutcome != Outcome::Ok ? eOutcome : Outcome::UnitRejected;
}

// Reason, with the slots there are when the slot was refused.
Outcome Refused(Variant eVariant, const IBootloader& bootloader, Fleet::Failure& failure) {
  const Outcome eOutcome = Reason(bootloader);
  if (eOutcome == Outcome::SlotRefused) {
    failure.szDetail += " (" + SlotsAllowedText(eVariant, bootloader) + ")";
  }
  return eOutcome;
}

}  // namespace

// Works with CancelAll, which sets the flag before it takes this lock. If CancelAll gets the lock
// first, the flag is seen below; if this method does, CancelAll finds the pointer in m_active.
// Either way the bootloader is told to stop.
void Fleet::SetActive(std::size_t nUnit, IBootloader* pBootloader) {
  std::lock_guard<std::mutex> lock(m_activeMutex);
  m_active[nUnit] = pBootloader;
  // A cancel that came while the unit was being opened.
  if (pBootloader != nullptr && m_bCancelled.load()) pBootloader->CancelDownloadOperations();
}

void Fleet::Attempt(std::size_t nUnit, UnitResult& result) {
  const ManifestUnit& unit = m_units[nUnit];
  UnitRun events(m_observer, nUnit);
  const KC::ReceiveData onStatus(&events, &UnitRun::OnStatus);
  const KC::ReceiveData onProgress(&events, &UnitRun::OnProgress);
  std::unique_ptr<KC::ICommunicationDevice> pDevice;
  std::unique_ptr<IBootloader> pBootloader;
  Failure failure;
  Outcome eOutcome = Outcome::Ok;
  try {
    m_observer.UnitPhase(nUnit, "open");
    pDevice = KC::OpenDevice(unit.device);
    pBootloader = MakeDeviceBootloader(unit.eVariant, pDevice.get(), unit.wake);
    pBootloader->SubscribeForStatus(onStatus);
    pBootloader->SubscribeForProgress(onProgress);
    SetActive(nUnit, pBootloader.get());
    m_observer.UnitPhase(nUnit, "version");
    result.szBootloaderVersion = pBootloader->GetBootLoaderVersion(pDevice.get());
    while (!result.szBootloaderVersion.empty() && result.szBootloaderVersion.back() == '\0') {
      result.szBootloaderVersion.pop_back();
    }
    if (result.szBootloaderVersion.empty()) {
      eOutcome = Reason(*pBootloader);
      failure.szDetail = "the bootloader did not answer the version query";
    } else if (!m_bCancelled.load()) {
      m_observer.UnitPhase(nUnit, std::string(OperationText(unit.eOperation)));
      eOutcome = Operate(nUnit, *pBootloader, pDevice.get(), failure);
    }
  } catch (const UsageError& e) {
    eOutcome = Outcome::DeviceError;
    failure.szDetail = e.what();
  } catch (const KC::DeviceError& e) {
    eOutcome = Outcome::DeviceError;
    failure.szDetail = pDevice ? WithoutClassNames(e.what()) : OpenFailureText(unit.device, e);
  } catch (const Bootloader::ImageFileError& e) {
    eOutcome = Outcome::ImageInvalid;
    failure.szDetail = WithoutClassNames(e.what());
  } catch (const std::exception& e) {
    eOutcome = Outcome::DeviceError;
    failure.szDetail = "unexpected error: " + WithoutClassNames(e.what());
  }
  SetActive(nUnit, nullptr);
  if (pBootloader) {
    pBootloader->UnSubscribeForStatus(onStatus);
    pBootloader->UnSubscribeForProgress(onProgress);
  }
  // The bootloader goes first: its release may still use the device.
  pBootloader.reset();
  pDevice.reset();
  result.eOutcome = eOutcome;
  if (eOutcome != Outcome::Ok) {
    // The library's last status line says what went wrong in the unit's terms.
    const std::string szStatus = failure.bOwnCheck ? std::string() : events.LastStatus();
    result.szDetail = szStatus.empty() ? failure.szDetail : failure.szDetail + ": " + szStatus;
  } else {
    result.szDetail.clear();
  }
}

Outcome Fleet::Operate(std::size_t nUnit, IBootloader& bootloader,
                       KC::ICommunicationDevice* pDevice, Failure& failure) {
  const ManifestUnit& unit = m_units[nUnit];
  const SharedImage* pImage = m_images[nUnit].get();
  const std::string szSlot = "slot " + std::to_string(unit.nSlot);
  if (unit.nBaud && !bootloader.SetDownloadBaudRate(*unit.nBaud)) {
    failure = {"baud " + SpeedRefusalText(unit.eVariant, *unit.nBaud), true};
    return Reason(bootloader);
  }
  switch (unit.eOperation) {
    case FleetOperation::Download:
      if (bootloader.DownloadApplication(unit.nSlot, pImage->image, pDevice)) return Outcome::Ok;
      failure.szDetail = "download into " + szSlot + " failed";
      return Refused(unit.eVariant, bootloader, failure);
    case FleetOperation::UpdateBootloader:
      if (bootloader.UpdateBootloader(m_keys[nUnit]->szKey, pImage->image, pDevice))
        return Outcome::Ok;
      failure.szDetail = UpdateFailureText(Reason(bootloader));
      return Reason(bootloader);
    case FleetOperation::Erase:
      if (bootloader.EraseApplication(unit.nSlot, pDevice)) return Outcome::Ok;
      failure.szDetail = szSlot + " was not erased";
      return Refused(unit.eVariant, bootloader, failure);
    case FleetOperation::Info:
      return Outcome::Ok;
    case FleetOperation::Activate:
    case FleetOperation::Verify:
      break;
  }
  // The text protocol lists slots only after a version query.
  const SlotTable table =
      Bootloader::ReadSlotTable(bootloader, pDevice, unit.eVariant == Variant::Text);
  if (!table.bOk) {
    failure.szDetail = "the slot table could not be read";
    return Reason(bootloader);
  }
  if (unit.eOperation == FleetOperation::Activate) {
    // A unit set to run an empty or erased slot has nothing to start.
    const auto* pPacket = dynamic_cast<const Bootloader::CQVDBootLoader*>(&bootloader);
    const auto entry = pPacket != nullptr ? pPacket->SlotTableEntry(unit.nSlot) : std::nullopt;
    if (!unit.bForce && entry && !Bootloader::HoldsImage(*entry)) {
      failure = {szSlot + " holds no image (force = true to run it anyway)", true};
      return Outcome::SlotRefused;
    }
    if (bootloader.SetRunningApplication(unit.nSlot, pDevice)) return Outcome::Ok;
    failure.szDetail = szSlot + " was not made the running one";
    return Refused(unit.eVariant, bootloader, failure);
  }
  const auto it = std::find_if(table.rows.begin(), table.rows.end(),
                               [&](const SlotRow& r) { return r.nSlot == unit.nSlot; });
  if (it == table.rows.end()) {
    failure = {"the unit reports nothing for " + szSlot + " (" +
                   SlotsAllowedText(unit.eVariant, bootloader) + ")",
               true};
    return Outcome::SlotRefused;
  }
  const std::vector<Check> checks = ExpectedChecks(unit.eVariant, pImage->facts, *it);
  std::string szDiffering;
  for (const Check& c : checks) {
    if (c.bMatch) continue;
    szDiffering += (szDiffering.empty() ? "" : ", ") + c.szField + " file " + c.szFileShown +
                   " unit " + c.szUnitShown;
  }
  if (szDiffering.empty()) return Outcome::Ok;
  failure = {szSlot + " differs from the image: " + szDiffering, true};
  return Outcome::UnitMismatch;
}

}  // namespace Bootload
