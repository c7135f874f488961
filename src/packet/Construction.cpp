// The CQVDBootLoader object: construction (Brenvik mode's reopening of the
// line among it), release with its closing BREAK, the simple contract
// operations, the time-outs, and the status and progress reports that every
// step uses.
#include "packet/NetworkDevice.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include "interface/OperationScope.h"

#include <bootloader/core/Frame.h>
#include <bootloader/core/LineSpeeds.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Bootloader {

CQVDBootLoader::CQVDBootLoader(bool bBreakEnabled, ICommunicationDevice* commsdevice, bool bBrenvik,
                               std::int32_t nBreakLength, bool bBreakUNLKEnabled, Clock* pClock)
    : m_clock(pClock != nullptr ? pClock : &m_systemClock) {
  Construct(bBreakEnabled, commsdevice, bBrenvik, nBreakLength, bBreakUNLKEnabled);
}

CQVDBootLoader::CQVDBootLoader(bool bBreakEnabled, bool bBreakUNLKEnabled, Clock* pClock)
    : m_clock(pClock != nullptr ? pClock : &m_systemClock) {
  Construct(bBreakEnabled, nullptr, false, Packet::kDefaultBreakLengthMS, bBreakUNLKEnabled);
}

CQVDBootLoader::~CQVDBootLoader() {
  try {
    Dispose(true);
  } catch (...) {
    // A device failing during release must not end the program.
  }
}

void CQVDBootLoader::Construct(bool bBreakEnabled, ICommunicationDevice* commsdevice, bool bBrenvik,
                               std::int32_t nBreakLength, bool bBreakUNLKEnabled) {
  const bool bNetwork = Packet::IsNetworkDevice(commsdevice);
  m_CommsInterface = commsdevice;
  m_bEnableUNLKBreak = bBreakUNLKEnabled;
  mDownloadPacketSize =
      bNetwork ? Packet::kDownloadPacketNetworkBytes : Packet::kDownloadPacketSerialBytes;
  m_nBreakLength = std::max(nBreakLength, Packet::kMinBreakLengthMS);
  m_bBrenvik = bBrenvik;
  m_commsdeviceForDestructor = commsdevice;
  m_bBreakTempDisable = false;
  // The image buffer is made by the first load of a file (LoadFileForProgramming):
  // an object that sends only loaded images never holds 2 MiB of its own.
  m_pProgData.reset();
  m_PacketTimeOutMS = DefaultPacketTimeOutMS(bNetwork);
  m_DownloadBaudRate = Packet::kDefaultDownloadBaudRate;
  m_bNewStyleBootloading = false;
  m_ucCRC8Table = Core::BuildCrc8Table();
  {
    std::lock_guard<std::mutex> lock(m_parserMutex);
    m_parser = std::make_unique<Core::FrameParser>(m_ucCRC8Table);
    m_bPacketReady = false;
  }
  m_ewh.Reset();
  m_bEnableBreak = bBreakEnabled;
  m_bGotAppdetailsPriorToDownload = false;

  if (bBrenvik) {
    // Without a device there is nothing to hold in BREAK or reopen.
    if (commsdevice != nullptr) {
      commsdevice->SetBreakState(true);
      GetClock().SleepMS(Packet::kBrenvikBreakHoldMS);
      commsdevice->Close();
      GetClock().SleepMS(Packet::kBrenvikReopenMS);
      try {
        commsdevice->Reconnect();
      } catch (...) {
        // The unit comes back on its own; a failed reopen shows at the first
        // exchange.
      }
    }
    m_bEnableBreak = false;
  }
}

void CQVDBootLoader::ExitBootloader() {
  if (!m_bBrenvik) return;
  m_bBrenvik = false;
  if (m_commsdeviceForDestructor != nullptr)
    m_commsdeviceForDestructor->SendBreak(Packet::kReleaseBreakMS);
}

void CQVDBootLoader::Dispose() { Dispose(true); }

