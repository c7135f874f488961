/*
 * Loads the images and keys that units share, then runs the units on a pool of worker threads and
 * gathers one result per unit. Run calls LoadShared before it starts a thread, so the workers
 * afterwards only read m_images and m_keys. Each worker takes the next unit index from a shared
 * counter, and RunUnit repeats Attempt while the failure may be retried. CancelAll may come from
 * another thread and reaches running units through m_active, which m_activeMutex guards.
 */
#include "fleet/FleetRun.h"
#include "fleet/FleetParts.h"

#include "Ports.h"
#include "Session.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/interface/Bootloader_Base.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <tuple>

namespace Bootload {

namespace KC = Kestrix::Communication;
using Bootloader::IBootloader;
using Bootloader::Outcome;

namespace {

std::shared_ptr<std::string> ReadWhole(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a regular file: opening a FIFO would block until a writer comes.
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  auto pText = std::make_shared<std::string>(std::istreambuf_iterator<char>(file),
                                             std::istreambuf_iterator<char>());
  return file.bad() ? nullptr : pText;
}

}  // namespace

// m_active takes its size from m_units, since the parameter is already moved from, and so relies
// on m_units being declared first. The observer is held by reference and must outlive the Fleet.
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
      auto& pImage = images[{unit.image, static_cast<int>(unit.imageOptions.eFormat),
                             unit.imageOptions.nBase}];
      if (!pImage) {
        auto pNew = std::make_shared<SharedImage>();
        pNew->image = Bootloader::FirmwareImage::Load(unit.image.string(), unit.imageOptions);
        pNew->szName = unit.image.filename().string();
        pImage = std::move(pNew);
      }
      // Done here, before any worker runs, because the units later see the image as const and read
      // it without a lock.
      if (unit.eOperation == FleetOperation::Verify) {
        // The facts are a copy of the image's: taken once.
        if (!pImage->facts.packet) pImage->facts.packet = pImage->image.PacketFacts();
        if (!pImage->facts.base) pImage->facts.base = pImage->image.BaseFacts();
      }
      m_images[i] = pImage;
    }
    if (!unit.keyFile.empty()) {
      auto& pKey = keys[unit.keyFile];
      if (!pKey) {
        pKey = std::make_shared<SharedKey>();
        const auto pText = ReadWhole(unit.keyFile);
        if (pText) {
          // Only the first line is the key: "abc\r\n" gives "abc", and a text without a line end
          // is taken whole. A file that begins with a line end gives an empty key and so the error
          // below.
          pKey->szKey = pText->substr(0, pText->find_first_of("\r\n"));
          std::fill(pText->begin(), pText->end(), '\0');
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
  // With 5 units, nJobs 0 gives 5 workers, 2 gives 2 and 8 gives 5.
  const std::size_t nWorkers =
      std::min(m_options.nJobs == 0 ? m_units.size() : m_options.nJobs, m_units.size());
  std::atomic<std::size_t> nNext{0};
  {
    // Leaving this block joins the threads, so every result is written before Run returns.
    std::vector<std::jthread> workers;
    workers.reserve(nWorkers);
    for (std::size_t w = 0; w < nWorkers; ++w) {
      workers.emplace_back([&] {
        // The atomic increment hands each index to one worker, so the elements of results need no
        // lock.
        for (std::size_t i = nNext++; i < m_units.size(); i = nNext++) {
          results[i] = RunUnit(i);
          m_observer.UnitEnded(i, results[i]);
        }
      });
    }
  }
  return results;
}

void Fleet::CancelAll() {
  m_bCancelled.store(true);
  // Held during the calls too: Attempt must take this mutex to clear its entry before it destroys
  // the bootloader, so p cannot dangle here.
  std::lock_guard<std::mutex> lock(m_activeMutex);
  for (IBootloader* p : m_active) {
    if (p != nullptr) p->CancelDownloadOperations();
  }
}

UnitResult Fleet::RunUnit(std::size_t nUnit) {
  const ManifestUnit& unit = m_units[nUnit];
  UnitResult result;
  result.szId = unit.szId;
  result.szDevice = unit.szDevice;
  result.szIdentity = unit.device.eKind == Kestrix::Communication::DeviceKind::Serial
                          ? SerialIdentity(m_options.sysRoot, unit.device.szPath)
                          : unit.szDevice;
  result.eOperation = unit.eOperation;
  if (unit.UsesSlot()) result.nSlot = unit.nSlot;
  const SharedImage* pImage = m_images[nUnit].get();
  if (pImage != nullptr) {
    result.szImageName = pImage->szName;
    result.szImageSha256 = pImage->image.Sha256Hex();
  }
  result.start = std::chrono::system_clock::now();
  // The duration spans all attempts and uses the steady clock, which a change of the system time
  // does not disturb.
  const auto started = std::chrono::steady_clock::now();
  const std::int32_t nRetries = unit.nRetries.value_or(m_options.nRetries);

  for (std::int32_t nAttempt = 1;; ++nAttempt) {
    if (m_bCancelled.load()) {
      result.eOutcome = Outcome::Cancelled;
      result.szDetail = nAttempt == 1 ? "cancelled before it started" : "cancelled";
      break;
    }
    m_observer.UnitStarted(nUnit, nAttempt);
    // An attempt that fails while opening the device never reaches the query and would otherwise
    // keep the version of the attempt before.
    result.szBootloaderVersion.clear();
    bool bRetryable = true;
    // A refused image or unreadable key was loaded once for the whole run, so another attempt
    // would meet the same fault: the device is not opened and nothing is retried.
    if (pImage != nullptr && !pImage->Refusal(unit.eVariant).empty()) {
      result.eOutcome = pImage->Fault(unit.eVariant);
      result.szDetail = pImage->Refusal(unit.eVariant);
      bRetryable = false;
    } else if (m_keys[nUnit] && !m_keys[nUnit]->szError.empty()) {
      result.eOutcome = Outcome::AccessDenied;
      result.szDetail = m_keys[nUnit]->szError;
      bRetryable = false;
    } else {
      Attempt(nUnit, result);
    }
    if (m_bCancelled.load() && !result.Ok()) {
      result.eOutcome = Outcome::Cancelled;
      result.szDetail = "cancelled";
    }
    // nRetries counts the attempts after the first: with 2, failures 1 and 2 go round again and
    // the third ends the loop.
    if (result.Ok() || result.eOutcome == Outcome::Cancelled || !bRetryable ||
        nAttempt > nRetries) {
      break;
    }
    result.nRetries = nAttempt;
    m_observer.UnitRetry(nUnit, result);
  }
  result.duration = std::chrono::steady_clock::now() - started;
  return result;
}

}  // namespace Bootload
