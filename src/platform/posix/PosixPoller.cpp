// The reactor's wait on Linux: the sockets go in groups of up to 64, each
// with one thread in epoll_wait over its sockets and an eventfd that ends it.
// One thread for all would be every unit's bottleneck: it is the busiest
// thread of a fleet, the scheduler's fairness keeps it waiting behind a
// thousand light ones, and while it waits no unit gets its answer. One
// datagram (or one read of a stream) per ready socket and turn,
// level-triggered, so that a busy unit cannot keep the others waiting.
#include "platform/Backend.h"
#include "platform/PlatformConstants.h"
#include "platform/Watch.h"
#include "platform/posix/PosixLink.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Bootloader::Platform::Backend {

using Watch = ReceptionThread::Watch;

namespace {

constexpr std::size_t kWatchesPerGroup = 64;
constexpr int kEventsPerWait = 64;
// Removals that wake a group's thread to let go of their watches when no
// input comes to do it.
constexpr std::size_t kRetiredBeforeWake = 64;

}  // namespace

struct Group {
  int nEpollFd = -1;
  int nWakeFd = -1;
  std::atomic<bool> bStop{false};
  std::thread thread;
  std::size_t nWatches = 0;  // guarded by Poller::mutex
  // Removed watches: epoll may still have handed one out in the batch under
  // way, so each is let go only after that batch (guarded by Poller::mutex).
  std::vector<std::shared_ptr<Watch>> retired;
  std::atomic<bool> bRetired{false};
};

struct PollEntry {
  int fd = -1;
  Group* pGroup = nullptr;
  // The poller's hold on the watch while it is added (guarded by Poller::mutex).
  std::shared_ptr<Watch> pAdded;
};

struct Poller {
  // Guards the group list, every group's count and retired list, and every
  // PollEntry::pAdded.
  std::mutex mutex;
  std::vector<std::unique_ptr<Group>> groups;
};

