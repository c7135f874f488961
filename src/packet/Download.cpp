// Application download of CQVDBootLoader: the image goes to one slot of the
// unit in 64 KB sectors of acknowledged Data packets, each sector committed
// with its CRC-8, and the slot's entry in the unit's table is written and read
// back. The sector engine also serves the bootloader self-update.
#include "core/ImageLoader.h"
#include "packet/NetworkDevice.h"
#include "packet/PacketConstants.h"
#include "packet/ReceptionGuard.h"
#include "packet/StatusTexts.h"
#include "packet/TransportScope.h"

#include "interface/OperationScope.h"

#include <bootloader/core/Frame.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>

namespace Bootloader {

namespace {

// Forgets a loaded image's view when the operation that was given it ends.
class ScopedImage {
 public:
  explicit ScopedImage(std::span<const std::uint8_t>& image) : m_image(image) {}
  ScopedImage(const ScopedImage&) = delete;
  ScopedImage& operator=(const ScopedImage&) = delete;
  ~ScopedImage() { m_image = {}; }

 private:
  std::span<const std::uint8_t>& m_image;
};

}  // namespace

bool CQVDBootLoader::DownloadApplication(std::int32_t slotnumber, const std::string& filename,
                                         ICommunicationDevice* commsdevice) {
  return DownloadWith(slotnumber, commsdevice,
                      [&](bool& bPauseAfter) { return DownloadToSlot(filename, bPauseAfter); });
}

bool CQVDBootLoader::DownloadApplication(std::int32_t slotnumber, const FirmwareImage& image,
                                         ICommunicationDevice* commsdevice) {
  return DownloadWith(slotnumber, commsdevice, [&](bool& bPauseAfter) {
    // The view is the caller's: it is not looked at after this call.
    const ScopedImage scoped(m_image);
    return DownloadToSlot(image, bPauseAfter);
  });
}

template <typename Send>
bool CQVDBootLoader::DownloadWith(std::int32_t slotnumber, ICommunicationDevice* commsdevice,
                                  Send&& send) {
  OperationScope op(m_outcome);
  // The host's table has four entries; nothing is loaded, sent or reported.
  if (slotnumber < 0 || slotnumber >= static_cast<std::int32_t>(Packet::kMaxApplicationSlots))
    return op.Fail(Outcome::SlotRefused);
  if (commsdevice == nullptr) return op.Fail(Outcome::DeviceError);
  m_SelectedApp = slotnumber;
  m_CommsInterface = commsdevice;
  const ScopedDownloadBaudRate configuredSpeed(*this);
  m_nDataPhaseBaudRate = 0;
  bool bPauseAfter = false;
  bool bResult = false;
  {
    ReceptionGuard guard(*this);
    bResult = send(bPauseAfter);
  }
  if (bPauseAfter) GetClock().SleepMS(Packet::kAfterDownloadMS);
  return op.Result(bResult);
}

bool CQVDBootLoader::DownloadToSlot(const std::string& szFileName, bool& bPauseAfter) {
  if (!LoadFileForProgramming(szFileName)) {
    SendProgressMessage(Packet::kStatusErrorOpeningFile);
    bPauseAfter = true;
    m_outcome.Note(Outcome::ImageInvalid);
    return false;
  }
  return SendImageToSlot(GetFileVersion(), bPauseAfter);
}

bool CQVDBootLoader::DownloadToSlot(const FirmwareImage& image, bool& bPauseAfter) {
  // Nothing was sent: no pause after a refused image.
  if (!UseImage(image)) return false;
  return SendImageToSlot(image.PacketView().szVersion, bPauseAfter);
}

bool CQVDBootLoader::SendImageToSlot(const std::string& szVersion, bool& bPauseAfter) {
  if (szVersion.empty()) {
    SendProgressMessage(Packet::kInvalidFileVersion);
    m_outcome.Note(Outcome::ImageInvalid);
    return false;
  }
  SendProgressMessage(Packet::kStatusFileVersion + szVersion);
  // A 32nd sector would be read past the image buffer.
  if (m_nSizeOfProgFile >= Packet::kFirstRefusedImageBytes) {
    SendProgressMessage(Packet::FillText(Packet::kStatusImageTooLarge,
                                         {m_nSizeOfProgFile, Packet::kFirstRefusedImageBytes - 1}));
    m_outcome.Note(Outcome::ImageTooLarge);
    return false;
  }
  const std::int32_t nSectors = Core::SectorCount(m_nSizeOfProgFile);
  if (!m_bGotAppdetailsPriorToDownload && !GetApplicationDetails()) return false;
  // The table write carries only the unit's slots: a slot beyond them would be
  // programmed and then left out, with no slot marked to run.
  if (m_SelectedApp >= m_nSystemDefinedApplications) {
    SendProgressMessage(Packet::FillText(Packet::kStatusSlotNotOnUnit,
                                         {m_SelectedApp, m_nSystemDefinedApplications}));
    m_outcome.Note(Outcome::SlotRefused);
    return false;
  }
  m_CommsInterface->Flush();

  bool bResult = false;
  if (SendProgInitPacket(m_SelectedApp, nSectors) != 1) {
    m_outcome.Note(m_stepCause);
    SendProgressMessage(Packet::kStatusInitNotAcked);
  } else if (StartDataPhaseSpeed() != 1) {
    SendProgressMessage(Packet::kStatusFailedToSetBaudRate);
  } else if (DownLoadApplicationInternal(true, false, 0)) {
    SendProgressMessage(Packet::kStatusDownloadedToFlash);
    AppStruct& app = sAppDetails[static_cast<std::size_t>(m_SelectedApp)];
    app.nAppCRC = ImageCrc(0, static_cast<std::size_t>(m_nSizeOfProgFile));
    app.nAppLength = m_nSizeOfProgFile;
    app.nAppLengthInverse = ~static_cast<std::uint32_t>(m_nSizeOfProgFile);
    for (AppStruct& other : sAppDetails) other.nActive = 0;
    app.nActive = 1;
    const AppStruct written = app;
    app.szAppName.fill(' ');
    std::transform(szVersion.begin(),
                   szVersion.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(szVersion.size(), app.szAppName.size())),
                   app.szAppName.begin(), [](char c) { return static_cast<std::uint8_t>(c); });
    const bool bWritten = SetAppDetails() == 1;
    // Noted either way: a read-back that holds the entry makes it a success.
    if (!bWritten) m_outcome.Note(m_stepCause);
    // A refused write did not land. An unanswered one may have, with only its
    // answer lost: the table the unit holds decides, as it does for an
    // acknowledged one, whose answer may have been a repeat of the commit's.
    if (!bWritten && !m_ackTimedOut) {
      SendProgressMessage(Packet::kStatusSetDetailsFailed);
    } else {
      bool bReadBack = false;
      {
        // Same exchange, still at the download speed: no wake-up before the read.
        const ScopedWakeUpSuppression noWakeUp(*this);
        bReadBack = GetApplicationDetails();
      }
      if (!bReadBack) {
        SendProgressMessage(bWritten ? Packet::kStatusGetDetailsFailed
                                     : Packet::kStatusSetDetailsFailed);
      } else if (ReadBackMatches(m_SelectedApp, written)) {
        bResult = true;
        SendProgressMessage(Packet::kStatusDownloadedToUnit);
        SendProgressMessage(Packet::kStatusNowRunning);
      } else if (!bWritten) {
        SendProgressMessage(Packet::kStatusSetDetailsFailed);
      }
    }
  }
  // From the Programming init on, every way out puts the line back to 9600.
  SendSerialBreak();
  bPauseAfter = true;
  return bResult;
}

