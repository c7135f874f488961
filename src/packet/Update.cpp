// Bootloader self-update of CQVDBootLoader: guarded by the update access text,
// opened with an unlock byte derived from the unit's own bootloader version,
// sent through the download's sector engine, and sealed either by one update
// commit (old bootloading style) or by an extended commit per sector (new).
#include "core/ImageLoader.h"
#include "packet/PacketConstants.h"
#include "packet/ReceptionGuard.h"
#include "packet/StatusTexts.h"
#include "packet/TransportScope.h"

#include "interface/OperationScope.h"

#include <bootloader/packet/CQVDBootLoader.h>

#include <array>

namespace Bootloader {

bool CQVDBootLoader::UpdateBootloader(const std::string& key, const std::string& Filename,
                                      ICommunicationDevice* commsdevice) {
  return UpdateWith(key, commsdevice, [&](std::string& szVersion) {
    if (!LoadFileForProgramming(Filename)) return false;
    szVersion = GetFileVersion();
    return true;
  });
}

bool CQVDBootLoader::UpdateBootloader(const std::string& key, const FirmwareImage& image,
                                      ICommunicationDevice* commsdevice) {
  // The view is the caller's: it is not looked at after this call.
  struct Forget {
    std::span<const std::uint8_t>& image;
    ~Forget() { image = {}; }
  } forget{m_image};
  return UpdateWith(key, commsdevice, [&](std::string& szVersion) {
    if (!UseImage(image)) return false;
    szVersion = image.PacketView().szVersion;
    return true;
  });
}

template <typename Load>
bool CQVDBootLoader::UpdateWith(const std::string& key, ICommunicationDevice* commsdevice,
                                Load&& load) {
  OperationScope op(m_outcome);
  // A wrong key, or none set: nothing subscribed, sent or reported.
  if (!m_settings.IsUpdateAccessText(key)) return op.Fail(Outcome::AccessDenied);
  if (commsdevice == nullptr) return op.Fail(Outcome::DeviceError);
  m_CommsInterface = commsdevice;
  ReceptionGuard guard(*this);
  const ScopedDownloadBaudRate configuredSpeed(*this);
  m_nDataPhaseBaudRate = 0;

  std::string szVersion;
  if (!load(szVersion)) return op.Fail(Outcome::ImageInvalid);
  if (szVersion.empty()) {
    SendProgressMessage(Packet::kInvalidFileVersion);
    return op.Fail(Outcome::ImageInvalid);
  }
  SendProgressMessage(Packet::kStatusFileVersion + szVersion);

  std::int32_t nLimit = m_bNewStyleBootloading ? Packet::kBootloaderLimitNewStyleBytes
                                               : Packet::kBootloaderLimitOldStyleBytes;
  if (szVersion.find(Packet::kBootloaderMarkerVornakel) != std::string::npos)
    nLimit = Packet::kBootloaderLimitVornakelBytes;
  if (m_nSizeOfProgFile > nLimit) {
    // A large bootloader fits only the new style's layout, and never past the
    // image buffer.
    if (szVersion.find(Packet::kBootloaderMarkerLarge) != std::string::npos &&
        m_nSizeOfProgFile < Packet::kFirstRefusedImageBytes) {
      SendProgressMessage(Packet::kStatusLargeBootloader);
      m_bNewStyleBootloading = true;
    } else {
      SendProgressMessage(Packet::kStatusBootloaderTooLarge);
      return op.Fail(Outcome::ImageTooLarge);
    }
  }

  std::uint8_t ucUnlock = 0;
  if (SendBootloaderUpdateInitPacket(&ucUnlock) != 1) {
    SendProgressMessage(Packet::kStatusUpdateInitNotAcked);
    return op.Fail(m_stepCause);
  }
  if (StartDataPhaseSpeed() != 1) {
    SendProgressMessage(Packet::kStatusFailedToSetBaudRate);
    return op.Result(false);
  }

  bool bResult = false;
  // The style is read again: a large image has just switched it.
  if (!m_bNewStyleBootloading) {
    if (DownLoadApplicationInternal(false, false, ucUnlock)) {
      GetClock().SleepMS(Packet::kBeforeUpdateSealMS);
      const std::uint8_t ucCrc = ImageCrc(0, Packet::kUpdateCrcBytes);
      bResult = SendBootloderUpdateCommit(ucCrc, ucUnlock) == 1;
      if (!bResult) m_outcome.Note(m_stepCause);
      SendProgressMessage(bResult ? Packet::kStatusUpdatedOldStyle : Packet::kStatusUpdateFailed);
    }
  } else if (DownLoadApplicationInternal(true, true, ucUnlock)) {
    GetClock().SleepMS(Packet::kBeforeUpdateSealMS);
    SendProgressMessage(Packet::kStatusUpdatedNewStyle);
    bResult = true;
  }
  SendSerialBreak();
  return op.Result(bResult);
}

std::int32_t CQVDBootLoader::SendBootloaderUpdateInitPacket(std::uint8_t* pcVersionCRC) {
  SFirmwareVersionDetails sVersion;
  if (GetBootloaderVersionInternal(&sVersion) != 1) return 0;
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
  SendFrame(Packet::kMsgBootloaderUpdateInit, payload);
  SendProgressMessage(Packet::kStatusSentUpdateInit);
  return ReceiveAck() ? 1 : 0;
}

std::int32_t CQVDBootLoader::SendBootloderUpdateCommit(std::uint8_t cCRC, std::uint8_t cUnlockKey) {
  const std::array<std::uint8_t, 2> payload{cCRC, cUnlockKey};
  LetStaleAnswersPass();
  SendFrame(Packet::kMsgBootloaderUpdateCommit, payload);
  SendProgressMessage(Packet::kStatusSentUpdateCommit);
  return ReceiveAck() ? 1 : 0;
}

}  // namespace Bootloader
