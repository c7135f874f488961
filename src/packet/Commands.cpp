// Programming command packets of CQVDBootLoader: Programming init, Data, Commit,
// Extended bootload commit and Set baud rate, with the automatic choice of the
// download speed. Each builds one frame, sends it, waits for the unit's
// acknowledgement and returns what it came to; ordering and retries belong to
// the callers.
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/core/Frame.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace Bootloader {

CQVDBootLoader::StepResult CQVDBootLoader::SendProgInitPacket(const Exchange& x,
                                                              std::int32_t nAppNumber,
                                                              std::int32_t nSectors) {
  // Only the low 8 bits of each travel.
  const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(nAppNumber),
                                            static_cast<std::uint8_t>(nSectors)};
  std::optional<StepResult> first;
  for (int nAttempt = 0; nAttempt < Packet::kProgInitAttempts; ++nAttempt) {
    // The unit may have dropped out of its bootloader: wake it on every attempt.
    SendSerialBreak(x);
    const Delivery eSent = SendFrame(x, Packet::kMsgProgrammingInit, payload);
    SendProgressMessage(Packet::kStatusSentInitPacket);
    // The unit prepares its flash before it answers.
    const ScopedPacketTimeOut timeOut(
        *this, TimeOutMS(TimeOutClass::ProgrammingInit, Packet::kProgInitAckTimeOutMS),
        DefaultPacketTimeOutMS(x.bNetwork));
    const StepResult ack = ReceiveAck(x, eSent, m_PacketTimeOutMS);
    if (ack.IsAccepted()) return ack;
    if (!first) first = ack;
  }
  return *first;
}

CQVDBootLoader::StepResult CQVDBootLoader::SendDownLoadPacket(
    const Exchange& x, std::uint32_t nAddress, const std::vector<std::uint8_t>& szData) {
  if (szData.size() + Packet::kDataAddressBytes > Packet::kMaxPayloadBytes)
    return StepResult::Refused(Outcome::ImageTooLarge);
  std::vector<std::uint8_t> payload;
  payload.reserve(szData.size() + Packet::kDataAddressBytes);
  payload.push_back(static_cast<std::uint8_t>(nAddress >> 24));
  payload.push_back(static_cast<std::uint8_t>(nAddress >> 16));
  payload.push_back(static_cast<std::uint8_t>(nAddress >> 8));
  payload.push_back(static_cast<std::uint8_t>(nAddress));
  payload.insert(payload.end(), szData.begin(), szData.end());
  const Delivery eSent = SendFrame(x, Packet::kMsgData, payload);
  // At low speeds a full packet takes longer on the line than the reply
  // time-out: the wait starts when the packet has left the line.
  const auto nTimeOutMS = static_cast<std::int32_t>(std::min<std::int64_t>(
      m_PacketTimeOutMS +
          LineTimeMS(x, szData.size() + Packet::kFrameOverheadBytes + Packet::kDataAddressBytes),
      std::numeric_limits<std::int32_t>::max()));
  return ReceiveAck(x, eSent, nTimeOutMS);
}

std::int64_t CQVDBootLoader::LineTimeMS(const Exchange& x, std::size_t nBytes) const {
  if (x.bNetwork) return 0;
  const std::int64_t nBaudRate = x.device.BaudRate();
  if (nBaudRate <= 0) return 0;
  const auto nBits = static_cast<std::int64_t>(nBytes) * Packet::kLineBitsPerByte;
  // Rounded up to whole milliseconds.
  return (nBits * Packet::kMSPerSecond + nBaudRate - 1) / nBaudRate;
}

CQVDBootLoader::StepResult CQVDBootLoader::SendCommitPacket(const Exchange& x, std::uint8_t nSector,
                                                            std::uint8_t cSectorCrc) {
  const std::array<std::uint8_t, 2> payload{nSector, cSectorCrc};
  LetStaleAnswersPass(x);
  const Delivery eSent = SendFrame(x, Packet::kMsgCommit, payload);
  return ReceiveAck(x, eSent, m_PacketTimeOutMS);
}

