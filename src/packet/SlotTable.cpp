// The application slot table of CQVDBootLoader: reading it (with the retry in
// the other bootloading style) and writing it, the public listing, erasing a
// slot and choosing the slot that runs. Erase and run-choice are table writes,
// each read back: the table the unit holds decides.
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include "interface/OperationScope.h"

#include <bootloader/core/SlotRecord.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>

namespace Bootloader {

CQVDBootLoader::StepResult CQVDBootLoader::GetApplicationDetailsWorker(const Exchange& x) {
  SendSerialBreak(x);
  const Delivery eSent = SendFrame(x, Packet::kMsgGetApplicationDetails);
  SendProgressMessage(Packet::kStatusGettingApplicationDetails);
  if (!GetPacket(x, eSent, m_PacketTimeOutMS)) {
    x.device.Flush();
    return StepResult::Missing(eSent);
  }
  // A table the host cannot hold or that lists no slot is unusable.
  const std::size_t nSlots = m_PacketData.size() / Packet::kSlotRecordBytes;
  if (nSlots > Packet::kMaxApplicationSlots) {
    // The count stays as it was: every table write sends that many entries.
    x.device.Flush();
    SendProgressMessage(Packet::kStatusInvalidApplicationCount);
    return StepResult::Refused();
  }
  m_nSystemDefinedApplications = static_cast<std::int32_t>(nSlots);
  if (nSlots == 0) {
    x.device.Flush();
    SendProgressMessage(Packet::kStatusNoApplications);
    return StepResult::Refused();
  }
  SendProgressMessage(
      Packet::FillText(Packet::kStatusApplicationSlotCount, {static_cast<std::int64_t>(nSlots)}));
  for (std::size_t nSlot = 0; nSlot < nSlots; ++nSlot) {
    sAppDetails[nSlot] =
        Core::DecodeSlotRecord(std::span<const std::uint8_t, Packet::kSlotRecordBytes>(
            m_PacketData.data() + nSlot * Packet::kSlotRecordBytes, Packet::kSlotRecordBytes));
  }
  m_bGotAppdetailsPriorToDownload = true;
  return StepResult::Accepted();
}

CQVDBootLoader::StepResult CQVDBootLoader::GetApplicationDetails(const Exchange& x,
                                                                 WakeUp eWakeUp) {
  std::optional<ScopedWakeUpSuppression> noWakeUp;
  if (eWakeUp == WakeUp::AlreadyAwake) noWakeUp.emplace(*this);
  const StepResult first = GetApplicationDetailsWorker(x);
  if (first.IsAccepted()) return first;
  // No pause before the other style, unlike the version query.
  m_bNewStyleBootloading = !m_bNewStyleBootloading;
  if (GetApplicationDetailsWorker(x).IsAccepted()) return StepResult::Accepted();
  m_bNewStyleBootloading = !m_bNewStyleBootloading;
  return first;
}

CQVDBootLoader::StepResult CQVDBootLoader::SetAppDetails(const Exchange& x,
                                                         std::int32_t nTimeOutMS) {
  const auto nSlots = static_cast<std::size_t>(std::clamp<std::int32_t>(
      m_nSystemDefinedApplications, 0, static_cast<std::int32_t>(Packet::kMaxApplicationSlots)));
  std::vector<std::uint8_t> payload(nSlots * Packet::kSlotRecordBytes);
  for (std::size_t nSlot = 0; nSlot < nSlots; ++nSlot) {
    Core::EncodeSlotRecord(
        sAppDetails[nSlot],
        std::span<std::uint8_t, Packet::kSlotRecordBytes>(
            payload.data() + nSlot * Packet::kSlotRecordBytes, Packet::kSlotRecordBytes));
  }
  LetStaleAnswersPass(x);
  const Delivery eSent = SendFrame(x, Packet::kMsgSetApplicationDetails, payload);
  SendProgressMessage(Packet::kStatusSettingApplicationDetails);
  return ReceiveAck(x, eSent, nTimeOutMS);
}

bool CQVDBootLoader::GetApplicationDetails(std::vector<std::string>& szAppDetails,
                                           std::vector<std::int32_t>& nLength,
                                           std::vector<std::int32_t>& nCRC,
                                           std::int32_t& nActiveSlot,
                                           ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome);
  if (commsdevice == nullptr) return op.Fail(Outcome::DeviceError);
  const ExchangeScope exchange(*this, *commsdevice);
  if (const StepResult table = GetApplicationDetails(exchange.Get()); !table.IsAccepted())
    return op.Fail(table.Why());
  const auto nSlots = static_cast<std::size_t>(m_nSystemDefinedApplications);
  szAppDetails.assign(nSlots, std::string());
  nLength.assign(nSlots, 0);
  nCRC.assign(nSlots, 0);
  nActiveSlot = -1;
  for (std::size_t nSlot = 0; nSlot < nSlots; ++nSlot) {
    AppStruct& app = sAppDetails[nSlot];
    // The table keeps the cleaned name; later writes send it back so.
    szAppDetails[nSlot] = Core::CleanSlotName(app.szAppName);
    nLength[nSlot] = app.nAppLength;
    nCRC[nSlot] = app.nAppCRC;
    // Several flagged slots: the highest wins.
    if (app.nActive == 1) nActiveSlot = static_cast<std::int32_t>(nSlot);
  }
  return op.Result(true);
}

