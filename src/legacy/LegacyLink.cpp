// The text link: connection, answer collection and the version query.
#include "core/LegacyCodec.h"
#include "legacy/LegacyConstants.h"
#include "legacy/LegacyStatusTexts.h"
#include "legacy/LegacyTransmit.h"

#include "interface/LinkGone.h"
#include "interface/OperationScope.h"

#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/legacy/LegacyBootloader.h>

#include <algorithm>
#include <string_view>

namespace Bootloader {

using Kestrix::Communication::EventArgs;
using Kestrix::Communication::ReceivedDataEventArgs;
using Legacy::ByteOf;
using Legacy::BytesOf;
using Legacy::TransmitBytes;

namespace {

constexpr char kIBootloaderVersion[] = "ZO Ruvodurira DO d2.0o";

// Keeps a reception callback subscribed for one scope, so that no path leaves
// it behind on the device.
class ReceptionSubscription {
 public:
  ReceptionSubscription(ICommunicationDevice& device, const ReceiveData& callback)
      : m_device(device), m_callback(callback) {
    m_device.SubscribeForReception(m_callback);
  }
  ReceptionSubscription(const ReceptionSubscription&) = delete;
  ReceptionSubscription& operator=(const ReceptionSubscription&) = delete;
  ~ReceptionSubscription() { m_device.UnSubscribeForReception(m_callback); }

