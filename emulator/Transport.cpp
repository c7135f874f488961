/*
 * Runs one emulated unit on one link from a single poll loop. The Open functions prepare the
 * descriptors, then Run alternates between sending answers that are due, reporting silence to the
 * unit and waiting for input. ReadLink passes arriving bytes to the unit and hands its answers to
 * Emit, which writes them at once or files them in m_pending by due time. A link must be open
 * before Run can receive anything. Stop only writes to a pipe that the loop polls, so the loop's
 * own state needs no lock.
 */
#include "Transport.h"

#include "EmulatorConstants.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace Bootloader::Emulator {

namespace {

// The steady clock never jumps when the system time is set, so due times and silences measured
// with it stay correct. Its values only have meaning as differences.
std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Resetting to -1 makes a second close harmless, which matters because the descriptor number may
// already belong to something else by then.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads errno, so it has to be called straight after the failing call, before another call can
// overwrite it.
std::string Reason(const char* szWhat) { return std::string(szWhat) + ": " + std::strerror(errno); }

// Writes all bytes to a non-blocking descriptor, waiting a little when it is full.
void WriteAll(int fd, const std::uint8_t* p, std::size_t n, bool bSocket) {
  while (n > 0) {
    // A send to a closed TCP peer would raise SIGPIPE and end the process; MSG_NOSIGNAL turns that
    // into an EPIPE error. The flag exists only for sockets, hence the plain write for a pty.
    const ssize_t nWritten = bSocket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (nWritten > 0) {
      p += nWritten;
      n -= static_cast<std::size_t>(nWritten);
      continue;
    }
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      // Each stall may last up to 1000 ms, and any progress starts a fresh allowance. During that
      // time the serving loop does nothing else.
      if (::poll(&pfd, 1, 1000) > 0) continue;
    }
    return;  // the peer is gone or stuck: the answer is lost, as on a dead line
  }
}

bool BindLoopback(int fd, std::uint16_t nPort, std::uint16_t& nBound, std::string& szError) {
  int nOn = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(nPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    szError = Reason("bind");
    return false;
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back from the
  // socket.
  socklen_t nLength = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLength);
  nBound = ntohs(addr.sin_port);
  return true;
}

}  // namespace