namespace {

void WakeThread(const Group& group) {
  const std::uint64_t nOne = 1;
  [[maybe_unused]] const ssize_t nWritten = ::write(group.nWakeFd, &nOne, sizeof nOne);
}

void Remove(Poller& poller, Watch& watch) {
  Group* pWake = nullptr;
  {
    std::lock_guard<std::mutex> lock(poller.mutex);
    PollEntry& entry = *watch.pollEntry;
    if (!entry.pAdded) return;
    Group& group = *entry.pGroup;
    // Before the device closes the descriptor, so that no later wait reports it.
    ::epoll_ctl(group.nEpollFd, EPOLL_CTL_DEL, entry.fd, nullptr);
    group.retired.push_back(std::move(entry.pAdded));
    entry.pAdded = nullptr;
    --group.nWatches;
    group.bRetired = true;
    if (group.retired.size() >= kRetiredBeforeWake &&
        group.thread.get_id() != std::this_thread::get_id()) {
      pWake = &group;
    }
  }
  if (pWake != nullptr) WakeThread(*pWake);
}

void LetGoOfRetired(Poller& poller, Group& group) {
  if (!group.bRetired.exchange(false)) return;
  std::vector<std::shared_ptr<Watch>> retired;
  {
    std::lock_guard<std::mutex> lock(poller.mutex);
    retired.swap(group.retired);
  }
  // Destroyed here, outside the lock.
}

Readiness ReadinessOf(std::uint32_t nEvents) {
  if ((nEvents & (EPOLLHUP | EPOLLRDHUP)) != 0) return Readiness::InputAtHangUp;
  // EPOLLERR too: the read tells a datagram's ICMP error from a stream's reset.
  return Readiness::Input;
}

void Run(Poller& poller, Group& group) {
  std::vector<std::uint8_t> buffer(kDatagramBytes);
  epoll_event events[kEventsPerWait];
  while (!group.bStop.load()) {
    const int nReady = ::epoll_wait(group.nEpollFd, events, kEventsPerWait, -1);
    if (nReady < 0 && errno != EINTR) return;
    for (int i = 0; i < nReady; ++i) {
      if (events[i].data.ptr == nullptr) {
        std::uint64_t nCount = 0;
        [[maybe_unused]] const ssize_t nRead = ::read(group.nWakeFd, &nCount, sizeof nCount);
        continue;
      }
      Watch& watch = *static_cast<Watch*>(events[i].data.ptr);
      const Readiness readiness = ReadinessOf(events[i].events);
      if (Dispatch(
              watch, [readiness] { return readiness; }, buffer) != Dispatched::Again) {
        Remove(poller, watch);
      }
    }
    LetGoOfRetired(poller, group);
  }
}

void Close(Group& group) noexcept {
  group.bStop = true;
  if (group.thread.joinable()) {
    WakeThread(group);
    group.thread.join();
  }
  if (group.nWakeFd >= 0) ::close(group.nWakeFd);
  if (group.nEpollFd >= 0) ::close(group.nEpollFd);
}

// A new group with its thread running, or the reason there is none.
Error OpenGroup(Poller& poller, std::unique_ptr<Group>& pOpened) {
  auto pGroup = std::make_unique<Group>();
  pGroup->nEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
  if (pGroup->nEpollFd < 0) return Error{errno, "cannot create the reception reactor"};
  pGroup->nWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const auto fail = [&pGroup](int nError, const char* szWhat) {
    Close(*pGroup);
    return Error{nError, szWhat};
  };
  if (pGroup->nWakeFd < 0) return fail(errno, "cannot create the reactor's wake event");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  if (::epoll_ctl(pGroup->nEpollFd, EPOLL_CTL_ADD, pGroup->nWakeFd, &wake) != 0) {
    return fail(errno, "cannot create the reactor's wake event");
  }
  try {
    pGroup->thread = std::thread([&poller, &group = *pGroup] { Run(poller, group); });
  } catch (const std::system_error& e) {
    return fail(e.code().value(), "cannot start the reception reactor");
  }
  pOpened = std::move(pGroup);
  return {};
}

// The group a new watch goes to: the least full, or a new one when every
// group is full (an existing one still, if no new one can be opened).
Result<Group*> GroupForNewWatch(Poller& poller) {
  Group* pLeast = nullptr;
  for (const auto& pGroup : poller.groups) {
    if (pLeast == nullptr || pGroup->nWatches < pLeast->nWatches) pLeast = pGroup.get();
  }
  if (pLeast != nullptr && pLeast->nWatches < kWatchesPerGroup) return {pLeast, {}};
  std::unique_ptr<Group> pOpened;
  const Error opened = OpenGroup(poller, pOpened);
  if (opened.Failed()) return {pLeast, pLeast != nullptr ? Error{} : opened};
  poller.groups.push_back(std::move(pOpened));
  return {poller.groups.back().get(), {}};
}

}  // namespace

void PollerCloser::operator()(Poller* pPoller) const noexcept {
  if (pPoller == nullptr) return;
  for (const auto& pGroup : pPoller->groups) Close(*pGroup);
  delete pPoller;
}

void PollEntryCloser::operator()(PollEntry* pEntry) const noexcept { delete pEntry; }

Result<PollerPointer> OpenPoller() {
  // The first group opens with the first watch, so that an error of the
  // system's shows where a reception starts.
  return {PollerPointer(new Poller), {}};
}

Error AddWatch(Poller& poller, const std::shared_ptr<Watch>& pWatch) {
  const int fd = Descriptor(pWatch->link);
  if (fd < 0) return Error{EBADF, "cannot start reception on a closed link"};
  auto* pEntry = new PollEntry;
  pEntry->fd = fd;
  pWatch->pollEntry.reset(pEntry);
  std::lock_guard<std::mutex> lock(poller.mutex);
  const Result<Group*> group = GroupForNewWatch(poller);
  if (!group.Ok()) return group.error;
  pEntry->pGroup = group.value;
  pEntry->pAdded = pWatch;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.ptr = pWatch.get();
  if (::epoll_ctl(group.value->nEpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
    pEntry->pAdded = nullptr;
    return Error{errno, "cannot start reception"};
  }
  ++group.value->nWatches;
  return {};
}

void RemoveWatch(Poller& poller, const std::shared_ptr<Watch>& pWatch) {
  if (pWatch && pWatch->pollEntry) Remove(poller, *pWatch);
}

}  // namespace Bootloader::Platform::Backend
