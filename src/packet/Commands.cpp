// Programming command packets of CQVDBootLoader: Programming init, Data, Commit,
// Extended bootload commit and Set baud rate, with the automatic choice of the
// download speed. Each sends one frame and waits for the unit's
// acknowledgement; ordering and retries belong to the callers.
#include "packet/NetworkDevice.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"
#include "packet/TransportScope.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/core/Frame.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace Bootloader {

std::int32_t CQVDBootLoader::SendProgInitPacket(std::int32_t nAppNumber, std::int32_t nSectors) {
  // Only the low 8 bits of each travel.
  const std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(nAppNumber),
                                            static_cast<std::uint8_t>(nSectors)};
  Outcome eFirstCause = Outcome::Ok;
  for (int nAttempt = 0; nAttempt < Packet::kProgInitAttempts; ++nAttempt) {
    // The unit may have dropped out of its bootloader: wake it on every attempt.
    SendSerialBreak();
    SendFrame(Packet::kMsgProgrammingInit, payload);
    SendProgressMessage(Packet::kStatusSentInitPacket);
    bool bAcked = false;
    {
      // The unit prepares its flash before it answers.
      const ScopedPacketTimeOut timeOut(
          *this, TimeOutMS(TimeOutClass::ProgrammingInit, Packet::kProgInitAckTimeOutMS),
          DefaultPacketTimeOutMS());
      bAcked = ReceiveAck();
    }
    if (bAcked) return 1;
    if (eFirstCause == Outcome::Ok) eFirstCause = m_stepCause;
  }
  m_stepCause = eFirstCause;
  return 0;
}

std::int32_t CQVDBootLoader::SendDownLoadPacket(std::uint32_t nAddress,
                                                const std::vector<std::uint8_t>& szData) {
  if (szData.size() + Packet::kDataAddressBytes > Packet::kMaxPayloadBytes) {
    m_stepCause = Outcome::ImageTooLarge;
    return 0;
  }
  std::vector<std::uint8_t> payload;
  payload.reserve(szData.size() + Packet::kDataAddressBytes);
  payload.push_back(static_cast<std::uint8_t>(nAddress >> 24));
  payload.push_back(static_cast<std::uint8_t>(nAddress >> 16));
  payload.push_back(static_cast<std::uint8_t>(nAddress >> 8));
  payload.push_back(static_cast<std::uint8_t>(nAddress));
  payload.insert(payload.end(), szData.begin(), szData.end());
  SendFrame(Packet::kMsgData, payload);
  // At low speeds a full packet takes longer on the line than the reply
  // time-out: the wait starts when the packet has left the line.
  const std::int32_t nTimeOutMS = m_PacketTimeOutMS;
  const ScopedPacketTimeOut timeOut(
      *this,
      static_cast<std::int32_t>(std::min<std::int64_t>(
          nTimeOutMS +
              LineTimeMS(szData.size() + Packet::kFrameOverheadBytes + Packet::kDataAddressBytes),
          std::numeric_limits<std::int32_t>::max())),
      nTimeOutMS);
  return ReceiveAck() ? 1 : 0;
}

std::int64_t CQVDBootLoader::LineTimeMS(std::size_t nBytes) const {
  if (m_CommsInterface == nullptr || Packet::IsNetworkDevice(m_CommsInterface)) return 0;
  const std::int64_t nBaudRate = m_CommsInterface->BaudRate();
  if (nBaudRate <= 0) return 0;
  const auto nBits = static_cast<std::int64_t>(nBytes) * Packet::kLineBitsPerByte;
  // Rounded up to whole milliseconds.
  return (nBits * Packet::kMSPerSecond + nBaudRate - 1) / nBaudRate;
}

std::int32_t CQVDBootLoader::SendCommitPacket(std::uint8_t nSector, std::uint8_t cSectorCrc) {
  const std::array<std::uint8_t, 2> payload{nSector, cSectorCrc};
  LetStaleAnswersPass();
  SendFrame(Packet::kMsgCommit, payload);
  return ReceiveAck() ? 1 : 0;
}