CQVDBootLoader::StepResult CQVDBootLoader::SendExtendedBootloadCommitPacket(const Exchange& x,
                                                                            std::uint8_t nSector,
                                                                            std::uint8_t cSectorCrc,
                                                                            std::uint8_t cUnlock) {
  // The sector number comes last here, unlike in the Commit.
  const std::array<std::uint8_t, 3> payload{cSectorCrc, cUnlock, nSector};
  LetStaleAnswersPass(x);
  const Delivery eSent = SendFrame(x, Packet::kMsgExtendedBootloadCommit, payload);
  return ReceiveAck(x, eSent, m_PacketTimeOutMS);
}

CQVDBootLoader::StepResult CQVDBootLoader::SetBaudRate(const Exchange& x, std::int32_t nBaudRate) {
  if (x.bNetwork) return StepResult::Accepted();
  if (x.device.BaudRate() == nBaudRate) return StepResult::Accepted();
  const std::optional<std::uint8_t> ucRateCode = Core::LineSpeedCode(nBaudRate);
  if (!ucRateCode) return StepResult::Refused(Outcome::NotOffered);
  const std::array<std::uint8_t, 1> payload{*ucRateCode};
  const std::vector<std::uint8_t> frame =
      Core::BuildFrame(m_ucCRC8Table, Packet::kMsgSetBaudRate, payload);
  DropStaleAnswer();
  TransmitRequest(x, frame);
  SendProgressMessage(Packet::FillText(Packet::kStatusSettingBaudRate, {nBaudRate}));
  GetClock().SleepMS(Packet::kBaudSwitchSettleMS);
  x.device.BaudRate(nBaudRate);
  GetClock().SleepMS(Packet::kBaudSwitchSettleMS);
  // Once more at the new speed: the unit answers only there.
  DropStaleAnswer();
  const Delivery eSent = TransmitRequest(x, frame);
  return ReceiveAck(x, eSent, m_PacketTimeOutMS);
}

bool CQVDBootLoader::StartDataPhaseSpeed(const Exchange& x, Transfer& transfer) {
  const std::optional<std::int32_t> nBaudRate = ChooseDataPhaseSpeed(x);
  // Every caller fails when the speed is not set.
  if (!nBaudRate) {
    SendProgressMessage(Packet::kStatusFailedToSetBaudRate);
    return false;
  }
  transfer.nDataPhaseBaudRate = *nBaudRate;
  return true;
}

std::optional<std::int32_t> CQVDBootLoader::ChooseDataPhaseSpeed(const Exchange& x) {
  if (!m_autoBaudRate || x.bNetwork) {
    const StepResult speed = SetBaudRate(x, m_DownloadBaudRate);
    if (!speed.IsAccepted()) {
      m_outcome.Note(speed.Why());
      return std::nullopt;
    }
    if (!x.bNetwork) m_dataPhaseBaudRate = x.device.BaudRate();
    return m_DownloadBaudRate;
  }
  // The unit has just answered at this speed; nothing below it is worth a try.
  const std::int32_t nLineRate = x.device.BaudRate();
  for (auto it = std::rbegin(Packet::kLineSpeeds); it != std::rend(Packet::kLineSpeeds); ++it) {
    const std::int32_t nRate = *it;
    if (nRate < nLineRate) break;
    try {
      const StepResult speed = SetBaudRate(x, nRate);
      if (speed.IsAccepted()) {
        m_dataPhaseBaudRate = nRate;
        SendProgressMessage(Packet::FillText(Packet::kStatusAutoBaudChosen, {nRate}));
        return nRate;
      }
      m_outcome.Note(speed.Why());
    } catch (const Kestrix::Communication::DeviceError&) {
      // The line itself does not run at this speed.
    }
    SendProgressMessage(Packet::FillText(Packet::kStatusAutoBaudRefused, {nRate}));
    // A unit that refused stays at the speed it answered at; so does the line.
    x.device.BaudRate(nLineRate);
    GetClock().SleepMS(Packet::kBaudSwitchSettleMS);
  }
  return std::nullopt;
}

}  // namespace Bootloader
