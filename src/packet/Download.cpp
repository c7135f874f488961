// Application download of CQVDBootLoader, as one flow: the image is taken, the
// unit's slot table read where this object has none, programming opened with
// the Programming init, the line raised to the download speed, the image sent
// by the sector engine (SectorEngine.cpp), the slot's entry written and read
// back, and the line put back to 9600 baud by the closing wake-up.
#include "core/ImageLoader.h"
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include "interface/OperationScope.h"

#include <bootloader/core/Frame.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>

namespace Bootloader {

bool CQVDBootLoader::DownloadApplication(std::int32_t slotnumber, const std::string& filename,
                                         ICommunicationDevice* commsdevice) {
  return Download(slotnumber, ImageSource{.pFileName = &filename}, commsdevice);
}

bool CQVDBootLoader::DownloadApplication(std::int32_t slotnumber, const FirmwareImage& image,
                                         ICommunicationDevice* commsdevice) {
  return Download(slotnumber, ImageSource{.pImage = &image}, commsdevice);
}

bool CQVDBootLoader::Download(std::int32_t slotnumber, const ImageSource& source,
                              ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome);
  // The host's table has four entries; nothing is loaded, sent or reported.
  if (slotnumber < 0 || slotnumber >= static_cast<std::int32_t>(Packet::kMaxApplicationSlots))
    return op.Fail(Outcome::SlotRefused);
  if (commsdevice == nullptr) return op.Fail(Outcome::DeviceError);
  m_SelectedApp = slotnumber;
  m_dataPhaseBaudRate = 0;
  DownloadEnd end;
  {
    const ExchangeScope exchange(*this, *commsdevice);
    end = DownloadToSlot(exchange.Get(), slotnumber, source);
  }
  if (end.bPauseAfter) GetClock().SleepMS(Packet::kAfterDownloadMS);
  return op.Result(end.bResult);
}

CQVDBootLoader::DownloadEnd CQVDBootLoader::DownloadToSlot(const Exchange& x,
                                                           std::int32_t slotnumber,
                                                           const ImageSource& source) {
  // The image. A file that does not load is followed by the closing pause; a
  // loaded image that is refused has sent nothing.
  std::optional<Transfer> transfer = TakeImage(x, source);
  if (!transfer) {
    if (source.pFileName == nullptr) return {};
    SendProgressMessage(Packet::kStatusErrorOpeningFile);
    m_outcome.Note(Outcome::ImageInvalid);
    return {.bPauseAfter = true};
  }
  const std::string& szVersion = transfer->szVersion;
  const std::int32_t nImageBytes = transfer->nSizeOfProgFile;
  if (szVersion.empty()) {
    SendProgressMessage(Packet::kInvalidFileVersion);
    m_outcome.Note(Outcome::ImageInvalid);
    return {};
  }
  SendProgressMessage(Packet::kStatusFileVersion + szVersion);
  // A 32nd sector would be read past the image buffer.
  if (nImageBytes >= Packet::kFirstRefusedImageBytes) {
    SendProgressMessage(Packet::FillText(Packet::kStatusImageTooLarge,
                                         {nImageBytes, Packet::kFirstRefusedImageBytes - 1}));
    m_outcome.Note(Outcome::ImageTooLarge);
    return {};
  }
  const std::int32_t nSectors = Core::SectorCount(nImageBytes);

  // The slot table, unless this object has read it: the write at the end
  // carries all of it.
  if (!m_bGotAppdetailsPriorToDownload) {
    const StepResult table = GetApplicationDetails(x);
    if (!table.IsAccepted()) {
      m_outcome.Note(table.Why());
      return {};
    }
  }
  // The table write carries only the unit's slots: a slot beyond them would be
  // programmed and then left out, with no slot marked to run.
  if (slotnumber >= m_nSystemDefinedApplications) {
    SendProgressMessage(
        Packet::FillText(Packet::kStatusSlotNotOnUnit, {slotnumber, m_nSystemDefinedApplications}));
    m_outcome.Note(Outcome::SlotRefused);
    return {};
  }
  x.device.Flush();

  // From the Programming init on, every way out ends with the closing wake-up,
  // which puts the line back to 9600.
  const bool bResult = [&] {
    const StepResult init = SendProgInitPacket(x, slotnumber, nSectors);
    if (!init.IsAccepted()) {
      m_outcome.Note(init.Why());
      SendProgressMessage(Packet::kStatusInitNotAcked);
      return false;
    }
    if (!StartDataPhaseSpeed(x, *transfer)) return false;
    const StepResult sent = DownLoadApplicationInternal(x, *transfer, SectorSeal::Commit());
    if (!sent.IsAccepted()) {
      m_outcome.Note(sent.Why());
      return false;
    }
    SendProgressMessage(Packet::kStatusDownloadedToFlash);

    // The slot's entry: this image, the one slot to run.
    AppStruct& app = sAppDetails[static_cast<std::size_t>(slotnumber)];
    app.nAppCRC = ImageCrc(*transfer, 0, static_cast<std::size_t>(nImageBytes));
    app.nAppLength = nImageBytes;
    app.nAppLengthInverse = ~static_cast<std::uint32_t>(nImageBytes);
    for (AppStruct& other : sAppDetails) other.nActive = 0;
    app.nActive = 1;
    const AppStruct written = app;
    app.szAppName.fill(' ');
    std::transform(szVersion.begin(),
                   szVersion.begin() + static_cast<std::ptrdiff_t>(
                                           std::min(szVersion.size(), app.szAppName.size())),
                   app.szAppName.begin(), [](char c) { return static_cast<std::uint8_t>(c); });
    const StepResult write = SetAppDetails(x, m_PacketTimeOutMS);
    // Noted either way: a read-back that holds the entry makes it a success.
    if (!write.IsAccepted()) m_outcome.Note(write.Why());
    // A refused write did not land. An unanswered one may have, with only its
    // answer lost: the table the unit holds decides, as it does for an
    // acknowledged one, whose answer may have been a repeat of the commit's.
    if (!write.IsAccepted() && !write.IsTimedOut()) {
      SendProgressMessage(Packet::kStatusSetDetailsFailed);
      return false;
    }
    // Same exchange, still at the download speed: no wake-up before the read.
    const StepResult readBack = GetApplicationDetails(x, WakeUp::AlreadyAwake);
    if (!readBack.IsAccepted()) {
      m_outcome.Note(readBack.Why());
      SendProgressMessage(write.IsAccepted() ? Packet::kStatusGetDetailsFailed
                                             : Packet::kStatusSetDetailsFailed);
      return false;
    }
    if (!ReadBackMatches(slotnumber, written)) {
      if (!write.IsAccepted()) SendProgressMessage(Packet::kStatusSetDetailsFailed);
      return false;
    }
    SendProgressMessage(Packet::kStatusDownloadedToUnit);
    SendProgressMessage(Packet::kStatusNowRunning);
    return true;
  }();
  SendSerialBreak(x);
  return {.bResult = bResult, .bPauseAfter = true};
}

}  // namespace Bootloader
