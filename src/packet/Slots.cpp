// Device queries and the application slot table of CQVDBootLoader: the unit's
// bootloader version, reading and writing the slot table, erasing a slot and
// choosing the slot that runs. Erase and run-choice are table writes.
#include "packet/PacketConstants.h"
#include "packet/ReceptionGuard.h"
#include "packet/StatusTexts.h"
#include "packet/TransportScope.h"

#include "interface/OperationScope.h"

#include <bootloader/core/SlotRecord.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>

namespace Bootloader {

namespace {

std::int16_t Big16(const std::vector<std::uint8_t>& data, std::size_t nOffset) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>((data[nOffset] << 8) | data[nOffset + 1]));
}

}  // namespace

std::int32_t CQVDBootLoader::GetBootloaderVersionInternal(SFirmwareVersionDetails* psVersion) {
  SendSerialBreak();
  SendFrame(Packet::kMsgGetBootloaderVersion);
  SendProgressMessage(Packet::kStatusGettingBootloaderVersion);
  if (!GetPacket()) {
    m_stepCause = MissingAnswerCause();
    m_CommsInterface->Flush();
    return 0;
  }
  if (m_PacketData.size() < Packet::kVersionReplyBytes) {
    m_stepCause = Outcome::UnitRejected;
    m_CommsInterface->Flush();
    return 0;
  }
  SFirmwareVersionDetails sVersion;
  // The reply carries the words last to first.
  for (std::size_t nWord = 0; nWord < sVersion.nWord.size(); ++nWord)
    sVersion.nWord[3 - nWord] = Big16(m_PacketData, 2 * nWord);
  if (psVersion != nullptr) *psVersion = sVersion;
  m_BootLoaderVersion = Packet::FillText(
      Packet::kBootloaderVersionFormat,
      {sVersion.nWord[0], sVersion.nWord[1], sVersion.nWord[2], sVersion.nWord[3]});
  return 1;
}

std::string CQVDBootLoader::GetBootLoaderVersion(ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome);
  if (commsdevice == nullptr) {
    op.Fail(Outcome::DeviceError);
    return {};
  }
  m_CommsInterface = commsdevice;
  ReceptionGuard guard(*this);
  const ScopedPacketTimeOut timeOut(
      *this, TimeOutMS(TimeOutClass::VersionQuery, Packet::kVersionQueryTimeOutMS),
      DefaultPacketTimeOutMS());
  SFirmwareVersionDetails sVersion;
  bool bOk = GetBootloaderVersionInternal(&sVersion) == 1;
  if (!bOk) {
    m_outcome.Note(m_stepCause);
    // The unit may be waiting for the other style's pause after the wake-up.
    GetClock().SleepMS(Packet::kVersionRetryPauseMS);
    m_bNewStyleBootloading = !m_bNewStyleBootloading;
    bOk = GetBootloaderVersionInternal(&sVersion) == 1;
    if (!bOk) m_bNewStyleBootloading = !m_bNewStyleBootloading;
  }
  return op.Result(bOk) ? m_BootLoaderVersion : std::string();
}

bool CQVDBootLoader::GetApplicationDetailsWorker() {
  SendSerialBreak();
  SendFrame(Packet::kMsgGetApplicationDetails);
  SendProgressMessage(Packet::kStatusGettingApplicationDetails);
  if (!GetPacket()) {
    m_stepCause = MissingAnswerCause();
    m_CommsInterface->Flush();
    return false;
  }
  // A table the host cannot hold or that lists no slot is unusable.
  m_stepCause = Outcome::UnitRejected;
  const std::size_t nSlots = m_PacketData.size() / Packet::kSlotRecordBytes;
  if (nSlots > Packet::kMaxApplicationSlots) {
    // The count stays as it was: every table write sends that many entries.
    m_CommsInterface->Flush();
    SendProgressMessage(Packet::kStatusInvalidApplicationCount);
    return false;
  }
  m_nSystemDefinedApplications = static_cast<std::int32_t>(nSlots);
  if (nSlots == 0) {
    m_CommsInterface->Flush();
    SendProgressMessage(Packet::kStatusNoApplications);
    return false;
  }
  SendProgressMessage(
      Packet::FillText(Packet::kStatusApplicationSlotCount, {static_cast<std::int64_t>(nSlots)}));
  for (std::size_t nSlot = 0; nSlot < nSlots; ++nSlot) {
    sAppDetails[nSlot] =
        Core::DecodeSlotRecord(std::span<const std::uint8_t, Packet::kSlotRecordBytes>(
            m_PacketData.data() + nSlot * Packet::kSlotRecordBytes, Packet::kSlotRecordBytes));
  }
  m_bGotAppdetailsPriorToDownload = true;
  m_stepCause = Outcome::Ok;
  return true;
}

