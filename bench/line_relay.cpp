// A serial line at its real speed, for benchmarks: sits between a new pty that
// the host opens and the pty of an emulated unit (bootload-unit --pty), and
// delivers each byte, both ways, 10 bits' time after the line became free for
// it, at the speed that the host has set on its end (read from the termios of
// the host's pty when the byte arrives, so a speed change in mid-run, the
// download speed and back, takes effect from the next byte).
//
// BREAK: a Linux pty has no BREAK. TIOCSBRK and tcsendbreak on either end
// succeed and nothing reaches the other end, so bootload-unit's pty end has never
// seen one (its packet unit answers without it) and the relay cannot see the
// host's either. So the host tells the relay on standard input, a line
// "break MS" when its BREAK starts; the relay then holds the unit's line in
// BREAK for MS once the bytes ahead of it have gone (no byte passes meanwhile)
// and raises it on the unit's pty as a direct host does, which the unit end sees
// as it does today.
//
// Prints "pty: PATH" (the host's end) on standard output; on SIGTERM or SIGINT
// prints what the line carried on standard error and exits. Linux only.
// Usage: line_relay UNIT_PTY
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr std::int64_t kNsPerS = 1000000000;
constexpr std::int64_t kSliceNS = 1000000;

volatile std::sig_atomic_t g_bStop = 0;
void OnStop(int) { g_bStop = 1; }

std::int64_t NowNS() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec;
}

std::int64_t BitsPerSecond(speed_t speed) {
  static const std::map<speed_t, std::int64_t> kSpeeds = {
      {B50, 50},           {B75, 75},           {B110, 110},        {B134, 134},
      {B150, 150},         {B200, 200},         {B300, 300},        {B600, 600},
      {B1200, 1200},       {B1800, 1800},       {B2400, 2400},      {B4800, 4800},
      {B9600, 9600},       {B19200, 19200},     {B38400, 38400},    {B57600, 57600},
      {B115200, 115200},   {B230400, 230400},   {B460800, 460800},  {B921600, 921600},
      {B1000000, 1000000}, {B2000000, 2000000}, {B4000000, 4000000}};
  const auto it = kSpeeds.find(speed);
  return it == kSpeeds.end() ? 0 : it->second;
}

// One direction of the line: bytes with the time each has fully arrived.
struct Direction {
  const char* szName;
  int nFromFd;
  int nToFd;
  std::deque<std::pair<std::int64_t, std::uint8_t>> pending;
  std::int64_t nFreeAtNS = 0;  // when the last byte put on the line has arrived
  std::int64_t nBytes = 0;
  std::int64_t nWireNS = 0;
  std::map<std::int64_t, std::int64_t> bytesAtSpeed;

  void Put(const std::uint8_t* p, std::size_t n, std::int64_t nBitsPerS, std::int64_t nNowNS) {
    const std::int64_t nByteNS = nBitsPerS > 0 ? kBitsPerByte * kNsPerS / nBitsPerS : 0;
    for (std::size_t i = 0; i < n; ++i) {
      nFreeAtNS = std::max(nFreeAtNS, nNowNS) + nByteNS;
      pending.emplace_back(nFreeAtNS, p[i]);
    }
    nBytes += static_cast<std::int64_t>(n);
    nWireNS += static_cast<std::int64_t>(n) * nByteNS;
    bytesAtSpeed[nBitsPerS] += static_cast<std::int64_t>(n);
  }

  // Writes every byte that has arrived by now; keeps the rest.
  void Deliver(std::int64_t nNowNS) {
    std::vector<std::uint8_t> due;
    for (const auto& [nAtNS, uc] : pending) {
      if (nAtNS > nNowNS) break;
      due.push_back(uc);
    }
    if (due.empty()) return;
    const ssize_t n = ::write(nToFd, due.data(), due.size());
    if (n > 0) pending.erase(pending.begin(), pending.begin() + n);
  }

  // When to deliver next: bytes in the middle of a run go in slices (a wake-up
  // a byte would cost more than the line), the last byte of a run, which the
  // unit or the host waits for, exactly on time.
  [[nodiscard]] std::int64_t NextDueNS(std::int64_t nNowNS) const {
    if (pending.empty()) return -1;
    return std::min(pending.back().first, std::max(pending.front().first, nNowNS + kSliceNS));
  }
};

bool MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

