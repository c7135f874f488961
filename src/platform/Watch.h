// One reception's state, shared by its ReceptionThread and whatever reads the
// link for it (the line's own thread or the reactor), and the one step that
// both run for a link that is ready: read once, hand the chunk over.
// Only the platform layer includes this.
#pragma once

#include "platform/Backend.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

namespace Bootloader::Platform {

struct ReceptionThread::Watch {
  Watch(const Link& readLink, Sink readSink) : link(readLink), sink(std::move(readSink)) {}

  const Link& link;
  const Sink sink;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  // The thread while it runs the sink, so that the sink's own calls are told apart.
  std::atomic<std::thread::id> sinkThread{};
  // Held around a read and its hand-over; a Stop from elsewhere takes it, so
  // that once it returns the sink is not running.
  std::mutex dispatchMutex;
  // Held around each read and around Flush, so a flush falls between two reads.
  std::mutex readMutex;
  // Bumped by Flush; a chunk read under an older value is dropped.
  std::atomic<std::uint64_t> flushGeneration{0};
  // What the reactor's backend keeps of this watch (its registration).
  std::unique_ptr<Backend::PollEntry, Backend::PollEntryCloser> pollEntry;
};

// What became of one dispatch.
enum class Dispatched {
  Again,    // wait for the next input
  Ended,    // the link went away: HasEnded is true
  Stopped,  // Stop was asked
};

// Reads once from a link reported ready and hands the chunk to the sink.
// `readinessOf` tells how ready it is; it runs under the dispatch lock, after
// the stop check, so that it never touches a link whose reception stopped.
template <class ReadinessOf>
Dispatched Dispatch(ReceptionThread::Watch& watch, ReadinessOf&& readinessOf,
                    std::span<std::uint8_t> buffer) {
  std::lock_guard<std::mutex> dispatchLock(watch.dispatchMutex);
  // The link is not touched once Stop has been asked: from the sink, the
  // device may close it before this looks again.
  if (watch.stop.load()) return Dispatched::Stopped;
  const Backend::Readiness readiness = readinessOf();
  if (readiness == Backend::Readiness::Gone) {
    watch.ended = true;
    return Dispatched::Ended;
  }
  if (readiness == Backend::Readiness::Woken) return Dispatched::Stopped;
  if (readiness == Backend::Readiness::Nothing) return Dispatched::Again;

  Backend::ReadOutcome outcome;
  std::size_t nRead = 0;
  std::uint64_t nGeneration;
  {
    std::lock_guard<std::mutex> readLock(watch.readMutex);
    nGeneration = watch.flushGeneration.load();
    outcome = Backend::ReadInput(watch.link, buffer, nRead);
  }
  // A hang-up with nothing left to read is final; without this rule a handle
  // that keeps reporting it would spin the thread.
  if (outcome == Backend::ReadOutcome::End || (outcome == Backend::ReadOutcome::Nothing &&
                                               readiness == Backend::Readiness::InputAtHangUp)) {
    watch.ended = true;
    return Dispatched::Ended;
  }
  if (outcome != Backend::ReadOutcome::Chunk || nRead == 0) return Dispatched::Again;
  // Read before a Flush that has run since: the caller asked for it to be dropped.
  if (nGeneration != watch.flushGeneration.load() || watch.stop.load()) return Dispatched::Again;
  watch.sinkThread = std::this_thread::get_id();
  watch.sink(buffer.first(std::min(nRead, buffer.size())));
  watch.sinkThread = std::thread::id{};
  return watch.stop.load() ? Dispatched::Stopped : Dispatched::Again;
}

}  // namespace Bootloader::Platform
