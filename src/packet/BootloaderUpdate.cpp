// Bootloader self-update of CQVDBootLoader, as one flow: guarded by the update
// access text, opened with an unlock byte derived from the unit's own
// bootloader version, sent through the sector engine (SectorEngine.cpp), and
// sealed either by one update commit (old bootloading style) or by an
// Extended bootload commit per sector (new).
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include "interface/OperationScope.h"

#include <bootloader/packet/CQVDBootLoader.h>

#include <array>

namespace Bootloader {

bool CQVDBootLoader::UpdateBootloader(const std::string& key, const std::string& Filename,
                                      ICommunicationDevice* commsdevice) {
  return Update(key, ImageSource{.pFileName = &Filename}, commsdevice);
}

bool CQVDBootLoader::UpdateBootloader(const std::string& key, const FirmwareImage& image,
                                      ICommunicationDevice* commsdevice) {
  return Update(key, ImageSource{.pImage = &image}, commsdevice);
}

bool CQVDBootLoader::Update(const std::string& key, const ImageSource& source,
                            ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome);
  // A wrong key, or none set: nothing subscribed, sent or reported.
  if (!m_settings.IsUpdateAccessText(key)) return op.Fail(Outcome::AccessDenied);
  if (commsdevice == nullptr) return op.Fail(Outcome::DeviceError);
  m_dataPhaseBaudRate = 0;
  const ExchangeScope exchange(*this, *commsdevice);
  return op.Result(UpdateWithin(exchange.Get(), source));
}

bool CQVDBootLoader::UpdateWithin(const Exchange& x, const ImageSource& source) {
  // The image, its version text and the size limit that the style and the
  // version text give it.
  std::optional<Transfer> transfer = TakeImage(x, source);
  if (!transfer) {
    m_outcome.Note(Outcome::ImageInvalid);
    return false;
  }
  const std::string& szVersion = transfer->szVersion;
  if (szVersion.empty()) {
    SendProgressMessage(Packet::kInvalidFileVersion);
    m_outcome.Note(Outcome::ImageInvalid);
    return false;
  }
  SendProgressMessage(Packet::kStatusFileVersion + szVersion);
  std::int32_t nLimit = m_bNewStyleBootloading ? Packet::kBootloaderLimitNewStyleBytes
                                               : Packet::kBootloaderLimitOldStyleBytes;
  if (szVersion.find(Packet::kBootloaderMarkerVornakel) != std::string::npos)
    nLimit = Packet::kBootloaderLimitVornakelBytes;
  if (transfer->nSizeOfProgFile > nLimit) {
    // A large bootloader fits only the new style's layout, and never past the
    // image buffer.
    if (szVersion.find(Packet::kBootloaderMarkerLarge) != std::string::npos &&
        transfer->nSizeOfProgFile < Packet::kFirstRefusedImageBytes) {
      SendProgressMessage(Packet::kStatusLargeBootloader);
      m_bNewStyleBootloading = true;
    } else {
      SendProgressMessage(Packet::kStatusBootloaderTooLarge);
      m_outcome.Note(Outcome::ImageTooLarge);
      return false;
    }
  }

  // The unit's consent, and the download speed. Neither failure sends the
  // closing wake-up.
  std::uint8_t ucUnlock = 0;
  const StepResult init = SendBootloaderUpdateInitPacket(x, &ucUnlock);
  if (!init.IsAccepted()) {
    SendProgressMessage(Packet::kStatusUpdateInitNotAcked);
    m_outcome.Note(init.Why());
    return false;
  }
  if (!StartDataPhaseSpeed(x, *transfer)) return false;

  // The sectors and the seal. The style is read again: a large image has just
  // switched it.
  bool bResult = false;
  if (!m_bNewStyleBootloading) {
    const StepResult sent = DownLoadApplicationInternal(x, *transfer, SectorSeal::None());
    if (!sent.IsAccepted()) {
      m_outcome.Note(sent.Why());
    } else {
      GetClock().SleepMS(Packet::kBeforeUpdateSealMS);
      const std::uint8_t ucCrc = ImageCrc(*transfer, 0, Packet::kUpdateCrcBytes);
      const StepResult commit = SendBootloderUpdateCommit(x, ucCrc, ucUnlock);
      bResult = commit.IsAccepted();
      if (!bResult) m_outcome.Note(commit.Why());
      SendProgressMessage(bResult ? Packet::kStatusUpdatedOldStyle : Packet::kStatusUpdateFailed);
    }
  } else {
    const StepResult sent =
        DownLoadApplicationInternal(x, *transfer, SectorSeal::ExtendedBootloadCommit(ucUnlock));
    if (!sent.IsAccepted()) {
      m_outcome.Note(sent.Why());
    } else {
      GetClock().SleepMS(Packet::kBeforeUpdateSealMS);
      SendProgressMessage(Packet::kStatusUpdatedNewStyle);
      bResult = true;
    }
  }
  SendSerialBreak(x);
  return bResult;
}

CQVDBootLoader::StepResult CQVDBootLoader::SendBootloaderUpdateInitPacket(
    const Exchange& x, std::uint8_t* pcVersionCRC) {
  SFirmwareVersionDetails sVersion;
  if (const StepResult version = GetBootloaderVersionInternal(x, &sVersion);
      !version.IsAccepted()) {
    return version;
  }
  GetClock().SleepMS(Packet::kAfterUpdateVersionMS);

  // The unit derives the same byte from its version: words 2, 1, 3, 0, each
  // high byte first, then the shared mask.
  std::uint8_t ucUnlock = pcVersionCRC != nullptr ? *pcVersionCRC : 0;
  for (const std::size_t nWord : {2U, 1U, 3U, 0U}) {
    const auto nValue = static_cast<std::uint16_t>(sVersion.nWord[nWord]);
    ucUnlock = CRC8_SingleByte(ucUnlock, static_cast<std::uint8_t>(nValue >> 8));
    ucUnlock = CRC8_SingleByte(ucUnlock, static_cast<std::uint8_t>(nValue));
  }
  ucUnlock = CRC8_SingleByte(ucUnlock, m_settings.UnlockMask());
  if (pcVersionCRC != nullptr) *pcVersionCRC = ucUnlock;

  const std::array<std::uint8_t, 1> payload{ucUnlock};
  const Delivery eSent = SendFrame(x, Packet::kMsgBootloaderUpdateInit, payload);
  SendProgressMessage(Packet::kStatusSentUpdateInit);
  return ReceiveAck(x, eSent, m_PacketTimeOutMS);
}

CQVDBootLoader::StepResult CQVDBootLoader::SendBootloderUpdateCommit(const Exchange& x,
                                                                     std::uint8_t cCRC,
                                                                     std::uint8_t cUnlockKey) {
  const std::array<std::uint8_t, 2> payload{cCRC, cUnlockKey};
  LetStaleAnswersPass(x);
  const Delivery eSent = SendFrame(x, Packet::kMsgBootloaderUpdateCommit, payload);
  SendProgressMessage(Packet::kStatusSentUpdateCommit);
  return ReceiveAck(x, eSent, m_PacketTimeOutMS);
}

}  // namespace Bootloader