 private:
  ICommunicationDevice& m_device;
  ReceiveData m_callback;
};

}  // namespace

LegacyBootloader::LegacyBootloader(Clock* pClock)
    : Bootloader_Base(pClock), m_downloadBaudRate(Legacy::kCommandBaudRate) {}

std::string LegacyBootloader::GetIBootloaderVersion() { return kIBootloaderVersion; }

bool LegacyBootloader::TryConnect(ICommunicationDevice* icd) {
  // Every caller fails when the unit is not reached.
  if (icd == nullptr) {
    m_outcome.Note(Outcome::DeviceError);
    return false;
  }
  icd->BaudRate(Legacy::kCommandBaudRate);
  if (WaitOnReceive(icd, m_timeOuts.Scaled(Legacy::kProbeTimeOutMS), ByteOf(Legacy::kProbeByte))) {
    // An empty answer counts as none.
    const std::vector<std::uint8_t> answer = AnswerBytes();
    if (!answer.empty() &&
        (answer.front() == Legacy::kProbeAckByte || answer.front() == Legacy::kProbeCrByte)) {
      return true;
    }
  }

  ReportStatus(Legacy::kStatusReEstablishing);
  icd->SendBreak(Legacy::kWakeUpBreakMS);
  GetClock().SleepMS(Legacy::kWakeUpPauseMS);
  if (!WaitOnReceive(icd, m_timeOuts.Scaled(Legacy::kWakeUpTimeOutMS),
                     BytesOf(Legacy::kWakeUpCommand))) {
    m_outcome.Note(Outcome::NoAnswer);
    return false;
  }
  const std::vector<std::uint8_t> answer = AnswerBytes();
  if (Core::AsciiText(answer).find(Legacy::kWakeUpAnswer) != std::string::npos) return true;
  // Only what a probe is answered with: the probe's answer came this late,
  // and the wake-up has none yet. A unit that slow has not answered.
  const bool bLateProbeAnswer = std::all_of(answer.begin(), answer.end(), [](std::uint8_t uc) {
    return uc == Legacy::kProbeAckByte || uc == Legacy::kProbeCrByte || uc == '\n';
  });
  m_outcome.Note(bLateProbeAnswer ? Outcome::NoAnswer : Outcome::UnitRejected);
  return false;
}

bool LegacyBootloader::Send(ICommunicationDevice& icd, std::span<const std::uint8_t> bytes) {
  if (TransmitBytes(icd, bytes) || !RefusalMeansLinkGone(&icd)) return true;
  m_outcome.Note(Outcome::DeviceError);
  return false;
}

bool LegacyBootloader::WaitOnReceive(ICommunicationDevice* icd, std::int64_t timeout,
                                     std::span<const std::uint8_t> command) {
  EState eState = EState::eWaiting;
  const ReceiveData callback(this, &LegacyBootloader::ReceiveDataHandler);
  // Chunks are counted from before the subscription, so that one arriving
  // right after it is not missed.
  std::size_t nChunksSeen = 0;
  {
    std::lock_guard<std::mutex> lock(m_rxMutex);
    m_rxDataPkt.Clear();
    nChunksSeen = m_rxChunks;
  }
  icd->Flush();
  {
    const ReceptionSubscription subscription(*icd, callback);
    // Sent only now that the answer can be heard: a unit may answer before
    // Transmit has returned.
    if (!command.empty()) Send(*icd, command);
    std::int64_t nLimitMS = timeout;
    const std::int64_t nQuietMS = m_timeOuts.Scaled(Legacy::kAnswerQuietMS);
    const std::int64_t nMaxMS = m_timeOuts.Scaled(Legacy::kAnswerMaxMS);
    std::int64_t nFirstChunkAtMS = 0;
    for (;;) {
      m_rxEvent.Reset();
      // A chunk that came before the reset has lost its signal but is
      // counted, so it is not missed.
      if (ChunksReceived() == nChunksSeen && !GetClock().WaitMS(m_rxEvent, nLimitMS)) break;
      nChunksSeen = ChunksReceived();
      const std::int64_t nNowMS = GetClock().NowMS();
      if (eState == EState::eWaiting) nFirstChunkAtMS = nNowMS;
      eState = EState::eReceiving;
      // A peer that never pauses must not hold the host.
      const std::int64_t nFlowingMS = nNowMS - nFirstChunkAtMS;
      if (AnswerSize() >= Legacy::kAnswerMaxBytes || nFlowingMS >= nMaxMS) break;
      nLimitMS = std::min(nQuietMS, nMaxMS - nFlowingMS);
    }
    eState = eState == EState::eReceiving ? EState::eComplete : EState::eTimedOut;
  }
  return eState == EState::eComplete;
}

void LegacyBootloader::ReceiveDataHandler(void* /*dataObj*/, const EventArgs& e) {
  {
    std::lock_guard<std::mutex> lock(m_rxMutex);
    if (const auto* pArgs = dynamic_cast<const ReceivedDataEventArgs*>(&e)) {
      // Bytes beyond the answer cap are dropped; the wait then ends.
      const auto& chunk = pArgs->DataPkt.RawData;
      auto& answer = m_rxDataPkt.RawData;
      const std::size_t nRoom =
          Legacy::kAnswerMaxBytes - std::min(Legacy::kAnswerMaxBytes, answer.size());
      const std::size_t nTake = std::min(nRoom, chunk.size());
      answer.insert(answer.end(), chunk.begin(),
                    chunk.begin() + static_cast<std::ptrdiff_t>(nTake));
    }
    ++m_rxChunks;
  }
  m_rxEvent.Set();
}

std::vector<std::uint8_t> LegacyBootloader::AnswerBytes() {
  std::lock_guard<std::mutex> lock(m_rxMutex);
  return m_rxDataPkt.GetBytes();
}

std::size_t LegacyBootloader::AnswerSize() {
  std::lock_guard<std::mutex> lock(m_rxMutex);
  return m_rxDataPkt.RawData.size();
}

std::size_t LegacyBootloader::ChunksReceived() {
  std::lock_guard<std::mutex> lock(m_rxMutex);
  return m_rxChunks;
}

std::string LegacyBootloader::GetBootLoaderVersion(ICommunicationDevice* icd) {
  OperationScope op(m_outcome);
  m_versions.reset();
  if (!TryConnect(icd)) {
    op.Result(false);
    return {};
  }
  if (!WaitOnReceive(icd, m_timeOuts.Of(TimeOutClass::VersionQuery, Legacy::kVersionTimeOutMS),
                     ByteOf(Legacy::kVersionQueryByte))) {
    op.Fail(Outcome::NoAnswer);
    return {};
  }
  std::vector<std::string> lines = Core::VersionLines(Core::AsciiText(AnswerBytes()));
  // An answer without any line is no answer: no line list is held.
  if (lines.empty()) {
    op.Fail(Outcome::NoAnswer);
    return {};
  }
  m_versions = std::move(lines);
  op.Result(true);
  return m_versions->front();
}

}  // namespace Bootloader
