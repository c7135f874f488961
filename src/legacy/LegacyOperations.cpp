// The text-protocol operations: slot listing, erase, download, line speed.
#include "core/LegacyCodec.h"
#include "core/StatusText.h"
#include "legacy/LegacyConstants.h"
#include "legacy/LegacyStatusTexts.h"
#include "legacy/LegacyTransmit.h"

#include "interface/OperationScope.h"

#include <bootloader/legacy/LegacyBootloader.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace Bootloader {

using Core::AsciiText;
using Core::FillText;
using Legacy::ByteOf;

namespace {

// Slot numbers outside the unit's slots would turn the erase request into
// another command of the protocol.
bool IsSlot(std::int32_t slotnumber) { return slotnumber >= 0 && slotnumber < Legacy::kSlotCount; }

}  // namespace

bool LegacyBootloader::GetApplicationDetails(std::vector<std::string>& szAppDetails,
                                             std::vector<std::int32_t>& /*nLength*/,
                                             std::vector<std::int32_t>& nCRC,
                                             std::int32_t& nActiveSlot, ICommunicationDevice* icd) {
  OperationScope op(m_outcome);
  // The names come from the version lines: refresh them, and give up without
  // any earlier version answer (the unit has not answered one: NoAnswer).
  if (m_versions) GetBootLoaderVersion(icd);
  // GetBootLoaderVersion drops the held lines before it asks, so a refresh that failed ends here
  // too.
  if (!m_versions) return op.Fail(Outcome::NoAnswer);
  // TryConnect notes the cause on each of its failing paths, so no fallback is passed.
  if (!TryConnect(icd)) return op.Result(false);

  if (!WaitOnReceive(icd, m_timeOuts.Of(TimeOutClass::Answer, Legacy::kQueryTimeOutMS),
                     ByteOf(Legacy::kActiveSlotQueryByte))) {
    return op.Fail(Outcome::NoAnswer);
  }
  const std::optional<std::int32_t> nSlot = Core::ActiveSlotOf(AsciiText(AnswerBytes()));
  if (!nSlot) return op.Fail(Outcome::UnitRejected);
  // Written before the CRC query, so the caller's value may have changed even when the call fails
  // later.
  nActiveSlot = *nSlot;

  if (!WaitOnReceive(icd, m_timeOuts.Of(TimeOutClass::Answer, Legacy::kQueryTimeOutMS),
                     ByteOf(Legacy::kCrcQueryByte))) {
    return op.Fail(Outcome::NoAnswer);
  }
  const std::string szCrcs = AsciiText(AnswerBytes());
  for (std::size_t i = 0; i < Legacy::kCrcGroupsRead; ++i) {
    const std::size_t nAt = i * Legacy::kCrcGroupChars;
    // A short answer ends the reading without failing it; the CRC entries not reached keep what
    // the caller put there.
    if (szCrcs.size() < nAt + Legacy::kCrcGroupChars) break;
    const std::optional<std::int32_t> nCrc =
        Core::CrcGroupOf(std::string_view(szCrcs).substr(nAt, Legacy::kCrcGroupChars));
    if (!nCrc) return op.Fail(Outcome::UnitRejected);
    // A group without room in the caller's list is still parsed, so an unreadable one fails the
    // call all the same.
    if (i < nCRC.size()) nCRC[i] = *nCrc;
  }

  const std::vector<std::string>& lines = *m_versions;
  if (lines.size() > 1) {
    const std::size_t nNames = std::min(lines.size() - 1, szAppDetails.size());
    std::copy_n(lines.begin() + 1, nNames, szAppDetails.begin());
  } else {
    // With the version line alone there are no slot names, and the active slot read above is
    // replaced by kNoActiveSlot.
    nActiveSlot = Core::kNoActiveSlot;
  }
  return op.Result(true);
}

