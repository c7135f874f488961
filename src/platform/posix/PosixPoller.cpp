// The reactor's wait on Linux: one thread in epoll_wait over every socket of
// the process's receptions, and an eventfd that ends it. One datagram (or one
// read of a stream) per ready socket and turn, level-triggered, so that a
// busy unit cannot keep the others waiting.
#include "platform/Backend.h"
#include "platform/PlatformConstants.h"
#include "platform/Watch.h"
#include "platform/posix/PosixLink.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Bootloader::Platform::Backend {

using Watch = ReceptionThread::Watch;

struct PollEntry {
  int fd = -1;
  // The poller's hold on the watch while it is added (guarded by Poller::mutex).
  std::shared_ptr<Watch> pAdded;
};

struct Poller {
  int nEpollFd = -1;
  int nWakeFd = -1;
  std::atomic<bool> bStop{false};
  std::thread thread;
  // Guards every PollEntry::pAdded and `retired`.
  std::mutex mutex;
  // Removed watches: epoll may still have handed one out in the batch under
  // way, so each is let go only after that batch.
  std::vector<std::shared_ptr<Watch>> retired;
  std::atomic<bool> bRetired{false};
};

namespace {

constexpr int kEventsPerWait = 64;
// Removals that wake the thread to let go of their watches when no input
// comes to do it.
constexpr std::size_t kRetiredBeforeWake = 64;

void WakeThread(Poller& poller) {
  const std::uint64_t nOne = 1;
  [[maybe_unused]] const ssize_t nWritten = ::write(poller.nWakeFd, &nOne, sizeof nOne);
}

void Remove(Poller& poller, Watch& watch) {
  bool bWake = false;
  {
    std::lock_guard<std::mutex> lock(poller.mutex);
    PollEntry& entry = *watch.pollEntry;
    if (!entry.pAdded) return;
    // Before the device closes the descriptor, so that no later wait reports it.
    ::epoll_ctl(poller.nEpollFd, EPOLL_CTL_DEL, entry.fd, nullptr);
    poller.retired.push_back(std::move(entry.pAdded));
    entry.pAdded = nullptr;
    poller.bRetired = true;
    bWake = poller.retired.size() >= kRetiredBeforeWake &&
            poller.thread.get_id() != std::this_thread::get_id();
  }
  if (bWake) WakeThread(poller);
}

void LetGoOfRetired(Poller& poller) {
  if (!poller.bRetired.exchange(false)) return;
  std::vector<std::shared_ptr<Watch>> retired;
  {
    std::lock_guard<std::mutex> lock(poller.mutex);
    retired.swap(poller.retired);
  }
  // Destroyed here, outside the lock.
}

Readiness ReadinessOf(std::uint32_t nEvents) {
  if ((nEvents & (EPOLLHUP | EPOLLRDHUP)) != 0) return Readiness::InputAtHangUp;
  // EPOLLERR too: the read tells a datagram's ICMP error from a stream's reset.
  return Readiness::Input;
}

void Run(Poller& poller) {
  std::vector<std::uint8_t> buffer(kDatagramBytes);
  epoll_event events[kEventsPerWait];
  while (!poller.bStop.load()) {
    const int nReady = ::epoll_wait(poller.nEpollFd, events, kEventsPerWait, -1);
    if (nReady < 0 && errno != EINTR) return;
    for (int i = 0; i < nReady; ++i) {
      if (events[i].data.ptr == nullptr) {
        std::uint64_t nCount = 0;
        [[maybe_unused]] const ssize_t nRead = ::read(poller.nWakeFd, &nCount, sizeof nCount);
        continue;
      }
      Watch& watch = *static_cast<Watch*>(events[i].data.ptr);
      const Readiness readiness = ReadinessOf(events[i].events);
      if (Dispatch(
              watch, [readiness] { return readiness; }, buffer) != Dispatched::Again) {
        Remove(poller, watch);
      }
    }
    LetGoOfRetired(poller);
  }
}

}  // namespace

void PollerCloser::operator()(Poller* pPoller) const noexcept {
  if (pPoller == nullptr) return;
  pPoller->bStop = true;
  if (pPoller->thread.joinable()) {
    WakeThread(*pPoller);
    pPoller->thread.join();
  }
  if (pPoller->nWakeFd >= 0) ::close(pPoller->nWakeFd);
  if (pPoller->nEpollFd >= 0) ::close(pPoller->nEpollFd);
  delete pPoller;
}

void PollEntryCloser::operator()(PollEntry* pEntry) const noexcept { delete pEntry; }

Result<PollerPointer> OpenPoller() {
  PollerPointer pPoller(new Poller);
  pPoller->nEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (pPoller->nEpollFd < 0) return {nullptr, Error{errno, "cannot create the reception reactor"}};
  pPoller->nWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pPoller->nWakeFd < 0)
    return {nullptr, Error{errno, "cannot create the reactor's wake event"}};
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  if (::epoll_ctl(pPoller->nEpollFd, EPOLL_CTL_ADD, pPoller->nWakeFd, &wake) != 0) {
    return {nullptr, Error{errno, "cannot create the reactor's wake event"}};
  }
  try {
    pPoller->thread = std::thread([&poller = *pPoller] { Run(poller); });
  } catch (const std::system_error& e) {
    return {nullptr, Error{e.code().value(), "cannot start the reception reactor"}};
  }
  return {std::move(pPoller), {}};
}

Error AddWatch(Poller& poller, const std::shared_ptr<Watch>& pWatch) {
  const int fd = Descriptor(pWatch->link);
  if (fd < 0) return Error{EBADF, "cannot start reception on a closed link"};
  auto* pEntry = new PollEntry;
  pEntry->fd = fd;
  pWatch->pollEntry.reset(pEntry);
  std::lock_guard<std::mutex> lock(poller.mutex);
  pEntry->pAdded = pWatch;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = pWatch.get();
  if (::epoll_ctl(poller.nEpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
    pEntry->pAdded = nullptr;
    return Error{errno, "cannot start reception"};
  }
  return {};
}

void RemoveWatch(Poller& poller, const std::shared_ptr<Watch>& pWatch) {
  if (pWatch && pWatch->pollEntry) Remove(poller, *pWatch);
}

}  // namespace Bootloader::Platform::Backend
