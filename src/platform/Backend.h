// What a backend provides for reception besides the operations of Platform.h:
// the wait of a serial line's own thread, the reads, and the reactor's wait
// over many sockets. Only the platform layer includes this.
#pragma once

#include "platform/Platform.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace Bootloader::Platform::Backend {

using WakerPointer = std::unique_ptr<ReceptionThread::Waker, ReceptionThread::WakerCloser>;

[[nodiscard]] Result<WakerPointer> OpenWaker();
// Makes a WaitForInput on this waker return Woken, now or at its next call.
void Wake(ReceptionThread::Waker& waker);

enum class Readiness {
  Input,          // something to read
  InputAtHangUp,  // something to read, or the peer hung up: read to tell
  Woken,          // the waker was signalled
  Nothing,        // interrupted or spurious: wait again
  Gone            // the handle is no longer usable
};
// Blocks until the link has input, the waker is signalled or the link fails.
[[nodiscard]] Readiness WaitForInput(const Link& link, ReceptionThread::Waker& waker);

enum class ReadOutcome {
  Chunk,    // bytes were read
  Nothing,  // nothing to hand over now (interrupted, an empty datagram, a passing error)
  End       // the link is gone
};
// Reads what is pending without blocking; sets nRead on Chunk.
[[nodiscard]] ReadOutcome ReadInput(const Link& link, std::span<std::uint8_t> buffer,
                                    std::size_t& nRead);
// The largest chunk one read of this link can bring.
[[nodiscard]] std::size_t ReadBufferBytes(const Link& link);

// True for the links that the reactor serves (sockets); the others get a thread.
[[nodiscard]] bool ServedByReactor(const Link& link);

// The reactor's wait over many links: its own thread (or threads) wait for
// input on every link added and run Dispatch (Watch.h) for each that is
// ready, one at a time per link, with a read buffer of kDatagramBytes.
struct Poller;
struct PollerCloser {
  // Stops and joins the poller's threads; every watch must be removed first.
  void operator()(Poller* pPoller) const noexcept;
};
using PollerPointer = std::unique_ptr<Poller, PollerCloser>;
// What the poller keeps of one watch while it is added.
struct PollEntry;
struct PollEntryCloser {
  void operator()(PollEntry* pEntry) const noexcept;
};

[[nodiscard]] Result<PollerPointer> OpenPoller();
// Adds the watch's link (open, served by the reactor); its dispatches start at
// once, on the poller's thread. Sets watch.pollEntry.
[[nodiscard]] Error AddWatch(Poller& poller, const std::shared_ptr<ReceptionThread::Watch>& pWatch);
// Takes the watch out: no dispatch of it starts once the caller has also set
// its stop flag under its dispatch lock. From any thread, the poller's own
// (a sink) included; it does not wait for the poller's threads. The link is
// still open; the watch's memory outlives any dispatch that is under way.
void RemoveWatch(Poller& poller, const std::shared_ptr<ReceptionThread::Watch>& pWatch);

}  // namespace Bootloader::Platform::Backend
