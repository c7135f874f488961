// The reactor's wait on Windows: WaitForMultipleObjects takes at most 64
// handles, so the sockets go in groups of 63, each with one thread waiting on
// their events and the group's wake event. Each thread waits on duplicates of
// the socket events, so that a device that closes its socket never pulls a
// handle from under a wait; a removed socket's duplicate goes when its group
// next looks at its list.
#include "platform/Backend.h"
#include "platform/PlatformConstants.h"
#include "platform/Watch.h"
#include "platform/win32/Win32Link.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace Bootloader::Platform::Backend {

using Watch = ReceptionThread::Watch;

namespace {

constexpr std::size_t kWatchesPerGroup = MAXIMUM_WAIT_OBJECTS - 1;

}  // namespace

struct Group {
  HANDLE waker = nullptr;  // auto-reset: a list that changed, or the end
  std::thread thread;
  // Guarded by Poller::mutex; `generation` counts the changes of `watches`.
  std::vector<std::shared_ptr<Watch>> watches;
  std::uint64_t generation = 0;
};

struct PollEntry {
  HANDLE event = nullptr;  // a duplicate of the socket's event
  Group* pGroup = nullptr;
  bool bAdded = false;  // guarded by Poller::mutex
};

struct Poller {
  std::mutex mutex;
  std::vector<std::unique_ptr<Group>> groups;  // guarded by mutex
  std::atomic<bool> bStop{false};
};

namespace {

void Remove(Poller& poller, Watch& watch) {
  std::lock_guard<std::mutex> lock(poller.mutex);
  PollEntry& entry = *watch.pollEntry;
  if (!entry.bAdded) return;
  entry.bAdded = false;
  Group& group = *entry.pGroup;
  for (auto it = group.watches.begin(); it != group.watches.end(); ++it) {
    if (it->get() == &watch) {
      group.watches.erase(it);
      break;
    }
  }
  ++group.generation;
  ::SetEvent(group.waker);
}

void Run(Poller& poller, Group& group) {
  std::vector<std::uint8_t> buffer(kDatagramBytes);
  std::vector<std::shared_ptr<Watch>> watched;
  std::vector<HANDLE> handles;
  std::uint64_t nSeen = ~std::uint64_t{0};
  while (!poller.bStop.load()) {
    {
      std::lock_guard<std::mutex> lock(poller.mutex);
      if (group.generation != nSeen) {
        nSeen = group.generation;
        watched = group.watches;
        handles.assign(1, group.waker);
        for (const auto& pWatch : watched) handles.push_back(pWatch->pollEntry->event);
      }
    }
    const DWORD nResult = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                   handles.data(), FALSE, INFINITE);
    if (nResult == WAIT_OBJECT_0) continue;
    if (nResult <= WAIT_OBJECT_0 || nResult >= WAIT_OBJECT_0 + handles.size()) {
      // No handle here is ever closed while waited on; a failure is the OS's own.
      ::Sleep(1);
      continue;
    }
    Watch& watch = *watched[nResult - WAIT_OBJECT_0 - 1];
    // A stream whose peer closed reports that once: what is left is read at
    // once, until recv says 0.
    bool bDraining = false;
    Dispatched eDispatched;
    do {
      eDispatched = Dispatch(
          watch,
          [&watch, &bDraining] {
            Link::Os& os = *watch.link.Handle();
            const Readiness readiness = SocketReadiness(os);
            bDraining = os.bPeerClosed;
            return readiness;
          },
          buffer);
    } while (eDispatched == Dispatched::Again && bDraining);
    if (eDispatched != Dispatched::Again) Remove(poller, watch);
  }
}

}  // namespace

void PollerCloser::operator()(Poller* pPoller) const noexcept {
  if (pPoller == nullptr) return;
  pPoller->bStop = true;
  for (const auto& pGroup : pPoller->groups) {
    ::SetEvent(pGroup->waker);
    if (pGroup->thread.joinable()) pGroup->thread.join();
    ::CloseHandle(pGroup->waker);
  }
  delete pPoller;
}

void PollEntryCloser::operator()(PollEntry* pEntry) const noexcept {
  if (pEntry == nullptr) return;
  if (pEntry->event != nullptr) ::CloseHandle(pEntry->event);
  delete pEntry;
}

Result<PollerPointer> OpenPoller() { return {PollerPointer(new Poller), {}}; }

Error AddWatch(Poller& poller, const std::shared_ptr<Watch>& pWatch) {
  if (!pWatch->link.IsOpen()) return Error{EBADF, "cannot start reception on a closed link"};
  const HANDLE self = ::GetCurrentProcess();
  HANDLE event = nullptr;
  if (!::DuplicateHandle(self, pWatch->link.Handle()->socketEvent, self, &event, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return LastError("cannot start reception");
  }
  auto* pEntry = new PollEntry;
  pEntry->event = event;
  pWatch->pollEntry.reset(pEntry);

  std::lock_guard<std::mutex> lock(poller.mutex);
  Group* pGroup = nullptr;
  for (const auto& p : poller.groups) {
    if (p->watches.size() < kWatchesPerGroup) {
      pGroup = p.get();
      break;
    }
  }
  if (pGroup == nullptr) {
    auto pNew = std::make_unique<Group>();
    pNew->waker = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (pNew->waker == nullptr) return LastError("cannot start the reception reactor");
    try {
      pNew->thread = std::thread([&poller, &group = *pNew] { Run(poller, group); });
    } catch (const std::system_error& e) {
      ::CloseHandle(pNew->waker);
      return Error{e.code().value(), "cannot start the reception reactor"};
    }
    pGroup = pNew.get();
    poller.groups.push_back(std::move(pNew));
  }
  pEntry->pGroup = pGroup;
  pEntry->bAdded = true;
  pGroup->watches.push_back(pWatch);
  ++pGroup->generation;
  ::SetEvent(pGroup->waker);
  return {};
}

void RemoveWatch(Poller& poller, const std::shared_ptr<Watch>& pWatch) {
  if (pWatch && pWatch->pollEntry) Remove(poller, *pWatch);
}

}  // namespace Bootloader::Platform::Backend
