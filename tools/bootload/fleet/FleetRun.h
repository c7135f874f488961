// The fleet engine: every unit of a manifest on its own thread, run by the one
// operation runner (UnitRunner.h) on a device and bootloader of its own, at
// most `nJobs` at once, so that one unit's failure, hang or
// disconnect never slows or fails another. Each image file is read and checked
// once before the first unit starts and shared read-only by the units that send
// it; each key file is read once.
//
// Events reach the observer from the units' threads (and, for status texts, from
// their devices' reception threads): an observer serialises what it prints.
#pragma once

#include "UnitResult.h"
#include "fleet/Manifest.h"

#include <bootloader/interface/CoreDumpGuard.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Bootload {

class UnitRunner;
struct UnitJob;

class FleetObserver {
 public:
  virtual ~FleetObserver() = default;
  // Unit `nUnit` (its index in the run) begins attempt nAttempt (1 first).
  virtual void UnitStarted(std::size_t nUnit, std::int32_t nAttempt) = 0;
  // A step of the unit's run: "open", "version", "download", ...
  virtual void UnitPhase(std::size_t nUnit, const std::string& szPhase) = 0;
  virtual void UnitStatus(std::size_t nUnit, const std::string& szText) = 0;
  virtual void UnitProgress(std::size_t nUnit, std::int32_t nPercent) = 0;
  // An attempt failed and the unit's operation runs again.
  virtual void UnitRetry(std::size_t nUnit, const UnitResult& failed) = 0;
  virtual void UnitEnded(std::size_t nUnit, const UnitResult& result) = 0;
};

struct FleetOptions {
  // At most this many units at once; 0: all.
  std::size_t nJobs = 0;
  // Retries of a unit that gives none itself.
  std::int32_t nRetries = 0;
  // Where sysfs is read for serial identities ("/" but in tests).
  std::filesystem::path sysRoot = "/";
};

class Fleet {
 public:
  Fleet(std::vector<ManifestUnit> units, const FleetOptions& options, FleetObserver& observer);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
  ~Fleet();

  [[nodiscard]] const std::vector<ManifestUnit>& Units() const { return m_units; }
  // Runs every unit and returns their results, in the units' order.
  std::vector<UnitResult> Run();
  // From any thread: units not yet started end as cancelled without touching
  // their device; running ones are asked to stop and end as cancelled.
  void CancelAll();
  [[nodiscard]] bool Cancelled() const { return m_cancelled.load(); }

 private:
  struct SharedImage;
  struct SharedKey;
  class UnitEvents;

  void LoadShared();
  // The unit's run as its manifest entry and the shared files give it.
  [[nodiscard]] UnitJob JobOf(std::size_t nUnit) const;
  UnitResult RunUnit(std::size_t nUnit);
  void SetActive(std::size_t nUnit, UnitRunner* pRunner);

  std::vector<ManifestUnit> m_units;
  FleetOptions m_options;
  FleetObserver& m_observer;
  // While a key is held: no core dump (it ends after the keys are wiped).
  std::optional<Bootloader::CoreDumpGuard> m_noCoreDumps;
  std::vector<std::shared_ptr<const SharedImage>> m_images;  // per unit, shared
  std::vector<std::shared_ptr<SharedKey>> m_keys;            // per unit, shared
  std::atomic<bool> m_cancelled{false};
  std::mutex m_activeMutex;
  std::vector<UnitRunner*> m_active;  // per unit, while it runs; under m_activeMutex
};

}  // namespace Bootload
