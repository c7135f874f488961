#include "platform/Backend.h"
#include "platform/Reactor.h"
#include "platform/Watch.h"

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
  auto pWatch = std::make_shared<Watch>(link, std::move(sink));

  if (Backend::ServedByReactor(link)) {
    Result<std::shared_ptr<Reactor>> reactor = Reactor::Shared();
    if (!reactor.Ok()) return reactor.error;
    m_watch = pWatch;
    m_reactor = std::move(reactor.value);
    const Error added = m_reactor->Add(pWatch);
    if (added.Failed()) {
      m_watch.reset();
      m_reactor.reset();
    }
    return added;
  }

  Result<Backend::WakerPointer> waker = Backend::OpenWaker();
  if (!waker.Ok()) return waker.error;
  m_waker = std::move(waker.value);
  m_watch = pWatch;
  try {
    m_thread = std::thread([pWatch, &waker = *m_waker] {
      std::vector<std::uint8_t> buffer(Backend::ReadBufferBytes(pWatch->link));
      for (;;) {
        const Backend::Readiness readiness = Backend::WaitForInput(pWatch->link, waker);
        if (Dispatch(
                *pWatch, [readiness] { return readiness; }, buffer) != Dispatched::Again)
          return;
      }
    });
  } catch (const std::system_error& e) {
    m_waker.reset();
    m_watch.reset();
    return Error{e.code().value(), "cannot start the reception thread"};
  }
  return {};
}

void ReceptionThread::Stop() {
  if (!m_watch) return;
  Watch& watch = *m_watch;
  if (OnThread()) {
    // The sink's own call: its dispatch ends when the sink returns.
    watch.stop = true;
    if (m_reactor) m_reactor->Remove(m_watch);
    return;
  }
  if (m_reactor) {
    {
      // Waits for a dispatch under way; none starts after this.
      std::lock_guard<std::mutex> dispatchLock(watch.dispatchMutex);
      watch.stop = true;
    }
    m_reactor->Remove(m_watch);
    m_reactor.reset();
    // The state stays readable (HasEnded) until the next Start.
    return;
  }
  watch.stop = true;
  if (m_waker) Backend::Wake(*m_waker);
  Join();
}

void ReceptionThread::Join() {
  if (m_thread.joinable()) m_thread.join();
  m_waker.reset();
}

void ReceptionThread::Flush(Link& link) {
  if (!m_watch) {
    if (link.IsOpen()) DropInput(link);
    return;
  }
  std::lock_guard<std::mutex> readLock(m_watch->readMutex);
  ++m_watch->flushGeneration;
  if (link.IsOpen()) DropInput(link);
}

bool ReceptionThread::HasEnded() const { return m_watch && m_watch->ended.load(); }

bool ReceptionThread::StopRequested() const { return !m_watch || m_watch->stop.load(); }

bool ReceptionThread::OnThread() const {
  return m_watch && m_watch->sinkThread.load() == std::this_thread::get_id();
}

}  // namespace Bootloader::Platform
