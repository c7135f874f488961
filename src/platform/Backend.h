// What a backend provides for the reception thread besides the operations of
// Platform.h. Only the platform layer includes this.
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

}  // namespace Bootloader::Platform::Backend
