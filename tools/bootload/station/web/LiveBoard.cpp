/*
 * Holds the live state of each unit in a slot with its own mutex and change count. Events go
 * through one update helper that alters the slot and raises its count under the lock. Readers
 * compare counts without the lock and copy only slots that differ from what they saw last. Elapsed
 * time and transfer rate are not stored but worked out from the copied time points at each read.
 */
#include "station/web/LiveBoard.h"

#include "Errors.h"

#include <bootloader/interface/Outcome.h>

#include <optional>

namespace Bootload {

namespace {

using std::chrono::steady_clock;

// A status text is shown on one line of a tile; a longer one is cut.
constexpr std::size_t kMaxStatusBytes = 160;
// The rate is shown once this much of the transfer has passed: before, a
// packet or two make a figure that means nothing.
constexpr auto kRateAfter = std::chrono::milliseconds(300);
// Slots on cache lines of their own, so that two units' threads do not
// share one.
constexpr std::size_t kSlotAlignBytes = 64;

double Seconds(steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

const char* TileStateText(TileState eState) {
  switch (eState) {
    case TileState::Waiting:
      return "waiting";
    case TileState::Running:
      return "running";
    case TileState::Ok:
      return "ok";
    case TileState::Failed:
      return "failed";
    case TileState::Cancelled:
      break;
  }
  return "cancelled";
}

// start belongs to the unit's first attempt and transferStart to the current one. The count begins
// at 1, so a reader that starts from 0 finds every slot changed.
struct alignas(kSlotAlignBytes) LiveBoard::Slot {
  mutable std::mutex mutex;
  // Under mutex:
  Tile tile;
  std::optional<steady_clock::time_point> start;
  std::optional<steady_clock::time_point> transferStart;
  std::optional<steady_clock::time_point> end;
  // Counted under mutex, read without it to skip an unchanged slot.
  std::atomic<std::uint64_t> nChanges{1};
};

// The slots are built in place in an array because a mutex cannot be moved. Unit numbers in later
// events index it unchecked and must be below units.size().
LiveBoard::LiveBoard(const std::vector<ManifestUnit>& units)
    : m_units(units), m_slots(std::make_unique<Slot[]>(units.size())) {
  for (std::size_t i = 0; i < units.size(); ++i) m_slots[i].tile.nUnit = i;
}

// Defined here because deleting the array needs the complete Slot type.
LiveBoard::~LiveBoard() = default;

// The count rises after the change and under the same lock, so a reader holding the lock gets a
// tile and a count that belong together.
template <class Change>
void LiveBoard::Update(std::size_t nUnit, Change change) {
  Slot& slot = m_slots[nUnit];
  std::lock_guard<std::mutex> lock(slot.mutex);
  change(slot);
  slot.nChanges.fetch_add(1, std::memory_order_release);
}

void LiveBoard::UnitStarted(std::size_t nUnit, std::int32_t nAttempt) {
  Update(nUnit, [&](Slot& slot) {
    // A retry keeps the first start, so elapsed time covers all attempts. Percent and
    // transferStart are cleared, or the new attempt would show the old one's progress and rate.
    if (!slot.start) slot.start = steady_clock::now();
    slot.tile.eState = TileState::Running;
    slot.tile.nAttempt = nAttempt;
    slot.tile.nPercent = -1;
    slot.tile.nBytesPerSecond = -1;
    slot.transferStart.reset();
  });
}

void LiveBoard::UnitPhase(std::size_t nUnit, const std::string& szPhase) {
  Update(nUnit, [&](Slot& slot) { slot.tile.szPhase = szPhase; });
}

void LiveBoard::UnitStatus(std::size_t nUnit, const std::string& szText) {
  // The library's status fields are padded with zero bytes.
  std::string sz = szText.substr(0, kMaxStatusBytes);
  while (!sz.empty() && sz.back() == '\0') sz.pop_back();
  // The text is cut and trimmed before the lock is taken: 20 characters padded to 200 bytes are
  // cut to 160, then trimmed to 20.
  Update(nUnit, [&](Slot& slot) { slot.tile.szStatus = std::move(sz); });
}

void LiveBoard::UnitProgress(std::size_t nUnit, std::int32_t nPercent) {
  Update(nUnit, [&](Slot& slot) { slot.tile.nPercent = nPercent; });
}

void LiveBoard::UnitTransfer(std::size_t nUnit, std::int64_t nTotalBytes) {
  Update(nUnit, [&](Slot& slot) {
    slot.tile.nTransferBytes = nTotalBytes;
    slot.transferStart = steady_clock::now();
  });
}

void LiveBoard::UnitRetry(std::size_t nUnit, const UnitResult& failed) {
  Update(nUnit, [&](Slot& slot) {
    // The failed result counts the retries before this one, so a first failure with 0 shows as 1.
    slot.tile.nRetries = failed.nRetries + 1;
    // Why the attempt failed, until the next one says more.
    slot.tile.szStatus = ReasonText(failed.eOutcome);
  });
}

void LiveBoard::UnitEnded(std::size_t nUnit, const UnitResult& result) {
  Update(nUnit, [&](Slot& slot) {
    Tile& tile = slot.tile;
    tile.eState = result.Ok()                                         ? TileState::Ok
                  : result.eOutcome == Bootloader::Outcome::Cancelled ? TileState::Cancelled
                                                                      : TileState::Failed;
    tile.nRetries = result.nRetries;
    tile.szReason = ReasonText(result.eOutcome);
    tile.szDetail = result.szDetail;
    // A unit that reported no progress keeps -1 instead of claiming a full transfer.
    if (result.Ok() && tile.nPercent >= 0) tile.nPercent = 100;
    slot.end = steady_clock::now();
    // A unit that never started (a cancel first) has no start of its own.
    if (!slot.start) slot.start = *slot.end - result.duration;
  });
}

// Copies under the lock and calculates after releasing it, to hold up the unit's events as briefly
// as possible. The count can be loaded relaxed, since the mutex already orders it.
Tile LiveBoard::Read(std::size_t nUnit, std::uint64_t& nChanges) const {
  const Slot& slot = m_slots[nUnit];
  std::unique_lock<std::mutex> lock(slot.mutex);
  nChanges = slot.nChanges.load(std::memory_order_relaxed);
  Tile tile = slot.tile;
  const auto start = slot.start;
  const auto transferStart = slot.transferStart;
  const auto end = slot.end;
  lock.unlock();
  // An ended unit is measured to its end, which freezes its elapsed time and rate.
  const steady_clock::time_point now = end.value_or(steady_clock::now());
  if (start) tile.dElapsedS = Seconds(now - *start);
  if (transferStart && tile.nTransferBytes > 0 && tile.nPercent > 0 &&
      now - *transferStart >= kRateAfter) {
    // With 1,000,000 bytes at 25 percent after 2 s, 250,000 bytes were sent, which makes 125,000
    // per second. The minimum time above also rules out a division by zero.
    const double dSent = static_cast<double>(tile.nTransferBytes) * tile.nPercent / 100.0;
    tile.nBytesPerSecond = static_cast<std::int64_t>(dSent / Seconds(now - *transferStart));
  }
  return tile;
}

std::vector<Tile> LiveBoard::Changes(std::vector<std::uint64_t>& seen) const {
  seen.resize(m_units.size(), 0);
  std::vector<Tile> tiles;
  for (std::size_t i = 0; i < m_units.size(); ++i) {
    // A change that lands between this test and Read() is not lost: Read() stores the count that
    // matches the tile it copied. Passing time alone raises no count, so a running tile is not
    // returned just because its elapsed time grew.
    if (m_slots[i].nChanges.load(std::memory_order_acquire) == seen[i]) continue;
    tiles.push_back(Read(i, seen[i]));
  }
  return tiles;
}

std::vector<Tile> LiveBoard::Tiles() const {
  std::vector<Tile> tiles;
  tiles.reserve(m_units.size());
  std::uint64_t nChanges = 0;
  for (std::size_t i = 0; i < m_units.size(); ++i) tiles.push_back(Read(i, nChanges));
  return tiles;
}

// The slots are locked one after another, so the counts add up to the number of units but may mix
// slightly different moments.
TileCounts LiveBoard::Counts() const {
  TileCounts counts;
  for (std::size_t i = 0; i < m_units.size(); ++i) {
    TileState eState = TileState::Waiting;
    {
      std::lock_guard<std::mutex> lock(m_slots[i].mutex);
      eState = m_slots[i].tile.eState;
    }
    switch (eState) {
      case TileState::Waiting:
        ++counts.nWaiting;
        break;
      case TileState::Running:
        ++counts.nRunning;
        break;
      case TileState::Ok:
        ++counts.nOk;
        break;
      case TileState::Failed:
        ++counts.nFailed;
        break;
      case TileState::Cancelled:
        ++counts.nCancelled;
        break;
    }
  }
  return counts;
}

}  // namespace Bootload
