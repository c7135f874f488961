/*
 * Runs the units of a manifest on a pool of worker threads and collects their results by index.
 * Run first calls LoadShared, which reads image and key files on the calling thread; workers then
 * claim units one by one, and RunUnit builds a job from the manifest entry and the shared files,
 * runs it and returns its result. A file that cannot be used does not stop the fleet: it marks the
 * jobs that need it as unfit. CancelAll reaches running units through m_active, and later ones
 * through a flag.
 */
#include "fleet/FleetRun.h"
#include "fleet/FleetParts.h"

#include "KeyFile.h"
#include "Ports.h"
#include "UnitRunner.h"

#include <algorithm>
#include <map>
#include <thread>
#include <tuple>

namespace Bootload {

using Bootloader::Outcome;

// m_active takes its size from m_units, not from the parameter, which has been moved from by then.
// This relies on m_units being declared before m_active.
Fleet::Fleet(std::vector<ManifestUnit> units, const FleetOptions& options, FleetObserver& observer)
    : m_units(std::move(units)),
      m_options(options),
      m_observer(observer),
      m_active(m_units.size(), nullptr) {}

Fleet::~Fleet() = default;

void Fleet::LoadShared() {
  // One load per file and way of reading it.
  std::map<std::tuple<std::filesystem::path, int, std::uint64_t>, std::shared_ptr<SharedImage>>
      images;
  std::map<std::filesystem::path, std::shared_ptr<SharedKey>> keys;
  m_images.assign(m_units.size(), nullptr);
  m_keys.assign(m_units.size(), nullptr);
  for (std::size_t i = 0; i < m_units.size(); ++i) {
    const ManifestUnit& unit = m_units[i];
    if (unit.UsesImage()) {
      // Two units with the same file, format and base share one load; the same file with another
      // base is loaded again. The map entry starts out null and is filled by the first unit that
      // needs it.
      auto& pImage = images[{unit.image, static_cast<int>(unit.imageOptions.eFormat),
                             unit.imageOptions.nBase}];
      if (!pImage) {
        auto pNew = std::make_shared<SharedImage>();
        pNew->job.szPath = unit.image.string();
        pNew->job.szName = unit.image.filename().string();
        // The results record the file's SHA-256.
        Bootloader::ImageLoadOptions options = unit.imageOptions;
        options.bSha256 = true;
        pNew->job.image = Bootloader::FirmwareImage::Load(pNew->job.szPath, options);
        pImage = std::move(pNew);
      }
      if (unit.eOperation == Operation::Verify) {
        // The facts are a copy of the image's: taken once.
        ImageFactsOf& facts = pImage->job.facts;
        // Done here, before the workers start, because m_images gives them the image as const.
        if (!facts.packet) facts.packet = pImage->job.image.PacketFacts();
        if (!facts.base) facts.base = pImage->job.image.BaseFacts();
      }
      m_images[i] = pImage;
    }
    if (!unit.keyFile.empty()) {
      auto& pKey = keys[unit.keyFile];
      // In place before the first key is read, so that no key is in memory without it.
      if (!m_noCoreDumps) m_noCoreDumps.emplace();
      if (!pKey) {
        pKey = std::make_shared<SharedKey>();
        // Only a regular file: the keys are read before any unit starts, and
        // a FIFO would hold every unit until a writer came.
        std::error_code ec;
        // With the error_code form, a missing or unreachable file gives false instead of throwing,
        // and ends up with the error text below.
        if (std::filesystem::is_regular_file(unit.keyFile, ec)) {
          const KeyFileText text = ReadKeyFile(unit.keyFile.string());
          pKey->szKey = text.szKey;
        }
        if (pKey->szKey.empty()) {
          pKey->szError = "the key file '" + unit.keyFile.string() + "' cannot be read or is empty";
        }
      }
      m_keys[i] = pKey;
    }
  }
}

std::vector<UnitResult> Fleet::Run() {
  LoadShared();
  std::vector<UnitResult> results(m_units.size());
  const std::size_t nWorkers =
      std::min(m_options.nJobs == 0 ? m_units.size() : m_options.nJobs, m_units.size());
  std::atomic<std::size_t> nNext{0};
  {
    std::vector<std::jthread> workers;
    workers.reserve(nWorkers);
    for (std::size_t w = 0; w < nWorkers; ++w) {
      workers.emplace_back([&] {
        // The atomic increment gives each index to one worker, so the writes to results go to
        // separate elements and need no lock. With 5 units and 2 workers, whichever finishes first
        // takes the next index.
        for (std::size_t i = nNext++; i < m_units.size(); i = nNext++) {
          results[i] = RunUnit(i);
          m_observer.UnitEnded(i, results[i]);
        }
      });
    }
  }
  // The jthreads were joined at the end of the block above, so the results are complete here.
  return results;
}

void Fleet::CancelAll() {
  // The flag is set before the lock is taken: a unit that registers too late for the loop below
  // sees it in SetActive. A unit registering in between can be cancelled twice.
  m_cancelled.store(true);
  std::lock_guard<std::mutex> lock(m_activeMutex);
  for (UnitRunner* p : m_active) {
    if (p != nullptr) p->Cancel();
  }
}

void Fleet::SetActive(std::size_t nUnit, UnitRunner* pRunner) {
  std::lock_guard<std::mutex> lock(m_activeMutex);
  m_active[nUnit] = pRunner;
  // A cancel of the fleet before the unit started: it starts nothing.
  if (pRunner != nullptr && m_cancelled.load()) pRunner->Cancel();
}

UnitJob Fleet::JobOf(std::size_t nUnit) const {
  const ManifestUnit& unit = m_units[nUnit];
  UnitJob job;
  job.szId = unit.szId;
  job.szDevice = unit.szDevice;
  job.szIdentity = unit.device.eKind == Kestrix::Communication::DeviceKind::Serial
                       ? SerialIdentity(m_options.sysRoot, unit.device.szPath)
                       : unit.szDevice;
  job.eOperation = unit.eOperation;
  job.eVariant = unit.eVariant;
  job.device = unit.device;
  job.wake = unit.wake;
  job.nSlot = unit.nSlot;
  job.nBaud = unit.nBaud;
  job.bForce = unit.bForce;
  // The results say which bootloader each unit had.
  job.bVersionFirst = true;
  job.nRetries = unit.nRetries.value_or(m_options.nRetries);
  if (const std::shared_ptr<const SharedImage>& pImage = m_images[nUnit]) {
    // Points at the job but shares ownership of the whole SharedImage, so the image lives as long
    // as a job holds it.
    job.pImage = std::shared_ptr<const JobImage>(pImage, &pImage->job);
    if (const std::string szRefusal = pImage->Refusal(unit.eVariant); !szRefusal.empty()) {
      job.unfit = {pImage->Fault(unit.eVariant), szRefusal};
    }
  }
  if (const std::shared_ptr<SharedKey>& pKey = m_keys[nUnit]) {
    job.pKey = &pKey->szKey;
    // An image refusal found above takes precedence, so the result names one cause.
    if (!job.unfit && !pKey->szError.empty()) job.unfit = {Outcome::AccessDenied, pKey->szError};
  }
  return job;
}

UnitResult Fleet::RunUnit(std::size_t nUnit) {
  const std::shared_ptr<const SharedImage>& pImage = m_images[nUnit];
  UnitEvents events(m_observer, nUnit, pImage ? pImage->TransferBytes(m_units[nUnit].eVariant) : 0);
  UnitRunner runner(JobOf(nUnit), events);
  SetActive(nUnit, &runner);
  UnitResult result = runner.Run().result;
  // Unregisters the runner before it is destroyed. SetActive waits for the mutex, so CancelAll
  // cannot be left calling a runner that is gone.
  SetActive(nUnit, nullptr);
  return result;
}

}  // namespace Bootload