bool CQVDBootLoader::EraseApplication(std::int32_t slotnumber, ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome);
  if (slotnumber < 0 || slotnumber >= static_cast<std::int32_t>(Packet::kMaxApplicationSlots))
    return op.Fail(Outcome::SlotRefused);
  if (commsdevice == nullptr) return op.Fail(Outcome::DeviceError);
  // A slot beyond the unit's count cannot travel in the table write.
  if (m_bGotAppdetailsPriorToDownload && slotnumber >= m_nSystemDefinedApplications) {
    SendProgressMessage(
        Packet::FillText(Packet::kStatusSlotNotOnUnit, {slotnumber, m_nSystemDefinedApplications}));
    SendProgressMessage(Packet::kStatusEraseFailed);
    return op.Fail(Outcome::SlotRefused);
  }
  const ExchangeScope exchange(*this, *commsdevice);
  const bool bResult = EraseSlot(exchange.Get(), slotnumber);
  // Every way out leaves the line at the wake-up speed.
  SendSerialBreak(exchange.Get());
  return op.Result(bResult);
}

bool CQVDBootLoader::EraseSlot(const Exchange& x, std::int32_t slotnumber) {
  // The write carries the whole table: it must hold the unit's entries first.
  if (!m_bGotAppdetailsPriorToDownload) {
    const StepResult table = GetApplicationDetails(x);
    if (!table.IsAccepted()) {
      m_outcome.Note(table.Why());
      SendProgressMessage(Packet::kStatusEraseFailed);
      return false;
    }
  }
  if (slotnumber >= m_nSystemDefinedApplications) {
    SendProgressMessage(
        Packet::FillText(Packet::kStatusSlotNotOnUnit, {slotnumber, m_nSystemDefinedApplications}));
    SendProgressMessage(Packet::kStatusEraseFailed);
    m_outcome.Note(Outcome::SlotRefused);
    return false;
  }
  AppStruct& app = sAppDetails[static_cast<std::size_t>(slotnumber)];
  app.nActive = 0;
  app.nAppLength = 0;
  app.nAppLengthInverse = 0;
  app.nAppCRC = 0;
  app.szAppName.fill(' ');
  const AppStruct written = app;

  SendSerialBreak(x);
  // The unit erases the slot before it acknowledges the write: the erase's own
  // time-out when one is set, else the reply time-out.
  const StepResult write = SetAppDetails(
      x, m_timeOuts.Get(TimeOutClass::Erase).value_or(DefaultPacketTimeOutMS(x.bNetwork)));
  // A refused write did not land; an unanswered one may have, and the
  // read-back tells.
  if (!write.IsAccepted()) {
    // Noted either way: a read-back that shows the slot blank makes it a success.
    m_outcome.Note(write.Why());
    if (!write.IsTimedOut()) {
      SendProgressMessage(Packet::kStatusEraseFailed);
      return false;
    }
  }
  // Read back within the same exchange: no new wake-up.
  const StepResult readBack = GetApplicationDetails(x, WakeUp::AlreadyAwake);
  if (!readBack.IsAccepted()) m_outcome.Note(readBack.Why());
  // An acknowledgement may be a duplicate of an earlier one: only the table
  // the unit holds tells whether the slot is blank.
  const bool bResult = readBack.IsAccepted() && ReadBackMatches(slotnumber, written);
  SendProgressMessage(bResult ? Packet::kStatusApplicationErased : Packet::kStatusEraseFailed);
  return bResult;
}

