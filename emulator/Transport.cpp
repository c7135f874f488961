/*
 * Runs one unit against one link in a single loop on the thread that calls Run. Each pass writes
 * the answers that are due, tells the unit about a quiet line, then waits for a stop, the link or
 * the next deadline. Bytes that arrive go through ReadLink to the unit's Feed, and its answer goes
 * through Emit, which writes it or queues it in m_pending by due time. A link must be opened
 * before Run, since the Open methods set m_link, which steers reading, writing and closing.
 */
#include "Transport.h"

#include "EmulatorConstants.h"

#include <algorithm>
#include <chrono>

namespace Bootloader::Emulator {

namespace {

// Milliseconds of the steady clock, so a change of the system's time cannot move a deadline. The
// values have meaning only against each other.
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
  Os::Close(m_clientFd);
  Os::Close(m_linkFd);
  Os::Close(m_slaveFd);
  m_link = LinkKind::None;
}

bool UnitServer::OpenPty(std::string& szError) {
  CloseAll();
  return ReopenPty(&szError);
}

// Also used by CloseLink, which passes no error string. On failure the old pair and path stay in
// place, because nothing is replaced before the new pair is open.
bool UnitServer::ReopenPty(std::string* pError) {
  // The new pair is opened before the old one closes, so its path always differs.
  Os::PtyPair pty;
  std::string szError;
  if (!Os::OpenPty(pty, szError)) {
    if (pError != nullptr) *pError = szError;
    return false;
  }
  Os::Close(m_linkFd);
  Os::Close(m_slaveFd);
  m_linkFd = pty.master;
  m_slaveFd = pty.slave;
  m_slavePath = pty.szSlavePath;
  m_link = LinkKind::Pty;
  m_unit.OnLinkOpened();
  return true;
}

// Leaves m_link at None; the caller sets the kind after success, so a failed open leaves no link
// behind.
bool UnitServer::OpenLoopbackSocket(bool bStream, const std::string& szAddress, std::uint16_t nPort,
                                    std::string& szError) {
  CloseAll();
  m_linkFd = Os::OpenLoopbackSocket(bStream, szAddress, nPort, m_port, szError);
  return m_linkFd != Os::kNone;
}

bool UnitServer::OpenUdp(std::uint16_t nPort, std::string& szError, const std::string& szAddress) {
  if (!OpenLoopbackSocket(false, szAddress, nPort, szError)) return false;
  m_link = LinkKind::Udp;
  m_unit.OnLinkOpened();
  return true;
}

// The unit is not told of a link yet: a listening socket has no host, so OnLinkOpened waits until
// ReadLink accepts a client.
bool UnitServer::OpenTcp(std::uint16_t nPort, std::string& szError, const std::string& szAddress) {
  if (!OpenLoopbackSocket(true, szAddress, nPort, szError)) return false;
  m_link = LinkKind::Tcp;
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
    // With an answer due at 1500, a new one at 1000 without delay also gets 1500 and leaves behind
    // it.
    for (const PendingAnswer& pending : m_pending) {
      if (!pending.bRepeat) nDue = std::max(nDue, pending.nDueMS);
    }
  }
  if (nDue <= nNowMS && m_pending.empty()) {
    Write(bytes);
    return;
  }
  // upper_bound inserts after entries with the same due time, which keeps equal ones in the order
  // they were emitted. Run relies on the earliest entry being at the front.
  const auto it = std::upper_bound(
      m_pending.begin(), m_pending.end(), nDue,
      [](std::int64_t nAt, const PendingAnswer& pending) { return nAt < pending.nDueMS; });
  m_pending.insert(it, PendingAnswer{nDue, std::move(bytes), bRepeat});
}

// Bytes are dropped when nobody can receive them: TCP without a client, or UDP before the first
// accepted datagram has named a peer.
void UnitServer::Write(const std::vector<std::uint8_t>& bytes) {
  switch (m_link) {
    case LinkKind::Pty:
      Os::WriteAll(m_linkFd, bytes, false);
      break;
    case LinkKind::Tcp:
      if (m_clientFd != Os::kNone) Os::WriteAll(m_clientFd, bytes, true);
      break;
    case LinkKind::Udp:
      if (!m_udpPeer.empty()) Os::SendTo(m_linkFd, bytes, m_udpPeer);
      break;
    case LinkKind::None:
      break;
  }
}

void UnitServer::CloseLink(std::int64_t nNowMS) {
  // Answers still waiting for their delay are lost with the link.
  m_pending.clear();
  switch (m_link) {
    case LinkKind::Pty:
      if (ReopenPty() && m_onPtyReopened) m_onPtyReopened(m_slavePath);
      break;
    case LinkKind::Tcp:
      Os::Close(m_clientFd);
      break;
    case LinkKind::Udp:
      m_silentUntilMS = nNowMS + kUdpSilenceAfterCloseMS;
      break;
    case LinkKind::None:
      break;
  }
}

