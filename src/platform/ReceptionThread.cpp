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
  m_waker = std::move(waker.value);
  m_stop = false;
  m_ended = false;
  try {
    m_thread = std::thread([this, &link, sink = std::move(sink)] {
      m_threadId = std::this_thread::get_id();
      Run(link, sink);
      m_threadId = std::thread::id{};
    });
  } catch (const std::system_error& e) {
    m_waker.reset();
    return Error{e.code().value(), "cannot start the reception thread"};
  }
  return {};
}

void ReceptionThread::Stop() {
  m_stop = true;
  // The thread cannot join itself: it ends once the sink returns.
  if (OnThread()) return;
  if (m_waker) Backend::Wake(*m_waker);
  Join();
}

void ReceptionThread::Join() {
  if (m_thread.joinable()) m_thread.join();
  m_waker.reset();
}

void ReceptionThread::Flush(Link& link) {
  std::lock_guard<std::mutex> readLock(m_readMutex);
  ++m_flushGeneration;
  if (link.IsOpen()) DropInput(link);
}

bool ReceptionThread::OnThread() const { return m_threadId.load() == std::this_thread::get_id(); }

void ReceptionThread::Run(const Link& link, const Sink& sink) {
  std::vector<std::uint8_t> buffer(Backend::ReadBufferBytes(link));
  // The link is not touched once Stop has been asked: from the sink, the
  // device may close it before this loop looks again.
  while (!m_stop) {
    const Backend::Readiness readiness = Backend::WaitForInput(link, *m_waker);
    if (readiness == Backend::Readiness::Gone) {
      m_ended = true;
      return;
    }
    if (readiness == Backend::Readiness::Woken || m_stop) return;
    if (readiness == Backend::Readiness::Nothing) continue;

    Backend::ReadOutcome outcome;
    std::size_t nRead = 0;
    std::uint64_t nGeneration;
    {
      std::lock_guard<std::mutex> readLock(m_readMutex);
      nGeneration = m_flushGeneration.load();
      outcome = Backend::ReadInput(link, buffer, nRead);
    }
    // A hang-up with nothing left to read is final; without this rule a handle
    // that keeps reporting it would spin the thread.
    if (outcome == Backend::ReadOutcome::End || (outcome == Backend::ReadOutcome::Nothing &&
                                                 readiness == Backend::Readiness::InputAtHangUp)) {
      m_ended = true;
      return;
    }
    if (outcome != Backend::ReadOutcome::Chunk || nRead == 0) continue;
    // Read before a Flush that has run since: the caller asked for it to be dropped.
    if (nGeneration != m_flushGeneration.load() || m_stop) continue;
    sink(std::span<const std::uint8_t>(buffer).first(std::min(nRead, buffer.size())));
  }
}

}  // namespace Bootloader::Platform