bool CQVDBootLoader::SetRunningApplication(std::int32_t slotnumber,
                                           ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome);
  if (commsdevice == nullptr) return op.Fail(Outcome::DeviceError);
  if (slotnumber < 0 || slotnumber >= m_nSystemDefinedApplications) {
    SendProgressMessage(m_bGotAppdetailsPriorToDownload
                            ? Packet::FillText(Packet::kStatusSlotNotOnUnit,
                                               {slotnumber, m_nSystemDefinedApplications})
                            : std::string(Packet::kStatusTableNotReadYet));
    return op.Fail(Outcome::SlotRefused);
  }
  const ExchangeScope exchange(*this, *commsdevice);
  const Exchange& x = exchange.Get();
  if (const StepResult table = GetApplicationDetails(x); !table.IsAccepted())
    return op.Fail(table.Why());
  // The fresh read may announce fewer slots; a flag outside the write would
  // leave the unit without a running slot.
  if (slotnumber >= m_nSystemDefinedApplications) {
    SendProgressMessage(
        Packet::FillText(Packet::kStatusSlotNotOnUnit, {slotnumber, m_nSystemDefinedApplications}));
    return op.Fail(Outcome::SlotRefused);
  }
  for (AppStruct& app : sAppDetails) app.nActive = 0;
  sAppDetails[static_cast<std::size_t>(slotnumber)].nActive = 1;
  const AppStruct written = sAppDetails[static_cast<std::size_t>(slotnumber)];
  const StepResult write = SetAppDetails(x, m_PacketTimeOutMS);
  // A refused write did not land; an unanswered one may have, and the
  // read-back tells.
  if (!write.IsAccepted()) {
    m_outcome.Note(write.Why());
    if (!write.IsTimedOut()) {
      SendProgressMessage(Packet::kStatusRunningNotAcked);
      return op.Result(false);
    }
  }
  // Same exchange: no wake-up before the read-back, as after a download.
  const StepResult readBack = GetApplicationDetails(x, WakeUp::AlreadyAwake);
  if (!readBack.IsAccepted()) m_outcome.Note(readBack.Why());
  const bool bHeld = readBack.IsAccepted() && ReadBackMatches(slotnumber, written);
  if (!bHeld && !write.IsAccepted()) SendProgressMessage(Packet::kStatusRunningNotAcked);
  return op.Result(bHeld);
}

bool CQVDBootLoader::ReadBackMatches(std::int32_t nSlot, const AppStruct& expected) {
  if (nSlot < 0 || nSlot >= m_nSystemDefinedApplications) {
    SendProgressMessage(Packet::FillText(Packet::kStatusReadBackSlotMissing,
                                         {nSlot, m_nSystemDefinedApplications}));
    m_outcome.Note(Outcome::UnitMismatch);
    return false;
  }
  const AppStruct& held = sAppDetails[static_cast<std::size_t>(nSlot)];
  if (held.nAppLength == expected.nAppLength &&
      held.nAppLengthInverse == expected.nAppLengthInverse && held.nAppCRC == expected.nAppCRC &&
      held.nActive == expected.nActive) {
    return true;
  }
  SendProgressMessage(Packet::FillText(
      Packet::kStatusReadBackMismatch,
      {nSlot, held.nAppLength, held.nAppLengthInverse, held.nAppCRC, held.nActive}));
  m_outcome.Note(Outcome::UnitMismatch);
  return false;
}

std::optional<AppStruct> CQVDBootLoader::SlotTableEntry(std::int32_t nSlot) const {
  if (nSlot < 0 || nSlot >= m_nSystemDefinedApplications) return std::nullopt;
  return sAppDetails[static_cast<std::size_t>(nSlot)];
}

}  // namespace Bootloader