bool CQVDBootLoader::GetApplicationDetails() {
  if (GetApplicationDetailsWorker()) return true;
  const Outcome eFirstCause = m_stepCause;
  // No pause before the other style, unlike the version query.
  m_bNewStyleBootloading = !m_bNewStyleBootloading;
  if (GetApplicationDetailsWorker()) return true;
  m_bNewStyleBootloading = !m_bNewStyleBootloading;
  // Every caller fails without the table.
  m_outcome.Note(eFirstCause);
  return false;
}

std::int32_t CQVDBootLoader::SetAppDetails() {
  const auto nSlots = static_cast<std::size_t>(std::clamp<std::int32_t>(
      m_nSystemDefinedApplications, 0, static_cast<std::int32_t>(Packet::kMaxApplicationSlots)));
  std::vector<std::uint8_t> payload(nSlots * Packet::kSlotRecordBytes);
  for (std::size_t nSlot = 0; nSlot < nSlots; ++nSlot) {
    Core::EncodeSlotRecord(
        sAppDetails[nSlot],
        std::span<std::uint8_t, Packet::kSlotRecordBytes>(
            payload.data() + nSlot * Packet::kSlotRecordBytes, Packet::kSlotRecordBytes));
  }
  LetStaleAnswersPass();
  SendFrame(Packet::kMsgSetApplicationDetails, payload);
  SendProgressMessage(Packet::kStatusSettingApplicationDetails);
  return ReceiveAck() ? 1 : 0;
}

bool CQVDBootLoader::GetApplicationDetails(std::vector<std::string>& szAppDetails,
                                           std::vector<std::int32_t>& nLength,
                                           std::vector<std::int32_t>& nCRC,
                                           std::int32_t& nActiveSlot,
                                           ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome);
  if (commsdevice == nullptr) return op.Fail(Outcome::DeviceError);
  m_CommsInterface = commsdevice;
  ReceptionGuard guard(*this);
  if (!GetApplicationDetails()) return op.Result(false);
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
  m_CommsInterface = commsdevice;
  ReceptionGuard guard(*this);
  const bool bResult = EraseSlot(slotnumber);
  // Every way out leaves the line at the wake-up speed.
  SendSerialBreak();
  return op.Result(bResult);
}

bool CQVDBootLoader::EraseSlot(std::int32_t slotnumber) {
  // The write carries the whole table: it must hold the unit's entries first.
  if (!m_bGotAppdetailsPriorToDownload && !GetApplicationDetails()) {
    SendProgressMessage(Packet::kStatusEraseFailed);
    return false;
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

  SendSerialBreak();
  // The unit erases the slot before it acknowledges the write: the erase's own
  // time-out when one is set, else the reply time-out.
  const std::optional<std::int32_t> nEraseMS = m_timeOuts.Get(TimeOutClass::Erase);
  std::int32_t nWritten = 0;
  {
    const ScopedPacketTimeOut timeOut(*this, nEraseMS.value_or(DefaultPacketTimeOutMS()),
                                      DefaultPacketTimeOutMS());
    nWritten = SetAppDetails();
  }
  // A refused write did not land; an unanswered one may have, and the
  // read-back tells.
  if (nWritten == 0) {
    // Noted either way: a read-back that shows the slot blank makes it a success.
    m_outcome.Note(m_stepCause);
    if (!m_ackTimedOut) {
      SendProgressMessage(Packet::kStatusEraseFailed);
      return false;
    }
  }
  bool bReadBack = false;
  {
    // Read back within the same exchange: no new wake-up.
    const ScopedWakeUpSuppression noWakeUp(*this);
    bReadBack = GetApplicationDetails();
  }
  // An acknowledgement may be a duplicate of an earlier one: only the table
  // the unit holds tells whether the slot is blank.
  const bool bResult = bReadBack && ReadBackMatches(slotnumber, written);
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
  m_CommsInterface = commsdevice;
  ReceptionGuard guard(*this);
  if (!GetApplicationDetails()) return op.Result(false);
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
  const bool bWritten = SetAppDetails() == 1;
  // A refused write did not land; an unanswered one may have, and the
  // read-back tells.
  if (!bWritten) {
    m_outcome.Note(m_stepCause);
    if (!m_ackTimedOut) {
      SendProgressMessage(Packet::kStatusRunningNotAcked);
      return op.Result(false);
    }
  }
  bool bReadBack = false;
  {
    // Same exchange: no wake-up before the read-back, as after a download.
    const ScopedWakeUpSuppression noWakeUp(*this);
    bReadBack = GetApplicationDetails();
  }
  const bool bHeld = bReadBack && ReadBackMatches(slotnumber, written);
  if (!bHeld && !bWritten) SendProgressMessage(Packet::kStatusRunningNotAcked);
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