std::int32_t CQVDBootLoader::SendExtendedBootloadCommitPacket(std::uint8_t nSector,
                                                              std::uint8_t cSectorCrc,
                                                              std::uint8_t cUnlock) {
  // The sector number comes last here, unlike in the Commit.
  const std::array<std::uint8_t, 3> payload{cSectorCrc, cUnlock, nSector};
  LetStaleAnswersPass();
  SendFrame(Packet::kMsgExtendedBootloadCommit, payload);
  return ReceiveAck() ? 1 : 0;
}

std::int32_t CQVDBootLoader::SetBaudRate(std::int32_t nBaudRate) {
  if (m_CommsInterface == nullptr) {
    m_outcome.Note(Outcome::DeviceError);
    return 0;
  }
  if (Packet::IsNetworkDevice(m_CommsInterface)) return 1;
  if (m_CommsInterface->BaudRate() == nBaudRate) return 1;
  const auto* pRate =
      std::find(std::begin(Packet::kBaudRates), std::end(Packet::kBaudRates), nBaudRate);
  if (pRate == std::end(Packet::kBaudRates)) {
    m_outcome.Note(Outcome::NotOffered);
    return 0;
  }
  const std::array<std::uint8_t, 1> payload{
      static_cast<std::uint8_t>(pRate - std::begin(Packet::kBaudRates))};
  const std::vector<std::uint8_t> frame =
      Core::BuildFrame(m_ucCRC8Table, Packet::kMsgSetBaudRate, payload);
  DropStaleAnswer();
  TransmitRequest(frame);
  SendProgressMessage(Packet::FillText(Packet::kStatusSettingBaudRate, {nBaudRate}));
  GetClock().SleepMS(Packet::kBaudSwitchSettleMS);
  m_CommsInterface->BaudRate(m_DownloadBaudRate);
  GetClock().SleepMS(Packet::kBaudSwitchSettleMS);
  // Once more at the new speed: the unit answers only there.
  DropStaleAnswer();
  TransmitRequest(frame);
  if (ReceiveAck()) return 1;
  // Every caller fails when the speed is not set.
  m_outcome.Note(m_stepCause);
  return 0;
}

std::int32_t CQVDBootLoader::StartDataPhaseSpeed() {
  if (!m_bAutoBaudRate || m_CommsInterface == nullptr ||
      Packet::IsNetworkDevice(m_CommsInterface)) {
    const std::int32_t nResult = SetBaudRate(m_DownloadBaudRate);
    if (nResult == 1 && m_CommsInterface != nullptr && !Packet::IsNetworkDevice(m_CommsInterface)) {
      m_nDataPhaseBaudRate = m_CommsInterface->BaudRate();
    }
    return nResult;
  }
  // The unit has just answered at this speed; nothing below it is worth a try.
  const std::int32_t nLineRate = m_CommsInterface->BaudRate();
  for (auto it = std::rbegin(Packet::kBaudRates); it != std::rend(Packet::kBaudRates); ++it) {
    const std::int32_t nRate = *it;
    if (nRate < nLineRate) break;
    m_DownloadBaudRate = nRate;
    std::int32_t nResult = 0;
    try {
      nResult = SetBaudRate(nRate);
    } catch (const Kestrix::Communication::DeviceError&) {
      // The line itself does not run at this speed.
    }
    if (nResult == 1) {
      m_nDataPhaseBaudRate = nRate;
      SendProgressMessage(Packet::FillText(Packet::kStatusAutoBaudChosen, {nRate}));
      return 1;
    }
    SendProgressMessage(Packet::FillText(Packet::kStatusAutoBaudRefused, {nRate}));
    // A unit that refused stays at the speed it answered at; so does the line.
    m_CommsInterface->BaudRate(nLineRate);
    GetClock().SleepMS(Packet::kBaudSwitchSettleMS);
  }
  return 0;
}

}  // namespace Bootloader