bool CQVDBootLoader::DownLoadApplicationInternal(bool bCommit, bool bBootLoader,
                                                 std::uint8_t cUnlock) {
  const std::int32_t nSectors = Core::SectorCount(m_nSizeOfProgFile);
  // The callers refuse such images; the engine never reads past the buffer.
  if (m_nSizeOfProgFile < 0 || m_nSizeOfProgFile >= Packet::kFirstRefusedImageBytes) {
    SendErrorProgressMessage();
    m_outcome.Note(Outcome::ImageTooLarge);
    return false;
  }
  std::int32_t nAttempts = Packet::kPacketAttempts;
  std::int32_t nSectorRetries = Packet::kSectorRetries;
  if (Packet::IsNetworkDevice(m_CommsInterface)) {
    m_bNewStyleBootloading = true;
    mDownloadPacketSize = Packet::kDownloadPacketNetworkBytes;
    // The unit may still be busy when the first datagrams arrive.
    nAttempts = Packet::kFirstPacketAttemptsNetwork;
  }
  const auto nPacketBytes = static_cast<std::size_t>(mDownloadPacketSize);
  const std::int32_t nTotalBytes = nSectors * Packet::kSectorBytes;
  SendProgressMessage(0, Packet::kProgressPercentEnd);
  // A resent sector starts below what was already reported; the host's
  // progress never goes back.
  std::int32_t nHighestProgressBytes = 0;

  std::vector<std::uint8_t> packet(nPacketBytes);
  std::int32_t nSector = 0;
  // The first failed commit of the sector under way, over its resendings.
  Outcome eCommitCause = Outcome::Ok;
  while (nSector < nSectors) {
    const auto nBase = static_cast<std::size_t>(nSector) * Packet::kSectorBytes;
    // A sector sent again goes to the addresses of its first sending.
    for (std::size_t nOffset = 0; nOffset < Packet::kSectorBytes - 1; nOffset += nPacketBytes) {
      const std::size_t nFrom = nBase + nOffset;
      const auto nAddress = static_cast<std::uint32_t>(nFrom);
      ImageBytes(nFrom, packet);
      // Only the attempts at this packet count: a packet that got through
      // after a retry leaves no cause.
      Outcome ePacketCause = Outcome::Ok;
      while (SendDownLoadPacket(nAddress, packet) != 1) {
        if (m_RequestCancel.load()) return CancelEnding();
        if (ePacketCause == Outcome::Ok) ePacketCause = m_stepCause;
        // A link that is gone takes no retry, and it explains the answers
        // that were missing before.
        if (m_bLinkGone) {
          SendErrorProgressMessage();
          m_outcome.Note(Outcome::DeviceError);
          return false;
        }
        --nAttempts;
        SendProgressMessage(Packet::kStatusRetryingPacket);
        if (nAttempts <= 0) {
          // The last text the host saw is the retry.
          SendErrorProgressMessage();
          m_outcome.Note(ePacketCause);
          return false;
        }
      }
      nAttempts = Packet::kPacketAttempts;
      nHighestProgressBytes =
          std::max(nHighestProgressBytes, static_cast<std::int32_t>(nFrom + nPacketBytes));
      SendProgressMessage(nHighestProgressBytes, nTotalBytes);
      if (m_RequestCancel.load()) return CancelEnding();
    }
    const std::uint8_t ucSectorCrc = ImageCrc(nBase, Packet::kSectorBytes);
    if (bCommit) {
      nAttempts = Packet::kPacketAttempts;
      bool bCommitted = false;
      while (!bCommitted && nAttempts > 0) {
        const auto ucSector = static_cast<std::uint8_t>(nSector);
        bCommitted = (bBootLoader ? SendExtendedBootloadCommitPacket(ucSector, ucSectorCrc, cUnlock)
                                  : SendCommitPacket(ucSector, ucSectorCrc)) == 1;
        if (!bCommitted) {
          if (m_bLinkGone) {
            SendErrorProgressMessage();
            m_outcome.Note(Outcome::DeviceError);
            return false;
          }
          if (eCommitCause == Outcome::Ok) eCommitCause = m_stepCause;
          --nAttempts;
          SendProgressMessage(Packet::kStatusRetryingPacket);
        }
      }
      if (!bCommitted) {
        // A bootloader sector is never sent twice.
        if (bBootLoader) return CommitEnding(eCommitCause);
        SendProgressMessage(Packet::kStatusRetryingSector);
        if (--nSectorRetries <= 0) return CommitEnding(eCommitCause);
        nAttempts = Packet::kPacketAttempts;
        continue;
      }
    }
    SendProgressMessage(Packet::FillText(Packet::kStatusSectorDownloaded, {nSector}));
    ++nSector;
    eCommitCause = Outcome::Ok;
  }
  SendProgressMessage(Packet::kProgressPercentEnd, Packet::kProgressPercentEnd);
  return true;
}