// The speed the host has set on its end: the master of a Linux pty reads the
// termios of its slave.
std::int64_t HostBitsPerSecond(int nMasterFd) {
  termios tio{};
  if (::tcgetattr(nMasterFd, &tio) != 0) return 0;
  return BitsPerSecond(::cfgetospeed(&tio));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s UNIT_PTY\n", argv[0]);
    return 2;
  }
  // The byte times are tens of microseconds: wake-ups as close to them as the
  // kernel allows.
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  const int nUnitFd = ::open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (nUnitFd < 0 || !MakeRaw(nUnitFd)) {
    std::perror(argv[1]);
    return 1;
  }
  int nMasterFd = -1;
  int nSlaveFd = -1;
  char szHostPath[256] = {};
  if (::openpty(&nMasterFd, &nSlaveFd, szHostPath, nullptr, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  // The relay keeps the host's end open, so that the host may close and
  // reopen it during the run.
  MakeRaw(nSlaveFd);
  ::fcntl(nMasterFd, F_SETFL, ::fcntl(nMasterFd, F_GETFL) | O_NONBLOCK);
  struct sigaction stop {};
  stop.sa_handler = OnStop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  std::printf("pty: %s\n", szHostPath);
  std::fflush(stdout);

  Direction toUnit{"host -> unit", nMasterFd, nUnitFd, {}, 0, 0, 0, {}};
  Direction toHost{"unit -> host", nUnitFd, nMasterFd, {}, 0, 0, 0, {}};
  bool bControl = true;
  std::string szControl;
  std::int64_t nBreaks = 0;
  std::int64_t nBreakNS = 0;
  std::int64_t nBreakStartNS = -1;
  std::int64_t nBreakEndNS = -1;
  std::uint8_t buffer[4096];

  while (g_bStop == 0) {
    std::int64_t nNowNS = NowNS();
    if (nBreakStartNS >= 0 && nNowNS >= nBreakStartNS) {
      ::ioctl(nUnitFd, TIOCSBRK);
      nBreakStartNS = -1;
    }
    if (nBreakStartNS < 0 && nBreakEndNS >= 0 && nNowNS >= nBreakEndNS) {
      ::ioctl(nUnitFd, TIOCCBRK);
      nBreakEndNS = -1;
    }
    toUnit.Deliver(nNowNS);
    toHost.Deliver(nNowNS);

    std::int64_t nWakeNS = -1;
    for (const std::int64_t nDueNS :
         {toUnit.NextDueNS(nNowNS), toHost.NextDueNS(nNowNS), nBreakStartNS, nBreakEndNS}) {
      if (nDueNS >= 0 && (nWakeNS < 0 || nDueNS < nWakeNS)) nWakeNS = nDueNS;
    }
    pollfd fds[3] = {{nMasterFd, POLLIN, 0}, {nUnitFd, POLLIN, 0}, {0, POLLIN, 0}};
    timespec wait{};
    const std::int64_t nWaitNS =
        nWakeNS < 0 ? 100000000 : std::max<std::int64_t>(nWakeNS - nNowNS, 0);
    wait.tv_sec = static_cast<time_t>(nWaitNS / kNsPerS);
    wait.tv_nsec = static_cast<long>(nWaitNS % kNsPerS);
    if (::ppoll(fds, bControl ? 3 : 2, &wait, nullptr) <= 0) continue;
    nNowNS = NowNS();

    for (Direction* pDirection : {&toUnit, &toHost}) {
      const pollfd& fd = pDirection == &toUnit ? fds[0] : fds[1];
      if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(pDirection->nFromFd, buffer, sizeof buffer);
      if (n > 0) {
        pDirection->Put(buffer, static_cast<std::size_t>(n), HostBitsPerSecond(nMasterFd), nNowNS);
      } else if (pDirection == &toHost && (n == 0 || (errno != EAGAIN && errno != EINTR))) {
        g_bStop = 1;  // the unit has gone
      }
    }
    if (bControl && (fds[2].revents & (POLLIN | POLLHUP)) != 0) {
      char sz[256];
      const ssize_t n = ::read(0, sz, sizeof sz);
      if (n <= 0) {
        bControl = false;  // no one to tell of BREAKs any more; the line goes on
        continue;
      }
      szControl.append(sz, static_cast<std::size_t>(n));
      for (std::size_t nEnd; (nEnd = szControl.find('\n')) != std::string::npos;) {
        const std::string szLine = szControl.substr(0, nEnd);
        szControl.erase(0, nEnd + 1);
        if (szLine.rfind("break ", 0) != 0) continue;
        const std::int64_t nMS = std::strtoll(szLine.c_str() + 6, nullptr, 10);
        if (nMS <= 0) continue;
        // The BREAK follows the bytes already on their way; nothing passes while it holds.
        const std::int64_t nStartNS = std::max(toUnit.nFreeAtNS, nNowNS);
        toUnit.nFreeAtNS = nStartNS + nMS * 1000000;
        nBreakStartNS = nStartNS;
        nBreakEndNS = toUnit.nFreeAtNS;
        ++nBreaks;
        nBreakNS += nMS * 1000000;
      }
    }
  }

  for (const Direction* pDirection : {&toUnit, &toHost}) {
    std::fprintf(stderr, "relay: %s: %lld bytes, %.3f ms on the wire;", pDirection->szName,
                 static_cast<long long>(pDirection->nBytes),
                 static_cast<double>(pDirection->nWireNS) / 1e6);
    for (const auto& [nBitsPerS, nBytes] : pDirection->bytesAtSpeed) {
      std::fprintf(stderr, " %lld at %lld bit/s", static_cast<long long>(nBytes),
                   static_cast<long long>(nBitsPerS));
    }
    std::fprintf(stderr, "\n");
  }
  std::fprintf(stderr, "relay: %lld BREAKs, %.0f ms\n", static_cast<long long>(nBreaks),
               static_cast<double>(nBreakNS) / 1e6);
  ::close(nUnitFd);
  ::close(nMasterFd);
  ::close(nSlaveFd);
  return 0;
}