bool LegacyBootloader::EraseApplication(std::int32_t slotnumber, ICommunicationDevice* icd) {
  OperationScope op(m_outcome);
  if (!IsSlot(slotnumber)) return op.Fail(Outcome::SlotRefused);
  if (!TryConnect(icd)) return op.Result(false);
  const auto ucRequest = static_cast<std::uint8_t>(Legacy::kEraseRequestBaseByte + slotnumber);
  if (!WaitOnReceive(icd, m_timeOuts.Of(TimeOutClass::Answer, Legacy::kQueryTimeOutMS),
                     ByteOf(ucRequest))) {
    return op.Fail(Outcome::NoAnswer);
  }
  // The challenge is the answer's first character; an empty answer is none.
  // An acknowledgement in front of it is the probe's answer repeated on the
  // line, and a confirmation derived from it would be refused by the unit
  // without a word (the confirmation has no answer).
  const std::string szAnswer = AsciiText(AnswerBytes());
  const std::size_t nChallenge =
      szAnswer.find_first_not_of(static_cast<char>(Legacy::kProbeAckByte));
  if (nChallenge == std::string::npos) return op.Fail(Outcome::NoAnswer);
  ReportStatus(FillText(Legacy::kStatusErasingSlot, {slotnumber}));
  const auto ucConfirm = static_cast<std::uint8_t>(m_settings.EraseConfirm() -
                                                   static_cast<std::uint8_t>(szAnswer[nChallenge]));
  if (!Send(*icd, Legacy::ByteOf(ucConfirm))) return op.Result(false);
  GetClock().SleepMS(m_timeOuts.Of(TimeOutClass::Erase, Legacy::kEraseSettleMS));
  return op.Result(true);
}

bool LegacyBootloader::SetTimeOut(TimeOutClass eClass, std::int32_t nMS) {
  OperationScope op(m_outcome);
  if (!m_timeOuts.Set(eClass, nMS)) return op.Fail(Outcome::NotOffered);
  return op.Result(true);
}

bool LegacyBootloader::SetTimeOutScale(double dScale) {
  OperationScope op(m_outcome);
  if (!m_timeOuts.SetScale(dScale)) return op.Fail(Outcome::NotOffered);
  return op.Result(true);
}

// Only stores the speed. The line changes to it in SendImage, after connecting and erasing at the
// command speed.
bool LegacyBootloader::SetDownloadBaudRate(std::int32_t nBaudRate) {
  OperationScope op(m_outcome);
  if (!Core::IsDownloadBaudRate(nBaudRate)) return op.Fail(Outcome::NotOffered);
  m_downloadBaudRate = nBaudRate;
  return op.Result(true);
}

bool LegacyBootloader::DownloadApplication(std::int32_t slotnumber, const std::string& Filename,
                                           ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome, Outcome::ImageInvalid);
  if (!IsSlot(slotnumber)) return op.Fail(Outcome::SlotRefused);
  std::vector<std::uint8_t> image;
  if (!LoadFileForProgramming(Filename, image)) return op.Fail(Outcome::ImageInvalid);
  // Up to here an exception comes from loading the file and counts as ImageInvalid; from here on
  // it comes from talking to the unit.
  op.OnException(Outcome::DeviceError);
  return op.Result(SendImage(slotnumber, image, commsdevice));
}

bool LegacyBootloader::DownloadApplication(std::int32_t slotnumber, const FirmwareImage& image,
                                           ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome, Outcome::ImageInvalid);
  if (!IsSlot(slotnumber)) return op.Fail(Outcome::SlotRefused);
  // The slot and the view are both checked before the device is touched, so a refused image leaves
  // the slot's content alone.
  const ImageView& view = image.BaseView();
  if (!view.Ok()) {
    ReportStatus(view.szRefusal);
    return op.Fail(view.eFault);
  }
  op.OnException(Outcome::DeviceError);
  return op.Result(SendImage(slotnumber, view.bytes, commsdevice));
}