bool CQVDBootLoader::CancelEnding() {
  m_outcome.Note(Outcome::Cancelled);
  m_RequestCancel.store(false);
  SendProgressMessage(Packet::kStatusUserCancelled);
  SendErrorProgressMessage();
  return false;
}

bool CQVDBootLoader::CommitEnding(Outcome eCommitCause) {
  m_outcome.Note(eCommitCause);
  // A failed commit may have come from a unit that fell back to its own speed.
  if (SetBaudRate(m_DownloadBaudRate) != 1) {
    SendProgressMessage(Packet::kStatusFailedToSetBaudRate);
    SendErrorProgressMessage();
    return false;
  }
  SendProgressMessage(Packet::kStatusDownloadFailed);
  return false;
}

std::uint8_t CQVDBootLoader::ImageCrc(std::size_t nOffset, std::size_t nLength) const {
  // The image counts as Core::kImageSizeBytes long, erased past its bytes.
  const std::size_t nFrom = std::min(nOffset, Core::kImageSizeBytes);
  const std::size_t nCount = std::min(nLength, Core::kImageSizeBytes - nFrom);
  const std::size_t nHeld = nFrom < m_image.size() ? std::min(nCount, m_image.size() - nFrom) : 0;
  std::uint8_t ucCrc = Core::Crc8(m_ucCRC8Table, m_image.subspan(nHeld != 0 ? nFrom : 0, nHeld));
  for (std::size_t n = nHeld; n < nCount; ++n)
    ucCrc = Core::Crc8Step(m_ucCRC8Table, ucCrc, Core::kImageFillByte);
  return ucCrc;
}

void CQVDBootLoader::ImageBytes(std::size_t nFrom, std::span<std::uint8_t> out) const {
  std::fill(out.begin(), out.end(), Core::kImageFillByte);
  if (nFrom >= m_image.size()) return;
  const std::size_t nCount = std::min(out.size(), m_image.size() - nFrom);
  std::copy_n(m_image.begin() + static_cast<std::ptrdiff_t>(nFrom), nCount, out.begin());
}

}  // namespace Bootloader