void UnitServer::ReadLink(std::int64_t nNowMS) {
  // A datagram must fit in one read, since UDP discards what the buffer cannot hold; a stream can
  // go on in the next read.
  std::vector<std::uint8_t> buffer(m_link == LinkKind::Udp ? kMaxDatagramBytes : kReadChunkBytes);
  std::size_t nRead = 0;
  if (m_link == LinkKind::Udp) {
    std::vector<std::uint8_t> peer;
    // The datagram is read even during the silence, so that it leaves the socket and is not
    // answered later.
    if (!Os::ReceiveFrom(m_linkFd, buffer, nRead, peer)) return;
    if (nNowMS < m_silentUntilMS) return;  // the link is "down": datagrams are lost
    // The first datagram after the silence counts as a newly opened link.
    if (m_silentUntilMS != 0) {
      m_silentUntilMS = 0;
      m_unit.OnLinkOpened();
    }
    m_udpPeer = std::move(peer);
  } else if (m_link == LinkKind::Tcp && m_clientFd == Os::kNone) {
    m_clientFd = Os::Accept(m_linkFd);
    if (m_clientFd != Os::kNone) m_unit.OnLinkOpened();
    // Nothing is read yet; the next pass of Run waits on the client instead of the listening
    // socket, so one client is served at a time.
    return;
  } else {
    const bool bTcp = m_link == LinkKind::Tcp;
    const Os::ReadStatus status = Os::Read(bTcp ? m_clientFd : m_linkFd, bTcp, buffer, nRead);
    if (status == Os::ReadStatus::Nothing) return;
    if (status == Os::ReadStatus::End) {
      if (bTcp) Os::Close(m_clientFd);  // the client went away
      return;
    }
  }
  m_lastReceiveMS = nNowMS;
  m_quietTold = false;
  if (m_onReceived) {
    m_onReceived(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(nRead)));
  }
  std::vector<std::uint8_t> answer =
      m_unit.Feed(std::span<const std::uint8_t>(buffer.data(), nRead));
  const std::int32_t nDelayMS = m_unit.AnswerDelayMS();
  Emit(std::move(answer), nDelayMS, nNowMS);
  // The copy's delay counts from now: an answer delay of 200 and a repeat after 50 put it at 250
  // ms.
  if (!m_unit.RepeatedAnswer().empty()) {
    Emit(m_unit.RepeatedAnswer(), nDelayMS + m_unit.RepeatAfterMS(), nNowMS, true);
  }
  if (m_unit.TakeLinkCloseRequest()) CloseLink(nNowMS);
}

void UnitServer::Run(std::int64_t nRunForMS) {
  const std::int64_t nStartMS = NowMS();
  const std::int64_t nEndMS = nRunForMS > 0 ? nStartMS + nRunForMS : 0;
  // The quiet clock starts here, but m_quietTold begins as true, so the unit hears of no pause
  // before something has arrived.
  m_lastReceiveMS = nStartMS;
  while (true) {
    const std::int64_t nNowMS = NowMS();
    if (nEndMS != 0 && nNowMS >= nEndMS) break;
    while (!m_pending.empty() && m_pending.front().nDueMS <= nNowMS) {
      Write(m_pending.front().bytes);
      m_pending.pop_front();
    }
    const std::int32_t nQuietMS = m_unit.QuietPauseMS();
    if (nQuietMS > 0 && !m_quietTold && nNowMS - m_lastReceiveMS >= nQuietMS) {
      // Set before the call, so one pause is told once; the next bytes received clear it.
      m_quietTold = true;
      std::vector<std::uint8_t> answer = m_unit.OnQuiet();
      Emit(std::move(answer), m_unit.AnswerDelayMS(), nNowMS);
    }

    std::int64_t nWaitMS = kPollSliceMS;
    if (!m_pending.empty()) nWaitMS = std::min(nWaitMS, m_pending.front().nDueMS - nNowMS);
    if (nQuietMS > 0 && !m_quietTold) {
      nWaitMS = std::min(nWaitMS, m_lastReceiveMS + nQuietMS - nNowMS);
    }
    if (nEndMS != 0) nWaitMS = std::min(nWaitMS, nEndMS - nNowMS);
    // A deadline that passed during this loop pass gives a negative difference, which becomes a
    // wait of 0.
    nWaitMS = std::max<std::int64_t>(nWaitMS, 0);

    Os::Handle handles[3];
    int nHandles = 0;
    handles[nHandles++] = m_stop.readEnd;
    if (m_extraStopFd != Os::kNone) handles[nHandles++] = m_extraStopFd;
    // Stop handles come first, so an index below this one means stop, even when the link is
    // readable too.
    const int nLinkIndex = nHandles;
    const Os::Handle nLink =
        m_link == LinkKind::Tcp && m_clientFd != Os::kNone ? m_clientFd : m_linkFd;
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
