#include "Transport.h"

#include "EmulatorConstants.h"

#include <algorithm>
#include <chrono>

namespace Bootloader::Emulator {

namespace {

std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

UnitServer::UnitServer(EmulatedUnit& unit) : m_unit(unit) { Os::OpenStopSignal(m_stop); }

UnitServer::~UnitServer() {
  CloseAll();
  Os::CloseStopSignal(m_stop);
}

void UnitServer::CloseAll() {
  Os::Close(m_nClientFd);
  Os::Close(m_nLinkFd);
  Os::Close(m_nSlaveFd);
  m_eLink = ELink::eNone;
}

bool UnitServer::OpenPty(std::string& szError) {
  CloseAll();
  return ReopenPty(&szError);
}

bool UnitServer::ReopenPty(std::string* pError) {
  // The new pair is opened before the old one closes, so its path always differs.
  Os::PtyPair pty;
  std::string szError;
  if (!Os::OpenPty(pty, szError)) {
    if (pError != nullptr) *pError = szError;
    return false;
  }
  Os::Close(m_nLinkFd);
  Os::Close(m_nSlaveFd);
  m_nLinkFd = pty.master;
  m_nSlaveFd = pty.slave;
  m_szSlavePath = pty.szSlavePath;
  m_eLink = ELink::ePty;
  m_unit.OnLinkOpened();
  return true;
}

bool UnitServer::OpenLoopbackSocket(bool bStream, const std::string& szAddress, std::uint16_t nPort,
                                    std::string& szError) {
  CloseAll();
  m_nLinkFd = Os::OpenLoopbackSocket(bStream, szAddress, nPort, m_nPort, szError);
  return m_nLinkFd != Os::kNone;
}

bool UnitServer::OpenUdp(std::uint16_t nPort, std::string& szError, const std::string& szAddress) {
  if (!OpenLoopbackSocket(false, szAddress, nPort, szError)) return false;
  m_eLink = ELink::eUdp;
  m_unit.OnLinkOpened();
  return true;
}

bool UnitServer::OpenTcp(std::uint16_t nPort, std::string& szError, const std::string& szAddress) {
  if (!OpenLoopbackSocket(true, szAddress, nPort, szError)) return false;
  m_eLink = ELink::eTcp;
  return true;
}

void UnitServer::Stop() { Os::RaiseStop(m_stop); }

void UnitServer::Emit(std::vector<std::uint8_t> bytes, std::int32_t nDelayMS, std::int64_t nNowMS,
                      bool bRepeat) {
  if (bytes.empty()) return;
  std::int64_t nDue = nNowMS + std::max(nDelayMS, 0);
  // Answers leave in order: one behind a delayed answer waits for it. A repeated
  // answer is a stray copy on the line and holds nothing back.
  if (!bRepeat) {
    for (const PendingAnswer& pending : m_pending) {
      if (!pending.bRepeat) nDue = std::max(nDue, pending.nDueMS);
    }
  }
  if (nDue <= nNowMS && m_pending.empty()) {
    Write(bytes);
    return;
  }
  const auto it = std::upper_bound(
      m_pending.begin(), m_pending.end(), nDue,
      [](std::int64_t nAt, const PendingAnswer& pending) { return nAt < pending.nDueMS; });
  m_pending.insert(it, PendingAnswer{nDue, std::move(bytes), bRepeat});
}

void UnitServer::Write(const std::vector<std::uint8_t>& bytes) {
  switch (m_eLink) {
    case ELink::ePty:
      Os::WriteAll(m_nLinkFd, bytes, false);
      break;
    case ELink::eTcp:
      if (m_nClientFd != Os::kNone) Os::WriteAll(m_nClientFd, bytes, true);
      break;
    case ELink::eUdp:
      if (!m_udpPeer.empty()) Os::SendTo(m_nLinkFd, bytes, m_udpPeer);
      break;
    case ELink::eNone:
      break;
  }
}

void UnitServer::CloseLink(std::int64_t nNowMS) {
  m_pending.clear();
  switch (m_eLink) {
    case ELink::ePty:
      if (ReopenPty() && m_onPtyReopened) m_onPtyReopened(m_szSlavePath);
      break;
    case ELink::eTcp:
      Os::Close(m_nClientFd);
      break;
    case ELink::eUdp:
      m_nSilentUntilMS = nNowMS + kUdpSilenceAfterCloseMS;
      break;
    case ELink::eNone:
      break;
  }
}

void UnitServer::ReadLink(std::int64_t nNowMS) {
  std::vector<std::uint8_t> buffer(m_eLink == ELink::eUdp ? kMaxDatagramBytes : kReadChunkBytes);
  std::size_t nRead = 0;
  if (m_eLink == ELink::eUdp) {
    std::vector<std::uint8_t> peer;
    if (!Os::ReceiveFrom(m_nLinkFd, buffer, nRead, peer)) return;
    if (nNowMS < m_nSilentUntilMS) return;  // the link is "down": datagrams are lost
    if (m_nSilentUntilMS != 0) {
      m_nSilentUntilMS = 0;
      m_unit.OnLinkOpened();
    }
    m_udpPeer = std::move(peer);
  } else if (m_eLink == ELink::eTcp && m_nClientFd == Os::kNone) {
    m_nClientFd = Os::Accept(m_nLinkFd);
    if (m_nClientFd != Os::kNone) m_unit.OnLinkOpened();
    return;
  } else {
    const bool bTcp = m_eLink == ELink::eTcp;
    const Os::ReadStatus status = Os::Read(bTcp ? m_nClientFd : m_nLinkFd, bTcp, buffer, nRead);
    if (status == Os::ReadStatus::Nothing) return;
    if (status == Os::ReadStatus::End) {
      if (bTcp) Os::Close(m_nClientFd);  // the client went away
      return;
    }
  }
  m_nLastReceiveMS = nNowMS;
  m_bQuietTold = false;
  if (m_onReceived) {
    m_onReceived(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(nRead)));
  }
  std::vector<std::uint8_t> answer =
      m_unit.Feed(std::span<const std::uint8_t>(buffer.data(), nRead));
  const std::int32_t nDelayMS = m_unit.AnswerDelayMS();
  Emit(std::move(answer), nDelayMS, nNowMS);
  if (!m_unit.RepeatedAnswer().empty()) {
    Emit(m_unit.RepeatedAnswer(), nDelayMS + m_unit.RepeatAfterMS(), nNowMS, true);
  }
  if (m_unit.TakeLinkCloseRequest()) CloseLink(nNowMS);
}

void UnitServer::Run(std::int64_t nRunForMS) {
  const std::int64_t nStartMS = NowMS();
  const std::int64_t nEndMS = nRunForMS > 0 ? nStartMS + nRunForMS : 0;
  m_nLastReceiveMS = nStartMS;
  while (true) {
    const std::int64_t nNowMS = NowMS();
    if (nEndMS != 0 && nNowMS >= nEndMS) break;
    while (!m_pending.empty() && m_pending.front().nDueMS <= nNowMS) {
      Write(m_pending.front().bytes);
      m_pending.pop_front();
    }
    const std::int32_t nQuietMS = m_unit.QuietPauseMS();
    if (nQuietMS > 0 && !m_bQuietTold && nNowMS - m_nLastReceiveMS >= nQuietMS) {
      m_bQuietTold = true;
      std::vector<std::uint8_t> answer = m_unit.OnQuiet();
      Emit(std::move(answer), m_unit.AnswerDelayMS(), nNowMS);
    }

    std::int64_t nWaitMS = kPollSliceMS;
    if (!m_pending.empty()) nWaitMS = std::min(nWaitMS, m_pending.front().nDueMS - nNowMS);
    if (nQuietMS > 0 && !m_bQuietTold) {
      nWaitMS = std::min(nWaitMS, m_nLastReceiveMS + nQuietMS - nNowMS);
    }
    if (nEndMS != 0) nWaitMS = std::min(nWaitMS, nEndMS - nNowMS);
    nWaitMS = std::max<std::int64_t>(nWaitMS, 0);

    Os::Handle handles[3];
    int nHandles = 0;
    handles[nHandles++] = m_stop.readEnd;
    if (m_nExtraStopFd != Os::kNone) handles[nHandles++] = m_nExtraStopFd;
    const int nLinkIndex = nHandles;
    const Os::Handle nLink =
        m_eLink == ELink::eTcp && m_nClientFd != Os::kNone ? m_nClientFd : m_nLinkFd;
    if (nLink != Os::kNone) handles[nHandles++] = nLink;

    const int nReady =
        Os::WaitReadable(std::span<const Os::Handle>(handles, nHandles), static_cast<int>(nWaitMS));
    if (nReady == -2) break;
    if (nReady < 0) continue;
    if (nReady < nLinkIndex) break;  // a stop
    ReadLink(NowMS());
  }
}

}  // namespace Bootloader::Emulator