bool LegacyBootloader::SendImage(std::int32_t slotnumber, std::span<const std::uint8_t> image,
                                 ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome, Outcome::DeviceError);
  // Progress counts bytes in 32 bits.
  if (image.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return op.Fail(Outcome::ImageTooLarge);
  }
  const std::size_t nImageBytes = image.size();
  const std::int32_t nBaudRate = m_downloadBaudRate;

  m_abortEvent.Reset();
  if (!TryConnect(commsdevice)) return op.Result(false);
  if (!EraseApplication(slotnumber, commsdevice)) return op.Result(false);

  if (nBaudRate != Legacy::kCommandBaudRate) {
    ReportStatus(FillText(Legacy::kStatusChangingBaudrate, {nBaudRate}));
    if (const std::optional<std::uint8_t> ucLetter = Core::BaudChangeLetter(nBaudRate)) {
      Send(*commsdevice, Legacy::ByteOf(*ucLetter));
    }
    GetClock().SleepMS(Legacy::kBaudChangePauseMS);
    commsdevice->BaudRate(nBaudRate);
    GetClock().SleepMS(Legacy::kBaudSettleMS);
  }

  Send(*commsdevice, Legacy::kDownloadStart);
  ReportStatus(Legacy::kStatusPreparingDownload);
  GetClock().SleepMS(m_timeOuts.Of(TimeOutClass::ProgrammingInit, Legacy::kDownloadStartPauseMS));
  ReportStatus(FillText(Legacy::kStatusFlashSector, {0}));

  // The unit takes whole blocks: the tail of a short last block repeats what
  // the block before left there.
  std::array<std::uint8_t, Legacy::kBlockBytes> block{};
  std::size_t nOffset = 0;
  std::size_t nBlock = 0;
  std::int64_t nSector = 1;
  std::string szAnswer;
  while (nOffset < nImageBytes) {
    const std::size_t nBytes = std::min(Legacy::kBlockBytes, nImageBytes - nOffset);
    const bool bLast = nOffset + nBytes == nImageBytes;
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(nOffset), nBytes, block.begin());

    // The unit does not acknowledge blocks: the host paces itself by the
    // line time, and only the last block is answered.
    const std::int64_t nLineMS = Core::LineTimeMS(nBytes, nBaudRate);
    if (!bLast) {
      // Nothing more can reach a unit whose link is gone.
      if (!Send(*commsdevice, block)) return op.Result(false);
      if (GetClock().WaitMS(m_abortEvent, nLineMS)) return op.Fail(Outcome::Cancelled);
    } else if (WaitOnReceive(commsdevice,
                             nLineMS + m_timeOuts.Scaled(Legacy::kLastBlockAnswerExtraMS), block)) {
      szAnswer = AsciiText(AnswerBytes());
    }

    if (nBlock % Legacy::kBlocksPerSector == 0) {
      GetClock().SleepMS(Legacy::kSectorPauseMS);
      ReportStatus(FillText(Legacy::kStatusFlashSector, {nSector}));
      ++nSector;
    }
    ++nBlock;
    nOffset += nBytes;
    ReportProgress(static_cast<std::int32_t>(nOffset), static_cast<std::int32_t>(nImageBytes));
  }

  const std::string szChecksum = Core::ChecksumText(Core::ImageChecksum(image));
  if (szAnswer.find(szChecksum) != std::string::npos) {
    ReportStatus(Legacy::kStatusDownloadedCorrectly);
    return op.Result(true);
  }
  ReportStatus(Legacy::kStatusCrcMismatch);
  m_outcome.Note(szAnswer.empty() ? Outcome::NoAnswer : Outcome::UnitMismatch);
  // A slot holding an image that failed its check must not stay runnable.
  EraseApplication(slotnumber, commsdevice);
  return op.Result(false);
}

// Refused without touching the device: this protocol class offers no choice of the running slot.
bool LegacyBootloader::SetRunningApplication(std::int32_t /*slotnumber*/,
                                             ICommunicationDevice* /*icd*/) {
  OperationScope op(m_outcome);
  return op.Fail(Outcome::NotOffered);
}

bool LegacyBootloader::UpdateBootloader(const std::string& /*key*/, const std::string& /*Filename*/,
                                        ICommunicationDevice* /*commsdevice*/) {
  OperationScope op(m_outcome);
  return op.Fail(Outcome::NotOffered);
}

}  // namespace Bootloader
