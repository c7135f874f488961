// The operating-system seam under the devices: serial lines, datagram and
// stream sockets, and the reception thread that reads them.
//
// Everything here is declared once and filled in by one backend per OS
// (src/platform/posix/, src/platform/win32/); nothing above this layer
// includes an OS header.
// Failures come back as an Error (the OS error number and what failed, without
// the device's name), which the device classes turn into DeviceError.
//
// Threads: a Link may be written, flushed and closed from one caller thread
// while its ReceptionThread reads it; it must outlive the thread's run, so a
// device stops reception before it closes the link.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace Bootloader::Platform {

// The failures that the OS error number alone does not tell apart.
enum class ErrorKind : std::uint8_t {
  Os,           // nOsError says it
  InUse,        // a serial line held by another program (nOsError EBUSY)
  UnknownHost,  // a host name that resolves to no address (szReason says why)
};

// What went wrong, in the terms of the link ("cannot open /dev/ttyUSB0"),
// without the device's class: the device adds the reason in plain words.
struct Error {
  Error() = default;
  Error(int nError, std::string szWhatFailed) : nOsError(nError), szWhat(std::move(szWhatFailed)) {}

  int nOsError = 0;  // an errno value, on every OS; 0 when szReason tells
  std::string szWhat;
  // Plain words for a failure that has no errno value (a name resolution).
  std::string szReason;
  ErrorKind eKind = ErrorKind::Os;

  [[nodiscard]] bool Failed() const { return !szWhat.empty(); }
};

template <class T>
struct Result {
  T value{};
  Error error;

  [[nodiscard]] bool Ok() const { return !error.Failed(); }
};

// One open OS handle of a serial line or a socket; closed by Close or the
// destructor. Its content belongs to the backend.
class Link {
 public:
  struct Os;

  Link() noexcept;
  explicit Link(std::unique_ptr<Os> pOs) noexcept;
  Link(Link&& other) noexcept;
  Link& operator=(Link&& other) noexcept;
  ~Link();

  [[nodiscard]] bool IsOpen() const { return m_os != nullptr; }
  [[nodiscard]] Os* Handle() const { return m_os.get(); }
  // False when nothing was open or the OS reported a failure.
  bool Close();

 private:
  std::unique_ptr<Os> m_os;
};

// Serial line in raw 8N1 without flow control. Speeds are bits per second; a
// speed the OS has no setting for fails with EINVAL.
[[nodiscard]] Result<Link> OpenSerialLine(const std::string& szPath, std::int32_t nBaudRate);
// Applies at once, also to bytes that the OS still holds for sending.
[[nodiscard]] Error SetLineSpeed(Link& link, std::int32_t nBaudRate);
// Holds BREAK for nLengthMS (negative: 0) and returns after it.
bool HoldBreak(Link& link, std::int32_t nLengthMS);
// Sets or clears a lasting BREAK.
bool SetBreak(Link& link, bool bOn);

// A UDP socket bound to nLocalPort (0: any free port) and connected to
// szHost:nRemotePort, so that sends go to that peer and only its datagrams are
// received.
[[nodiscard]] Result<Link> OpenDatagram(const std::string& szHost, std::uint16_t nRemotePort,
                                        std::uint16_t nLocalPort);
// The bound port of a datagram link; 0 for other links.
[[nodiscard]] std::uint16_t LocalPort(const Link& link);

// A TCP connection to szHost:nPort that gives up after nConnectTimeOutMS,
// with small writes sent at once.
[[nodiscard]] Result<Link> OpenStream(const std::string& szHost, std::uint16_t nPort,
                                      int nConnectTimeOutMS);

// Writes every byte, resuming after partial writes and interruptions, without a
// signal for a closed peer. A datagram link sends `data` as one datagram. False
// on an error or when the OS takes nothing for kTransmitStallTimeOutMS.
bool WriteAll(Link& link, std::span<const std::uint8_t> data);
// Drops input pending in the OS (for sockets at most kFlushMaxReads reads).
void DropInput(Link& link);

