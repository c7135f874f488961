#include "comms/ReceptionLoop.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Kestrix::Communication {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ReceptionLoop::ReceptionLoop(void* pSender) : m_pSender(pSender) {}

ReceptionLoop::~ReceptionLoop() { Stop(); }

void ReceptionLoop::Start(int fd, std::size_t nBufferBytes, ReadFunction fnRead) {
  if (OnReceptionThread()) {
    throw DeviceError("a device cannot be reopened from its own reception callback", EDEADLK);
  }
  Stop();
  if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int nError = errno;
    m_wakePipe[0] = m_wakePipe[1] = -1;
    throw DeviceError("cannot create the wake pipe of the reception thread", nError);
  }
  m_bStop = false;
  m_bEnded = false;
  const int nWakeFd = m_wakePipe[0];
  try {
    m_thread = std::thread([this, fd, nWakeFd, nBufferBytes, fnRead = std::move(fnRead)] {
      m_rxThreadId = std::this_thread::get_id();
      Run(fd, nWakeFd, nBufferBytes, fnRead);
      m_rxThreadId = std::thread::id{};
    });
  } catch (const std::system_error& e) {
    CloseFd(m_wakePipe[0]);
    CloseFd(m_wakePipe[1]);
    throw DeviceError("cannot start the reception thread", e.code().value());
  }
}

void ReceptionLoop::Stop() {
  m_bStop = true;
  // From a callback the thread cannot join itself: it ends after the callback
  // returns and is joined by the next Start, Stop or the destructor.
  if (OnReceptionThread()) return;
  if (m_wakePipe[1] >= 0) {
    const char cWake = 1;
    [[maybe_unused]] const ssize_t nWritten = ::write(m_wakePipe[1], &cWake, 1);
  }
  JoinThread();
}

void ReceptionLoop::JoinThread() {
  if (m_thread.joinable()) m_thread.join();
  CloseFd(m_wakePipe[0]);
  CloseFd(m_wakePipe[1]);
}

void ReceptionLoop::Flush(int fd, const DrainFunction& fnDrain) {
  std::lock_guard<std::mutex> ioLock(m_ioMutex);
  ++m_nFlushGeneration;
  if (fd >= 0) fnDrain(fd);
}

bool ReceptionLoop::OnReceptionThread() const {
  return m_rxThreadId.load() == std::this_thread::get_id();
}

void ReceptionLoop::Run(int fd, int nWakeFd, std::size_t nBufferBytes, const ReadFunction& fnRead) {
  std::vector<std::uint8_t> buffer(nBufferBytes);
  std::size_t nRead = 0;
  pollfd fds[2] = {{fd, POLLIN, 0}, {nWakeFd, POLLIN, 0}};
  while (!m_bStop) {
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      m_bEnded = true;
      return;
    }
    if (fds[1].revents != 0 || m_bStop) return;
    const short nEvents = fds[0].revents;
    if (nEvents == 0) continue;
    if ((nEvents & POLLNVAL) != 0) {
      m_bEnded = true;
      return;
    }
    ReadOutcome outcome;
    std::uint64_t nGeneration;
    {
      std::lock_guard<std::mutex> ioLock(m_ioMutex);
      nGeneration = m_nFlushGeneration.load();
      nRead = 0;
      outcome = fnRead(fd, buffer, nRead);
    }
    // A hang-up with nothing left to read is final; without this rule a
    // descriptor that keeps reporting it would spin the thread.
    if (outcome == ReadOutcome::End ||
        (outcome == ReadOutcome::Nothing && (nEvents & POLLHUP) != 0)) {
      m_bEnded = true;
      return;
    }
    if (outcome == ReadOutcome::Chunk && nRead > 0) {
      Deliver(std::span<const std::uint8_t>(buffer).first(std::min(nRead, buffer.size())),
              nGeneration);
    }
  }
}

void ReceptionLoop::Deliver(std::span<const std::uint8_t> chunk, std::uint64_t nGeneration) {
  std::lock_guard<std::mutex> deliveryLock(m_deliveryMutex);
  // Read before a Flush that has run since: the caller asked for it to be dropped.
  if (nGeneration != m_nFlushGeneration.load() || m_bStop) return;
  const ReceivedDataEventArgs args{DataPacket(chunk)};
  // A snapshot, so callbacks may change the list; each entry is checked again
  // before its call, so one unsubscribed by an earlier callback is skipped.
  const std::vector<std::shared_ptr<Subscriber>> snapshot = m_subscribers;
  for (const auto& pSubscriber : snapshot) {
    if (m_bStop) return;  // closed by a handler: the rest of the chunk is not delivered
    if (!pSubscriber->bActive) continue;
    try {
      pSubscriber->callback(m_pSender, args);
    } catch (...) {
      // A throwing handler must not end the process from this thread; the
      // other handlers still get the chunk.
    }
  }
}

bool ReceptionLoop::Subscribe(const ReceiveData& callback) {
  auto pSubscriber = std::make_shared<Subscriber>(Subscriber{callback, true});
  if (OnReceptionThread()) {
    m_subscribers.push_back(std::move(pSubscriber));  // Deliver holds the lock
    return true;
  }
  std::lock_guard<std::mutex> deliveryLock(m_deliveryMutex);
  m_subscribers.push_back(std::move(pSubscriber));
  return true;
}

bool ReceptionLoop::UnSubscribe(const ReceiveData& callback) {
  auto removeLatest = [this, &callback] {
    const auto it = std::find_if(m_subscribers.rbegin(), m_subscribers.rend(),
                                 [&callback](const auto& p) { return p->callback == callback; });
    if (it == m_subscribers.rend()) return false;
    (*it)->bActive = false;
    m_subscribers.erase(std::next(it).base());
    return true;
  };
  if (OnReceptionThread()) return removeLatest();  // Deliver holds the lock
  std::lock_guard<std::mutex> deliveryLock(m_deliveryMutex);
  return removeLatest();
}

bool ReceptionLoop::StopAndClose(int& fd) {
  Stop();
  if (fd < 0) return false;
  const bool bClosed = ::close(fd) == 0;
  fd = -1;
  return bClosed;
}

}  // namespace Kestrix::Communication
