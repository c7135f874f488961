// The bootloader version query of CQVDBootLoader: one query into a version
// record (the bootloader update derives its unlock byte from it), and the
// public query, retried once in the other bootloading style.
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include "interface/OperationScope.h"

#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootloader {

namespace {

std::int16_t Big16(const std::vector<std::uint8_t>& data, std::size_t nOffset) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>((data[nOffset] << 8) | data[nOffset + 1]));
}

}  // namespace

CQVDBootLoader::StepResult CQVDBootLoader::GetBootloaderVersionInternal(
    const Exchange& x, SFirmwareVersionDetails* psVersion) {
  SendSerialBreak(x);
  const Delivery eSent = SendFrame(x, Packet::kMsgGetBootloaderVersion);
  SendProgressMessage(Packet::kStatusGettingBootloaderVersion);
  if (!GetPacket(x, eSent, m_PacketTimeOutMS)) {
    x.device.Flush();
    return StepResult::Missing(eSent);
  }
  if (m_PacketData.size() < Packet::kVersionReplyBytes) {
    x.device.Flush();
    return StepResult::Refused();
  }
  SFirmwareVersionDetails sVersion;
  // The reply carries the words last to first.
  for (std::size_t nWord = 0; nWord < sVersion.nWord.size(); ++nWord)
    sVersion.nWord[3 - nWord] = Big16(m_PacketData, 2 * nWord);
  if (psVersion != nullptr) *psVersion = sVersion;
  m_BootLoaderVersion = Packet::FillText(
      Packet::kBootloaderVersionFormat,
      {sVersion.nWord[0], sVersion.nWord[1], sVersion.nWord[2], sVersion.nWord[3]});
  return StepResult::Accepted();
}

std::string CQVDBootLoader::GetBootLoaderVersion(ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome);
  if (commsdevice == nullptr) {
    op.Fail(Outcome::DeviceError);
    return {};
  }
  const ExchangeScope exchange(*this, *commsdevice);
  const Exchange& x = exchange.Get();
  const ScopedPacketTimeOut timeOut(
      *this, TimeOutMS(TimeOutClass::VersionQuery, Packet::kVersionQueryTimeOutMS),
      DefaultPacketTimeOutMS(x.bNetwork));
  SFirmwareVersionDetails sVersion;
  const StepResult first = GetBootloaderVersionInternal(x, &sVersion);
  bool bOk = first.IsAccepted();
  if (!bOk) {
    m_outcome.Note(first.Why());
    // The unit may be waiting for the other style's pause after the wake-up.
    GetClock().SleepMS(Packet::kVersionRetryPauseMS);
    m_bNewStyleBootloading = !m_bNewStyleBootloading;
    bOk = GetBootloaderVersionInternal(x, &sVersion).IsAccepted();
    if (!bOk) m_bNewStyleBootloading = !m_bNewStyleBootloading;
  }
  return op.Result(bOk) ? m_BootLoaderVersion : std::string();
}

}  // namespace Bootloader