UnitServer::UnitServer(EmulatedUnit& unit) : m_unit(unit) {
  // Both ends are non-blocking, so Stop cannot hang on a full pipe. If pipe fails the ends stay
  // -1, which Stop checks for and poll ignores.
  if (::pipe(m_nStopPipe) == 0) {
    ::fcntl(m_nStopPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(m_nStopPipe[1], F_SETFL, O_NONBLOCK);
  }
}

UnitServer::~UnitServer() {
  CloseAll();
  CloseFd(m_nStopPipe[0]);
  CloseFd(m_nStopPipe[1]);
}

void UnitServer::CloseAll() {
  CloseFd(m_nClientFd);
  CloseFd(m_nLinkFd);
  CloseFd(m_nSlaveFd);
  m_eLink = ELink::eNone;
}

bool UnitServer::OpenPty(std::string& szError) {
  CloseAll();
  if (!ReopenPty()) {
    // ReopenPty returns directly after a failed openpty, so errno still holds that call's error
    // here.
    szError = Reason("openpty");
    return false;
  }
  return true;
}

bool UnitServer::ReopenPty() {
  // The new pair is opened before the old one closes, so its path always differs.
  int nMaster = -1;
  int nSlave = -1;
  char szName[256] = {};
  // On failure nothing has been touched yet, so a link that was open before stays in use.
  if (::openpty(&nMaster, &nSlave, szName, nullptr, nullptr) != 0) return false;
  CloseFd(m_nLinkFd);
  CloseFd(m_nSlaveFd);
  m_nLinkFd = nMaster;
  m_nSlaveFd = nSlave;
  // Raw on both sides: no echo of the unit's answers, no CR translation.
  termios tio{};
  if (::tcgetattr(m_nSlaveFd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(m_nSlaveFd, TCSANOW, &tio);
  }
  ::fcntl(m_nLinkFd, F_SETFL, ::fcntl(m_nLinkFd, F_GETFL) | O_NONBLOCK);
  m_szSlavePath = szName;
  m_eLink = ELink::ePty;
  m_unit.OnLinkOpened();
  return true;
}

// Leaves m_eLink at eNone; the caller sets the kind once its remaining steps have succeeded.
bool UnitServer::OpenLoopbackSocket(int nType, std::uint16_t nPort, std::string& szError) {
  CloseAll();
  m_nLinkFd = ::socket(AF_INET, nType | SOCK_NONBLOCK, 0);
  if (m_nLinkFd < 0) {
    szError = Reason("socket");
    return false;
  }
  if (!BindLoopback(m_nLinkFd, nPort, m_nPort, szError)) {
    CloseFd(m_nLinkFd);
    return false;
  }
  return true;
}

bool UnitServer::OpenUdp(std::uint16_t nPort, std::string& szError) {
  if (!OpenLoopbackSocket(SOCK_DGRAM, nPort, szError)) return false;
  m_eLink = ELink::eUdp;
  m_unit.OnLinkOpened();
  return true;
}

bool UnitServer::OpenTcp(std::uint16_t nPort, std::string& szError) {
  if (!OpenLoopbackSocket(SOCK_STREAM, nPort, szError)) return false;
  if (::listen(m_nLinkFd, 4) != 0) {
    szError = Reason("listen");
    CloseFd(m_nLinkFd);
    return false;
  }
  // The unit is not told of an open link yet: for TCP that happens in ReadLink when a client is
  // accepted, whereas a pty or UDP port counts as open immediately.
  m_eLink = ELink::eTcp;
  return true;
}

void UnitServer::Stop() {
  const std::uint8_t uc = 1;
  // The byte is not read back by Run, so a Stop that comes before Run still ends it at its first
  // poll. If the pipe is full the write fails, but the bytes already in it give the same signal.
  if (m_nStopPipe[1] >= 0) [[maybe_unused]]
    auto n = ::write(m_nStopPipe[1], &uc, 1);
}

void UnitServer::Emit(std::vector<std::uint8_t> bytes, std::int32_t nDelayMS, std::int64_t nNowMS,
                      bool bRepeat) {
  if (bytes.empty()) return;
  std::int64_t nDue = nNowMS + std::max(nDelayMS, 0);
  // Answers leave in order: one behind a delayed answer waits for it. A repeated
  // answer is a stray copy on the line and holds nothing back.
  if (!bRepeat) {
    // With now at 1000 and an ordinary answer due at 1500, a new answer without delay is moved to
    // 1500 too. A repeated one with a delay of 200 stays at 1200 and goes out first.
    for (const PendingAnswer& pending : m_pending) {
      if (!pending.bRepeat) nDue = std::max(nDue, pending.nDueMS);
    }
  }
  if (nDue <= nNowMS && m_pending.empty()) {
    Write(bytes);
    return;
  }
  // upper_bound inserts behind entries with the same due time, so answers that share one keep the
  // order in which they were emitted.
  const auto it = std::upper_bound(
      m_pending.begin(), m_pending.end(), nDue,
      [](std::int64_t nAt, const PendingAnswer& pending) { return nAt < pending.nDueMS; });
  m_pending.insert(it, PendingAnswer{nDue, std::move(bytes), bRepeat});
}

void UnitServer::Write(const std::vector<std::uint8_t>& bytes) {
  switch (m_eLink) {
    case ELink::ePty:
      WriteAll(m_nLinkFd, bytes.data(), bytes.size(), false);
      break;
    case ELink::eTcp:
      if (m_nClientFd >= 0) WriteAll(m_nClientFd, bytes.data(), bytes.size(), true);
      break;
    case ELink::eUdp:
      if (!m_udpPeer.empty()) {
        ::sendto(m_nLinkFd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(m_udpPeer.data()),
                 static_cast<socklen_t>(m_udpPeer.size()));
      }
      break;
    case ELink::eNone:
      break;
  }
}

void UnitServer::CloseLink(std::int64_t nNowMS) {
  // Answers still waiting belong to the link that is going down and must not appear on the next
  // one.
  m_pending.clear();
  switch (m_eLink) {
    case ELink::ePty:
      if (ReopenPty() && m_onPtyReopened) m_onPtyReopened(m_szSlavePath);
      break;
    case ELink::eTcp:
      CloseFd(m_nClientFd);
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
  ssize_t nRead = 0;
  if (m_eLink == ELink::eUdp) {
    sockaddr_storage peer{};
    socklen_t nPeerLength = sizeof peer;
    nRead = ::recvfrom(m_nLinkFd, buffer.data(), buffer.size(), 0,
                       reinterpret_cast<sockaddr*>(&peer), &nPeerLength);
    // The datagram is taken from the socket before the silence check; left there, it would keep
    // poll returning at once for the whole silence.
    if (nRead <= 0) return;
    if (nNowMS < m_nSilentUntilMS) return;  // the link is "down": datagrams are lost
    // The first datagram after the silence counts as the link coming back, so the unit hears of a
    // new link before it is fed.
    if (m_nSilentUntilMS != 0) {
      m_nSilentUntilMS = 0;
      m_unit.OnLinkOpened();
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(&peer);
    m_udpPeer.assign(p, p + nPeerLength);
  } else if (m_eLink == ELink::eTcp && m_nClientFd < 0) {
    const int fd = ::accept4(m_nLinkFd, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) return;
    int nOn = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    m_nClientFd = fd;
    m_unit.OnLinkOpened();
    return;
  } else {
    const int fd = m_eLink == ELink::eTcp ? m_nClientFd : m_nLinkFd;
    nRead = ::read(fd, buffer.data(), buffer.size());
    if (nRead < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (nRead <= 0) {
      if (m_eLink == ELink::eTcp) CloseFd(m_nClientFd);  // the client went away
      return;
    }
  }
  m_nLastReceiveMS = nNowMS;
  // New bytes arm the quiet report again; Run gives it once per silence.
  m_bQuietTold = false;
  if (m_onReceived) {
    m_onReceived(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(nRead)));
  }
  std::vector<std::uint8_t> answer =
      m_unit.Feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(nRead)));
  // Asked after Feed, since the delay belongs to the answer that Feed has just produced.
  const std::int32_t nDelayMS = m_unit.AnswerDelayMS();
  Emit(std::move(answer), nDelayMS, nNowMS);
  if (!m_unit.RepeatedAnswer().empty()) {
    Emit(m_unit.RepeatedAnswer(), nDelayMS + m_unit.RepeatAfterMS(), nNowMS, true);
  }
  // Comes after Emit, so an answer without delay is already written when the link closes, while
  // one still queued is dropped by CloseLink.
  if (m_unit.TakeLinkCloseRequest()) CloseLink(nNowMS);
}

void UnitServer::Run(std::int64_t nRunForMS) {
  const std::int64_t nStartMS = NowMS();
  // An end time of 0 stands for no limit and is tested as such below.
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
    // m_bQuietTold starts out true, so silence before the first received bytes is not reported.
    if (nQuietMS > 0 && !m_bQuietTold && nNowMS - m_nLastReceiveMS >= nQuietMS) {
      m_bQuietTold = true;
      std::vector<std::uint8_t> answer = m_unit.OnQuiet();
      Emit(std::move(answer), m_unit.AnswerDelayMS(), nNowMS);
    }

    std::int64_t nWaitMS = kPollSliceMS;
    // The wait shrinks to the nearest deadline: an answer due at 1040 with now at 1000 limits it
    // to 40 ms.
    if (!m_pending.empty()) nWaitMS = std::min(nWaitMS, m_pending.front().nDueMS - nNowMS);
    if (nQuietMS > 0 && !m_bQuietTold) {
      nWaitMS = std::min(nWaitMS, m_nLastReceiveMS + nQuietMS - nNowMS);
    }
    if (nEndMS != 0) nWaitMS = std::min(nWaitMS, nEndMS - nNowMS);
    // poll takes a negative time-out as waiting without end, so the value is held at zero or
    // above.
    nWaitMS = std::max<std::int64_t>(nWaitMS, 0);

    pollfd fds[3];
    nfds_t nFds = 0;
    fds[nFds++] = {m_nStopPipe[0], POLLIN, 0};
    if (m_nExtraStopFd >= 0) fds[nFds++] = {m_nExtraStopFd, POLLIN, 0};
    // The link sits at index 1, or at 2 when an extra stop descriptor is present. Without a link
    // descriptor this equals nFds, which the check at the end of the loop relies on.
    const nfds_t nLinkIndex = nFds;
    const int nLinkFd = m_eLink == ELink::eTcp && m_nClientFd >= 0 ? m_nClientFd : m_nLinkFd;
    if (nLinkFd >= 0) fds[nFds++] = {nLinkFd, POLLIN, 0};

    const int nReady = ::poll(fds, nFds, static_cast<int>(nWaitMS));
    if (nReady < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (nReady == 0) continue;
    // The stop descriptors are looked at before the link, so a stop wins even when data is waiting
    // too.
    if (fds[0].revents != 0) break;
    if (m_nExtraStopFd >= 0 && fds[1].revents != 0) break;
    // The clock is read again because poll may have waited, and an older time would make the
    // silence and the delays start too early.
    if (nLinkIndex < nFds && fds[nLinkIndex].revents != 0) ReadLink(NowMS());
  }
}

}  // namespace Bootloader::Emulator
