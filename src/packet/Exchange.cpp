// One exchange of CQVDBootLoader with the unit, and how an answer is paired
// with its request: subscribing for reception, sending a frame, the reception
// callback that runs the frame parser, the wait for the next frame, and the
// acknowledgement check. The protocol numbers no answer, so an answer belongs
// to the request sent last, and everything here keeps a stale one from
// standing in for it.
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include "interface/LinkGone.h"

#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/core/Frame.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <exception>
#include <string>

namespace Bootloader {

using Core::FrameParser;

void CQVDBootLoader::SubscribeForReceptionOnDevice(const Exchange& x) {
  m_ReceiveData = ReceiveData(this, &CQVDBootLoader::EventHandler);
  x.device.SubscribeForReception(m_ReceiveData);
  x.device.Flush();
  GetClock().SleepMS(Packet::kAfterSubscribeMS);
  // Nothing has been asked yet: a frame that is ready now is left from an
  // earlier exchange (an answer sent twice, or one that came after its
  // time-out) and must not be taken as this exchange's first answer.
  std::lock_guard<std::mutex> lock(m_parserMutex);
  m_bPacketReady = false;
  m_followingReady = false;
  m_parser->Reset();
  m_ewh.Reset();
}

void CQVDBootLoader::UnSubscribeForReceptionOnDevice(const Exchange& x) {
  x.device.UnSubscribeForReception(m_ReceiveData);
}

void CQVDBootLoader::EventHandler(void* /*dataObj*/,
                                  const Kestrix::Communication::EventArgs& evts) {
  const auto* pArgs = dynamic_cast<const Kestrix::Communication::ReceivedDataEventArgs*>(&evts);
  if (pArgs == nullptr) return;
  // The parser works on its own copy of the chunk.
  const std::vector<std::uint8_t> chunk = pArgs->DataPkt.GetBytes();
  std::span<const std::uint8_t> rest(chunk);
  while (!rest.empty()) {
    FrameParser::Result result{};
    {
      std::lock_guard<std::mutex> lock(m_parserMutex);
      result = m_parser->Feed(rest);
      if (result.eStop == FrameParser::Stop::Frame) {
        // The frame's payload travels with the ready flag, so a frame that
        // starts behind it cannot change what the caller reads.
        const auto payload = m_parser->Payload();
        if (m_bPacketReady && m_answerSeen) {
          m_followingData.assign(payload.begin(), payload.end());
          m_followingReady = true;
        } else {
          m_readyData.assign(payload.begin(), payload.end());
          m_answerSeen = m_awaitingAnswer;
        }
        m_bPacketReady = true;
        // Signalled under the lock, so the event is set exactly while a frame
        // waits to be taken.
        m_ewh.Set();
      }
    }
    // The rest of the chunk is dropped: one request, one answer.
    if (result.eStop == FrameParser::Stop::Frame) return;
    rest = rest.subspan(result.nConsumed);
    if (result.eStop == FrameParser::Stop::CrcError) {
      // The device's reception loop would swallow a handler's exception: keep
      // its text for the caller's thread and go on parsing.
      try {
        SendProgressMessage(Packet::kStatusPacketCrcError);
      } catch (const std::exception& e) {
        KeepReceptionHandlerFailure(e.what());
      } catch (...) {
        KeepReceptionHandlerFailure("unknown exception");
      }
    }
  }
}

void CQVDBootLoader::KeepReceptionHandlerFailure(const std::string& szText) {
  std::lock_guard<std::mutex> lock(m_parserMutex);
  // The first failure is the one that explains the rest.
  if (!m_receptionHandlerError) m_receptionHandlerError = szText;
}

void CQVDBootLoader::ReportReceptionHandlerFailure() {
  std::optional<std::string> szText;
  {
    std::lock_guard<std::mutex> lock(m_parserMutex);
    szText.swap(m_receptionHandlerError);
  }
  if (szText) SendProgressMessage(Packet::kStatusHandlerFailedOnReception + *szText);
}

bool CQVDBootLoader::GetPacket(const Exchange& x, Delivery eSent, std::int32_t nTimeOutMS) {
  const auto packetReady = [this] {
    std::lock_guard<std::mutex> lock(m_parserMutex);
    return m_bPacketReady;
  };
  if (eSent == Delivery::LinkGone) {
    // The request never left: nothing can answer it, so nothing is waited for.
    ReportReceptionHandlerFailure();
    SendProgressMessage(Packet::kStatusLinkGone);
    return false;
  }
  // How a wait ended does not matter: the ready flag decides. After a frame
  // on a network device the host pauses before its next request; the wait
  // takes that pause in the same go (one wake-up where there would be two),
  // and a frame that comes during it is kept as one that came after the taking.
  {
    std::lock_guard<std::mutex> lock(m_parserMutex);
    m_awaitingAnswer = true;
    m_answerSeen = m_bPacketReady;
  }
  const std::int64_t nPauseMS = x.bNetwork ? Packet::kAfterNetworkFrameMS : 0;
  std::int64_t nSeenAtMS = 0;
  const auto waitFor = [&](std::int64_t nMS) {
    if (nPauseMS == 0) {
      const bool bSet = GetClock().WaitMS(m_ewh, nMS);
      nSeenAtMS = GetClock().NowMS();
      return bSet;
    }
    return GetClock().WaitThenPauseMS(m_ewh, nMS, nPauseMS, nSeenAtMS);
  };
  bool bPaused = waitFor(nTimeOutMS);
  // A late answer still belongs to this request; taken here, it cannot be
  // read as the answer to the next one. The parser keeps a frame that is
  // under way.
  if (!packetReady()) bPaused = waitFor(m_timeOuts.Scaled(Packet::kLateAnswerWindowMS));
  bool bReady = false;
  {
    std::lock_guard<std::mutex> lock(m_parserMutex);
    bReady = m_bPacketReady;
    m_awaitingAnswer = false;
    m_answerSeen = false;
    // A partly received frame is abandoned either way.
    m_parser->Reset();
    if (bReady) {
      m_bPacketReady = false;
      // A wait that ended by its time-out leaves the signal of this frame.
      m_ewh.Reset();
      m_PacketData.swap(m_readyData);
      m_PacketSize = static_cast<std::int32_t>(m_PacketData.size());
      if (m_followingReady) {
        m_readyData.swap(m_followingData);
        m_followingReady = false;
        m_bPacketReady = true;
        m_ewh.Set();
      }
    }
  }
  ReportReceptionHandlerFailure();
  if (!bReady) {
    SendProgressMessage(Packet::kStatusCommsTimeout);
    return false;
  }
  // Where a copy of this frame may still come from; only an acceptance can
  // stand in for one.
  if (m_PacketData.size() >= Packet::kMinAckBytes && m_PacketData.size() <= Packet::kMaxAckBytes &&
      m_PacketData[0] == Packet::kAckAccepted) {
    m_lastAcceptanceAtMS = nSeenAtMS;
  }
  if (x.bNetwork && !bPaused) GetClock().SleepMS(Packet::kAfterNetworkFrameMS);
  return true;
}

CQVDBootLoader::StepResult CQVDBootLoader::ReceiveAck(const Exchange& x, Delivery eSent,
                                                      std::int32_t nTimeOutMS) {
  if (!GetPacket(x, eSent, nTimeOutMS)) {
    // A request the device did not take cannot have landed: no time-out.
    x.device.Flush();
    return StepResult::Missing(eSent);
  }
  // An empty payload, or one of a version or table reply's size, is no
  // acknowledgement whatever its first byte.
  const std::size_t nBytes = m_PacketData.size();
  if (nBytes < Packet::kMinAckBytes || nBytes > Packet::kMaxAckBytes) {
    SendProgressMessage(
        Packet::FillText(Packet::kStatusNotAnAck, {static_cast<std::int64_t>(nBytes)}));
    x.device.Flush();
    return StepResult::Refused();
  }
  if (m_PacketData[0] != Packet::kAckAccepted) {
    SendProgressMessage(Packet::kStatusDownlinkChecksumError);
    x.device.Flush();
    return StepResult::Refused();
  }
  if (!x.bNetwork) GetClock().SleepMS(Packet::kAckSettleSerialMS);
  if (TakeSecondRefusal()) {
    SendProgressMessage(Packet::kStatusAnswersDisagree);
    x.device.Flush();
    return StepResult::Refused();
  }
  return StepResult::Accepted();
}

bool CQVDBootLoader::TakeSecondRefusal() {
  std::lock_guard<std::mutex> lock(m_parserMutex);
  if (!m_bPacketReady) return false;
  // Taken either way: a second acceptance is only a repeat.
  m_bPacketReady = false;
  m_followingReady = false;
  m_ewh.Reset();
  return m_readyData.size() >= Packet::kMinAckBytes && m_readyData.size() <= Packet::kMaxAckBytes &&
         m_readyData[0] != Packet::kAckAccepted;
}

std::uint8_t CQVDBootLoader::CRC8_SingleByte(std::uint8_t lastcrc, std::uint8_t newdata) const {
  return Core::Crc8Step(m_ucCRC8Table, lastcrc, newdata);
}

CQVDBootLoader::Delivery CQVDBootLoader::SendFrame(const Exchange& x, std::uint8_t ucType,
                                                   std::span<const std::uint8_t> payload) {
  const std::vector<std::uint8_t> frame = Core::BuildFrame(m_ucCRC8Table, ucType, payload);
  DropStaleAnswer();
  return TransmitRequest(x, frame);
}

CQVDBootLoader::Delivery CQVDBootLoader::TransmitRequest(const Exchange& x,
                                                         std::span<const std::uint8_t> frame) {
  // A lost frame shows as a missing answer; a refused one on a link that is
  // gone as a device fault.
  if (frame.empty() || x.device.Transmit(frame) || !RefusalMeansLinkGone(&x.device))
    return Delivery::Sent;
  return Delivery::LinkGone;
}

void CQVDBootLoader::LetStaleAnswersPass(const Exchange& x) {
  if (!m_lastAcceptanceAtMS) return;
  const std::int64_t nQuietFromMS = *m_lastAcceptanceAtMS + Packet::kStaleAnswerWindowMS;
  const std::int64_t nNowMS = GetClock().NowMS();
  if (nNowMS < nQuietFromMS) GetClock().SleepMS(nQuietFromMS - nNowMS);
  // What is still on its way in the OS goes too; SendFrame drops a frame
  // already taken apart. (A serial line at the download speed keeps it: the
  // flush drops input only.)
  x.device.Flush();
}

void CQVDBootLoader::DropStaleAnswer() {
  // An answer sent twice, or one later than its window, is ready now; it must
  // not be taken as the answer to the request about to go out.
  std::lock_guard<std::mutex> lock(m_parserMutex);
  m_bPacketReady = false;
  m_followingReady = false;
  m_parser->Reset();
  m_ewh.Reset();
}

}  // namespace Bootloader