// The process's core dump settings as DisableCoreDumps found them, for
// RestoreCoreDumps. bChanged false: nothing was changed (an OS without the
// settings, or one that refused).
struct CoreDumpSettings {
  bool bChanged = false;
  std::uint64_t nSoftLimitBytes = 0;  // the soft RLIMIT_CORE
  bool bDumpable = true;              // the process's dumpable flag
};
// Turns core dumps off for the whole process: a soft core size limit of 0
// (the hard limit stays, so that it can be put back) and, on Linux, the
// process not dumpable (which a core handler behind a pipe honours too). The
// Windows backend changes nothing: whether a crash leaves a dump there is the
// system's error reporting setting, which a process cannot refuse for itself.
[[nodiscard]] CoreDumpSettings DisableCoreDumps();
// Puts back what DisableCoreDumps found.
void RestoreCoreDumps(const CoreDumpSettings& settings);

// Reception of one link: each chunk it reads goes to a sink, a serial line or
// stream in chunks of what was pending, one chunk per datagram (empty
// datagrams are skipped). It ends by itself when the link goes away (a
// vanished tty, a peer that closed or reset) and then counts as ended; a
// datagram peer that is not listening does not end it.
//
// A serial line gets a thread of its own. Sockets are served by the process's
// reactor: a waiting thread for every 64 sockets (63 on Windows) that any
// ReceptionThread of the process reads, so that a thousand units cost no
// thousand threads. It lives while one such reception runs. The sinks of the
// sockets of one thread therefore run one after the other: a sink must not
// wait for another link's reception.
//
// The sink runs on the reading thread. A chunk read before a Flush that has
// run since is not handed over; after Stop has been asked, nothing more is.
class ReceptionThread {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t> chunk)>;
  // What interrupts a line thread's wait for input; the backend's.
  struct Waker;
  struct WakerCloser {
    void operator()(Waker* pWaker) const noexcept;
  };
  // One reception's state, shared with whatever reads it (Watch.h).
  struct Watch;
  // The process's reactor (Reactor.h).
  class Reactor;

  ReceptionThread();
  ReceptionThread(const ReceptionThread&) = delete;
  ReceptionThread& operator=(const ReceptionThread&) = delete;
  ~ReceptionThread();

  // Ends a reception that ran before, then reads `link` until Stop. The link
  // must stay open until Stop returns. Refused (EDEADLK) from the sink.
  [[nodiscard]] Error Start(Link& link, Sink sink);
  // Stops reception; once it returns the sink is not running and is not
  // called again. Called from the sink it only asks reception to end after
  // the sink returns; the next Start, Stop or the destructor completes it.
  void Stop();
  // Drops the link's pending input and every chunk read but not yet handed over.
  void Flush(Link& link);

  // True once reception ended because the link went away.
  [[nodiscard]] bool HasEnded() const;
  [[nodiscard]] bool StopRequested() const;
  // True when called from the sink (while it runs for this reception).
  [[nodiscard]] bool OnThread() const;

 private:
  void Join();

  std::shared_ptr<Watch> m_watch;
  // A serial line's own thread and what wakes it.
  std::unique_ptr<Waker, WakerCloser> m_waker;
  std::thread m_thread;
  // A socket's reactor, held while its reception runs.
  std::shared_ptr<Reactor> m_reactor;
};

// Room for nBytes that the caller fills entirely before it reads any: not
// cleared, and where the OS offers them (Linux) in huge pages, so that a 2 MiB
// image costs one page fault rather than 512. Throws std::bad_alloc. Freed by
// FreeLarge.
[[nodiscard]] std::uint8_t* AllocateLarge(std::size_t nBytes);
void FreeLarge(std::uint8_t* pBytes) noexcept;

// A timer that one thread sleeps on and another sets going, so that a thread
// waiting for a hand-over and the pause after it is woken once, at the
// pause's end, by the system's timer rather than by the thread that handed
// over (a timerfd on Linux, a waitable timer on Windows).
class WakeTimer {
 public:
  // The backend's handle.
  struct Os;
  struct OsCloser {
    void operator()(Os* pOs) const noexcept;
  };
  using SteadyTime = std::chrono::steady_clock::time_point;

  WakeTimer();
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;
  ~WakeTimer();

  [[nodiscard]] Error Open();
  [[nodiscard]] bool IsOpen() const { return m_os != nullptr; }
  // From any thread: the timer fires at `due` (at once when it has passed).
  void FireAt(SteadyTime due);
  // Waits until the timer fired (true, and clears it) or `deadline` passed
  // (false; SteadyTime::max(): no deadline).
  bool WaitUntil(SteadyTime deadline);
  // Stops it and clears a firing not yet waited for.
  void Clear();

 private:
  std::unique_ptr<Os, OsCloser> m_os;
};

}  // namespace Bootloader::Platform
