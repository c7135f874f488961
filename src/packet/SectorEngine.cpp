// The sector engine of CQVDBootLoader: a transfer's image goes out in 64 KB
// sectors of acknowledged Data packets, with retries, progress and cancel, and
// each sector is sealed as the operation asks (the Commit of a download, the
// Extended bootload commit of a new style bootloader update, or nothing).
// Serves the download and the bootloader self-update.
#include "core/ImageLoader.h"
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include <bootloader/core/Frame.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>

namespace Bootloader {

CQVDBootLoader::StepResult CQVDBootLoader::DownLoadApplicationInternal(const Exchange& x,
                                                                       const Transfer& transfer,
                                                                       SectorSeal seal) {
  const std::int32_t nImageBytes = transfer.nSizeOfProgFile;
  const std::int32_t nSectors = Core::SectorCount(nImageBytes);
  // The callers refuse such images; the engine never reads past the buffer.
  if (nImageBytes < 0 || nImageBytes >= Packet::kFirstRefusedImageBytes) {
    SendErrorProgressMessage();
    return StepResult::Failed(Outcome::ImageTooLarge);
  }
  std::int32_t nAttempts = Packet::kPacketAttempts;
  std::int32_t nSectorRetries = Packet::kSectorRetries;
  // A network device's data phase: the new style and small packets, for the
  // object's life.
  if (x.bNetwork) {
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
    // The packets. A sector sent again goes to the addresses of its first sending.
    for (std::size_t nOffset = 0; nOffset < Packet::kSectorBytes - 1; nOffset += nPacketBytes) {
      const std::size_t nFrom = nBase + nOffset;
      const auto nAddress = static_cast<std::uint32_t>(nFrom);
      ImageBytes(transfer, nFrom, packet);
      // Only the attempts at this packet count: a packet that got through
      // after a retry leaves no cause.
      Outcome ePacketCause = Outcome::Ok;
      for (;;) {
        const StepResult ack = SendDownLoadPacket(x, nAddress, packet);
        if (ack.IsAccepted()) break;
        if (m_RequestCancel.load()) return CancelEnding();
        if (ePacketCause == Outcome::Ok) ePacketCause = ack.Why();
        // A link that is gone takes no retry, and it explains the answers
        // that were missing before.
        if (ack.IsLinkGone()) {
          SendErrorProgressMessage();
          return ack;
        }
        --nAttempts;
        SendProgressMessage(Packet::kStatusRetryingPacket);
        if (nAttempts <= 0) {
          // The last text the host saw is the retry.
          SendErrorProgressMessage();
          return StepResult::Failed(ePacketCause);
        }
      }
      nAttempts = Packet::kPacketAttempts;
      nHighestProgressBytes =
          std::max(nHighestProgressBytes, static_cast<std::int32_t>(nFrom + nPacketBytes));
      SendProgressMessage(nHighestProgressBytes, nTotalBytes);
      if (m_RequestCancel.load()) return CancelEnding();
    }

    // The seal.
    const std::uint8_t ucSectorCrc = ImageCrc(transfer, nBase, Packet::kSectorBytes);
    if (seal.eKind != SectorSeal::Kind::None) {
      const bool bExtended = seal.eKind == SectorSeal::Kind::ExtendedBootloadCommit;
      const auto ucSector = static_cast<std::uint8_t>(nSector);
      nAttempts = Packet::kPacketAttempts;
      bool bCommitted = false;
      while (!bCommitted && nAttempts > 0) {
        const StepResult ack =
            bExtended ? SendExtendedBootloadCommitPacket(x, ucSector, ucSectorCrc, seal.cUnlock)
                      : SendCommitPacket(x, ucSector, ucSectorCrc);
        bCommitted = ack.IsAccepted();
        if (!bCommitted) {
          if (ack.IsLinkGone()) {
            SendErrorProgressMessage();
            return ack;
          }
          if (eCommitCause == Outcome::Ok) eCommitCause = ack.Why();
          --nAttempts;
          SendProgressMessage(Packet::kStatusRetryingPacket);
        }
      }
      if (!bCommitted) {
        // A bootloader sector is never sent twice.
        if (bExtended) return CommitEnding(x, transfer, eCommitCause);
        SendProgressMessage(Packet::kStatusRetryingSector);
        if (--nSectorRetries <= 0) return CommitEnding(x, transfer, eCommitCause);
        nAttempts = Packet::kPacketAttempts;
        continue;
      }
    }
    SendProgressMessage(Packet::FillText(Packet::kStatusSectorDownloaded, {nSector}));
    ++nSector;
    eCommitCause = Outcome::Ok;
  }
  SendProgressMessage(Packet::kProgressPercentEnd, Packet::kProgressPercentEnd);
  return StepResult::Accepted();
}

// The endings note their cause before they report or talk to the unit again,
// so that an exception from there still leaves it.
CQVDBootLoader::StepResult CQVDBootLoader::CancelEnding() {
  m_outcome.Note(Outcome::Cancelled);
  m_RequestCancel.store(false);
  SendProgressMessage(Packet::kStatusUserCancelled);
  SendErrorProgressMessage();
  return StepResult::Failed(Outcome::Cancelled);
}

CQVDBootLoader::StepResult CQVDBootLoader::CommitEnding(const Exchange& x, const Transfer& transfer,
                                                        Outcome eCommitCause) {
  m_outcome.Note(eCommitCause);
  // A failed commit may have come from a unit that fell back to its own speed.
  if (!SetBaudRate(x, transfer.nDataPhaseBaudRate).IsAccepted()) {
    SendProgressMessage(Packet::kStatusFailedToSetBaudRate);
    SendErrorProgressMessage();
    return StepResult::Failed(eCommitCause);
  }
  SendProgressMessage(Packet::kStatusDownloadFailed);
  return StepResult::Failed(eCommitCause);
}

std::uint8_t CQVDBootLoader::ImageCrc(const Transfer& transfer, std::size_t nOffset,
                                      std::size_t nLength) const {
  // The image counts as Core::kImageSizeBytes long, erased past its bytes.
  const std::span<const std::uint8_t> image = transfer.image;
  const std::size_t nFrom = std::min(nOffset, Core::kImageSizeBytes);
  const std::size_t nCount = std::min(nLength, Core::kImageSizeBytes - nFrom);
  const std::size_t nHeld = nFrom < image.size() ? std::min(nCount, image.size() - nFrom) : 0;
  std::uint8_t ucCrc = Core::Crc8(m_ucCRC8Table, image.subspan(nHeld != 0 ? nFrom : 0, nHeld));
  for (std::size_t n = nHeld; n < nCount; ++n)
    ucCrc = Core::Crc8Step(m_ucCRC8Table, ucCrc, Core::kImageFillByte);
  return ucCrc;
}

void CQVDBootLoader::ImageBytes(const Transfer& transfer, std::size_t nFrom,
                                std::span<std::uint8_t> out) {
  const std::span<const std::uint8_t> image = transfer.image;
  std::fill(out.begin(), out.end(), Core::kImageFillByte);
  if (nFrom >= image.size()) return;
  const std::size_t nCount = std::min(out.size(), image.size() - nFrom);
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(nFrom), nCount, out.begin());
}

}  // namespace Bootloader
