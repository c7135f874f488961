// The reactor's wait on Linux: one thread in epoll_wait over every socket of
// the process's receptions, an eventfd that wakes it, and the alarms, whose
// earliest is the wait's time-out. One datagram (or one read of a stream) per
// ready socket and turn, level-triggered, so that a busy unit cannot keep the
// others waiting.
#include "platform/Backend.h"
#include "platform/PlatformConstants.h"
#include "platform/Watch.h"
#include "platform/posix/PosixLink.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Bootloader::Platform::Backend {

using Watch = ReceptionThread::Watch;
using SteadyTime = std::chrono::steady_clock::time_point;

struct PollEntry {
  int fd = -1;
  // The poller's hold on the watch while it is added (guarded by Poller::mutex).
  std::shared_ptr<Watch> pAdded;
};

}  // namespace Bootloader::Platform::Backend

namespace Bootloader::Platform {

struct Alarm::Entry {
  explicit Entry(std::function<void()> armedCall) : call(std::move(armedCall)) {}
  // Held while the call runs; Disarm takes it, so that once it returns the
  // call has ended.
  std::mutex mutex;
  bool bDone = false;  // ran or disarmed (guarded by mutex)
  std::function<void()> call;
};

}  // namespace Bootloader::Platform

namespace Bootloader::Platform::Backend {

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
  // The armed alarms, earliest first (a heap); a disarmed one stays until its
  // time and is then skipped.
  struct Due {
    SteadyTime at;
    std::uint64_t nSeq;
    std::shared_ptr<Alarm::Entry> pEntry;
  };
  std::mutex alarmMutex;
  std::vector<Due> alarms;  // guarded by alarmMutex
  std::uint64_t nNextSeq = 0;
  // The moment the thread's wait ends by itself (max(): no alarm); an alarm
  // armed before it from another thread wakes the thread.
  SteadyTime sleepingUntil = SteadyTime::max();  // guarded by alarmMutex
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

bool Later(const Poller::Due& a, const Poller::Due& b) {
  return a.at != b.at ? a.at > b.at : a.nSeq > b.nSeq;
}

// Runs every alarm that is due; returns the epoll time-out until the next.
int RunAlarms(Poller& poller) {
  std::vector<std::shared_ptr<Alarm::Entry>> due;
  int nTimeOutMS = -1;
  {
    std::lock_guard<std::mutex> lock(poller.alarmMutex);
    const SteadyTime now = std::chrono::steady_clock::now();
    while (!poller.alarms.empty() && poller.alarms.front().at <= now) {
      std::pop_heap(poller.alarms.begin(), poller.alarms.end(), Later);
      due.push_back(std::move(poller.alarms.back().pEntry));
      poller.alarms.pop_back();
    }
    if (!poller.alarms.empty()) {
      // Rounded up: an alarm never runs early.
      const auto wait = poller.alarms.front().at - now;
      nTimeOutMS = static_cast<int>(std::min<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(wait).count(), 60000));
    }
    poller.sleepingUntil = nTimeOutMS < 0 ? SteadyTime::max()
                                          : now + std::chrono::milliseconds(nTimeOutMS);
  }
  for (const auto& pEntry : due) {
    std::lock_guard<std::mutex> lock(pEntry->mutex);
    if (pEntry->bDone) continue;
    pEntry->bDone = true;
    pEntry->call();
  }
  // A call may have armed another that is due already.
  return due.empty() ? nTimeOutMS : 0;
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
    const int nTimeOutMS = RunAlarms(poller);
    const int nReady = ::epoll_wait(poller.nEpollFd, events, kEventsPerWait, nTimeOutMS);
    if (nReady < 0 && errno != EINTR) return;
    for (int i = 0; i < nReady; ++i) {
      if (events[i].data.ptr == nullptr) {
        std::uint64_t nCount = 0;
        [[maybe_unused]] const ssize_t nRead = ::read(poller.nWakeFd, &nCount, sizeof nCount);
        continue;
      }
      Watch& watch = *static_cast<Watch*>(events[i].data.ptr);
      const Readiness readiness = ReadinessOf(events[i].events);
      if (Dispatch(watch, [readiness] { return readiness; }, buffer) != Dispatched::Again) {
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
  if (pPoller->nWakeFd < 0) return {nullptr, Error{errno, "cannot create the reactor's wake event"}};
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

Result<std::shared_ptr<Alarm::Entry>> ArmAlarm(Poller& poller, SteadyTime due,
                                               std::function<void()> call) {
  auto pEntry = std::make_shared<Alarm::Entry>(std::move(call));
  bool bWake = false;
  {
    std::lock_guard<std::mutex> lock(poller.alarmMutex);
    poller.alarms.push_back({due, poller.nNextSeq++, pEntry});
    std::push_heap(poller.alarms.begin(), poller.alarms.end(), Later);
    // On its own thread (a sink arming it) the wait is worked out again anyway.
    bWake = due < poller.sleepingUntil && poller.thread.get_id() != std::this_thread::get_id();
    if (bWake) poller.sleepingUntil = due;
  }
  if (bWake) WakeThread(poller);
  return {std::move(pEntry), {}};
}

void DisarmAlarm(Poller& /*poller*/, Alarm::Entry& entry) {
  std::lock_guard<std::mutex> lock(entry.mutex);
  entry.bDone = true;
}

}  // namespace Bootloader::Platform::Backend
