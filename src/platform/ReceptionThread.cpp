#include "platform/Backend.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace Bootloader::Platform {

ReceptionThread::ReceptionThread() = default;

ReceptionThread::~ReceptionThread() { Stop(); }

Error ReceptionThread::Start(Link& link, Sink sink) {
  if (OnThread()) return Error{EDEADLK, "reception cannot be restarted from its own thread"};
  Stop();
  if (!link.IsOpen()) return Error{EBADF, "cannot start reception on a closed link"};
  Result<Backend::WakerPointer> waker = Backend::OpenWaker();
  if (!waker.Ok()) return waker.error;
  m_pWaker = std::move(waker.value);
  m_bStop = false;
  m_bEnded = false;
  try {
    m_thread = std::thread([this, &link, sink = std::move(sink)] {
      m_threadId = std::this_thread::get_id();
      Run(link, sink);
      m_threadId = std::thread::id{};
    });
  } catch (const std::system_error& e) {
    m_pWaker.reset();
    return Error{e.code().value(), "cannot start the reception thread"};
  }
  return {};
}

void ReceptionThread::Stop() {
  m_bStop = true;
  // The thread cannot join itself: it ends once the sink returns.
  if (OnThread()) return;
  if (m_pWaker) Backend::Wake(*m_pWaker);
  Join();
}

void ReceptionThread::Join() {
  if (m_thread.joinable()) m_thread.join();
  m_pWaker.reset();
}

void ReceptionThread::Flush(Link& link) {
  std::lock_guard<std::mutex> readLock(m_readMutex);
  ++m_nFlushGeneration;
  if (link.IsOpen()) DropInput(link);
}

bool ReceptionThread::OnThread() const { return m_threadId.load() == std::this_thread::get_id(); }

void ReceptionThread::Run(const Link& link, const Sink& sink) {
  std::vector<std::uint8_t> buffer(Backend::ReadBufferBytes(link));
  // The link is not touched once Stop has been asked: from the sink, the
  // device may close it before this loop looks again.
  while (!m_bStop) {
    const Backend::Readiness readiness = Backend::WaitForInput(link, *m_pWaker);
    if (readiness == Backend::Readiness::Gone) {
      m_bEnded = true;
      return;
    }
    if (readiness == Backend::Readiness::Woken || m_bStop) return;
    if (readiness == Backend::Readiness::Nothing) continue;

    Backend::ReadOutcome outcome;
    std::size_t nRead = 0;
    std::uint64_t nGeneration;
    {
      std::lock_guard<std::mutex> readLock(m_readMutex);
      nGeneration = m_nFlushGeneration.load();
      outcome = Backend::ReadInput(link, buffer, nRead);
    }
    // A hang-up with nothing left to read is final; without this rule a handle
    // that keeps reporting it would spin the thread.
    if (outcome == Backend::ReadOutcome::End || (outcome == Backend::ReadOutcome::Nothing &&
                                                 readiness == Backend::Readiness::InputAtHangUp)) {
      m_bEnded = true;
      return;
    }
    if (outcome != Backend::ReadOutcome::Chunk || nRead == 0) continue;
    // Read before a Flush that has run since: the caller asked for it to be dropped.
    if (nGeneration != m_nFlushGeneration.load() || m_bStop) continue;
    sink(std::span<const std::uint8_t>(buffer).first(std::min(nRead, buffer.size())));
  }
}

}  // namespace Bootloader::Platform