void CQVDBootLoader::Dispose(bool bDisposing) {
  if (bDisposing) ExitBootloader();
}

std::string CQVDBootLoader::GetIBootloaderVersion() {
  std::string szVersion = Packet::kIBootloaderVersionPrefix;
  bool bFirst = true;
  for (const int nPart : Packet::kIBootloaderVersion) {
    if (!bFirst) szVersion += '.';
    szVersion += std::to_string(nPart);
    bFirst = false;
  }
  return szVersion;
}

bool CQVDBootLoader::SubscribeForProgress(const ReceiveData& progevent) {
  m_ProgressEvent.Subscribe(progevent);
  return true;
}

bool CQVDBootLoader::UnSubscribeForProgress(const ReceiveData& progevent) {
  m_ProgressEvent.UnSubscribe(progevent);
  return true;
}

bool CQVDBootLoader::SubscribeForStatus(const ReceiveData& progevent) {
  m_StatusEvent.Subscribe(progevent);
  return true;
}

bool CQVDBootLoader::UnSubscribeForStatus(const ReceiveData& progevent) {
  m_StatusEvent.UnSubscribe(progevent);
  return true;
}

bool CQVDBootLoader::CancelDownloadOperations() {
  // Stays pending until a download acts on it.
  m_RequestCancel.store(true);
  return true;
}

bool CQVDBootLoader::SetDownloadBaudRate(std::int32_t nBaudRate) {
  OperationScope op(m_outcome);
  if (!Core::IsLineSpeed(nBaudRate)) return op.Fail(Outcome::NotOffered);
  m_DownloadBaudRate = nBaudRate;
  SendProgressMessage(Packet::kStatusDownloadBaudChanged + std::to_string(nBaudRate));
  return op.Result(true);
}

Outcome CQVDBootLoader::LastOutcome() const { return m_outcome.Last(); }

void CQVDBootLoader::SendProgressMessage(const std::string& data) {
  m_StatusEvent.Raise(static_cast<IBootloader*>(this), BootloaderStatusEventArgs(data));
}

void CQVDBootLoader::SendProgressMessage(std::int32_t progress, std::int32_t outof) {
  double dPercent = outof != 0 ? progress * 100.0 / outof : 100.0;
  // Never above 100, and always a value that fits.
  if (std::isnan(dPercent) || dPercent > 100.0) dPercent = 100.0;
  dPercent = std::max(dPercent, static_cast<double>(std::numeric_limits<std::int32_t>::min()));
  m_ProgressEvent.Raise(static_cast<IBootloader*>(this),
                        BootloaderProgressEventArgs(static_cast<std::int32_t>(dPercent)));
}

void CQVDBootLoader::SendErrorProgressMessage() {
  m_ProgressEvent.Raise(static_cast<IBootloader*>(this), BootloaderProgressEventArgs());
}

std::int32_t CQVDBootLoader::DefaultPacketTimeOutMS(bool bNetwork) const {
  return TimeOutMS(TimeOutClass::Answer,
                   bNetwork ? Packet::kReplyTimeOutNetworkMS : Packet::kReplyTimeOutSerialMS);
}

std::int32_t CQVDBootLoader::TimeOutMS(TimeOutClass eClass, std::int64_t nDefaultMS) const {
  // The limits of TimeOuts keep every value well inside 32 bits.
  return static_cast<std::int32_t>(m_timeOuts.Of(eClass, nDefaultMS));
}

bool CQVDBootLoader::SetTimeOut(TimeOutClass eClass, std::int32_t nMS) {
  OperationScope op(m_outcome);
  if (!m_timeOuts.Set(eClass, nMS)) return op.Fail(Outcome::NotOffered);
  return op.Result(true);
}

bool CQVDBootLoader::SetTimeOutScale(double dScale) {
  OperationScope op(m_outcome);
  if (!m_timeOuts.SetScale(dScale)) return op.Fail(Outcome::NotOffered);
  return op.Result(true);
}

}  // namespace Bootloader
