// The state of a fleet run as the web view shows it: one tile per unit, fed
// by the run's events (a FleetObserver beside the run's display) and read by
// the server's threads as snapshots.
//
// The events come from every unit's thread at once (and status texts from
// their devices' reception threads), so each unit has a slot of its own: its
// lock is taken by that unit's events and, briefly, by a snapshot, never by
// another unit; a thousand units do not meet on one lock. Each slot counts
// its changes, so that a stream of events sends only the tiles that changed.
#pragma once

#include "fleet/FleetRun.h"
#include "fleet/Manifest.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Bootload {

// Where a unit is.
enum class TileState { Waiting, Running, Ok, Failed, Cancelled };

// "waiting", "running", "ok", "failed", "cancelled".
[[nodiscard]] const char* TileStateText(TileState eState);

// One unit's tile, as a snapshot gives it.
struct Tile {
  std::size_t nUnit = 0;
  TileState eState = TileState::Waiting;
  std::string szPhase;                // "open", "version", "download", ...
  std::string szStatus;               // the library's last status text, as it came
  std::int32_t nPercent = -1;         // -1: no progress yet in this attempt
  std::int64_t nTransferBytes = 0;    // 0: no transfer, or unknown
  std::int64_t nBytesPerSecond = -1;  // -1: not known (yet)
  std::int32_t nAttempt = 0;
  std::int32_t nRetries = 0;
  double dElapsedS = 0;  // since the unit started; its duration once it ended
  // Once ended: the result's reason ("ok", "unit-rejected", ...) and detail.
  std::string szReason;
  std::string szDetail;
};

// Units by state.
struct TileCounts {
  std::size_t nOk = 0;
  std::size_t nFailed = 0;
  std::size_t nRunning = 0;
  std::size_t nWaiting = 0;
  std::size_t nCancelled = 0;
};

class LiveBoard final : public FleetObserver {
 public:
  // `units`: the run's units (kept by reference, they outlive the board).
  explicit LiveBoard(const std::vector<ManifestUnit>& units);
  LiveBoard(const LiveBoard&) = delete;
  LiveBoard& operator=(const LiveBoard&) = delete;
  ~LiveBoard() override;

  void UnitStarted(std::size_t nUnit, std::int32_t nAttempt) override;
  void UnitPhase(std::size_t nUnit, const std::string& szPhase) override;
  void UnitStatus(std::size_t nUnit, const std::string& szText) override;
  void UnitProgress(std::size_t nUnit, std::int32_t nPercent) override;
  void UnitTransfer(std::size_t nUnit, std::int64_t nTotalBytes) override;
  void UnitRetry(std::size_t nUnit, const UnitResult& failed) override;
  void UnitEnded(std::size_t nUnit, const UnitResult& result) override;

  // The run is over: no more events come.
  void Finish() { m_finished.store(true); }
  [[nodiscard]] bool Finished() const { return m_finished.load(); }

  [[nodiscard]] const std::vector<ManifestUnit>& Units() const { return m_units; }
  [[nodiscard]] std::chrono::system_clock::time_point Started() const { return m_started; }

  // The tiles that changed since `seen` (one change count per unit, all 0 at
  // first: every tile), in the units' order; `seen` is brought up to date.
  // From any thread.
  [[nodiscard]] std::vector<Tile> Changes(std::vector<std::uint64_t>& seen) const;
  // Every unit's tile.
  [[nodiscard]] std::vector<Tile> Tiles() const;
  [[nodiscard]] TileCounts Counts() const;

 private:
  struct Slot;

  // Runs `change` on unit nUnit's slot under its lock and counts the change.
  template <class Change>
  void Update(std::size_t nUnit, Change change);
  [[nodiscard]] Tile Read(std::size_t nUnit, std::uint64_t& nChanges) const;

  const std::vector<ManifestUnit>& m_units;
  const std::chrono::system_clock::time_point m_started = std::chrono::system_clock::now();
  std::unique_ptr<Slot[]> m_slots;
  std::atomic<bool> m_finished{false};
};

}  // namespace Bootload
