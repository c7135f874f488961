#include "core/SRecordReader.h"
#include "core/StatusText.h"
#include "simulation/SimulationConstants.h"

#include "interface/OperationScope.h"

#include <bootloader/core/LineSpeeds.h>
#include <bootloader/simulation/SimulationBootloader.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Bootloader {

using namespace Simulation;

namespace {

// The line speeds from the speed the unit starts at up, as the text units take them.
bool IsSimulatedSpeed(std::int32_t nBaudRate) {
  return Core::IsLineSpeed(nBaudRate) && nBaudRate >= kInitialDownloadBaudRate;
}

}  // namespace

SimulationBootloader::SimulationBootloader(Clock* pClock)
    : Bootloader_Base(pClock),
      m_applicationName(kInitialApplicationName),
      m_applicationSize(kInitialApplicationSizeBytes),
      m_applicationCrc(kInitialApplicationCrc),
      m_applicationSlot(0),
      m_downloadBaudRate(kInitialDownloadBaudRate) {}

std::string SimulationBootloader::GetIBootloaderVersion() { return kHostVersion; }

std::string SimulationBootloader::GetBootLoaderVersion(ICommunicationDevice* /*commsdevice*/) {
  OperationScope op(m_outcome);
  op.Result(true);
  return kUnitVersion;
}

bool SimulationBootloader::GetApplicationDetails(std::vector<std::string>& szAppDetails,
                                                 std::vector<std::int32_t>& nLength,
                                                 std::vector<std::int32_t>& nCRC,
                                                 std::int32_t& nActiveSlot,
                                                 ICommunicationDevice* /*commsdevice*/) {
  OperationScope op(m_outcome);
  // The slot is -1 after an erase or a cancelled download, so the query is refused until a
  // download completes. Every refusal here comes before the first write and leaves the caller's
  // values as they were.
  if (m_applicationSlot != 0) return op.Fail(Outcome::UnitRejected);
  // Entry 0 is written into the caller's arrays as they are; an array without
  // one cannot take the answer.
  if (szAppDetails.empty() || nLength.empty() || nCRC.empty()) {
    return op.Fail(Outcome::SlotRefused);
  }
  GetClock().SleepMS(kSlotQueryMS);
  szAppDetails[0] = m_applicationName;
  nLength[0] = m_applicationSize;
  nCRC[0] = m_applicationCrc;
  nActiveSlot = m_applicationSlot;
  return op.Result(true);
}

bool SimulationBootloader::DownloadApplication(std::int32_t slotnumber, const std::string& filename,
                                               ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome, Outcome::ImageInvalid);
  // A cancel made before this download is forgotten.
  m_abortEvent.Reset();
  if (slotnumber != 0) return op.Fail(Outcome::SlotRefused);

  std::vector<std::uint8_t> image;
  // The abort event is reset before the file is loaded, so a cancel that arrives during the load
  // is not wiped and can still stop SendImage.
  if (!LoadFileForProgramming(filename, image)) return op.Fail(Outcome::ImageInvalid);
  return op.Result(SendImage(image, Core::ScanVersion(image), commsdevice));
}

bool SimulationBootloader::DownloadApplication(std::int32_t slotnumber, const FirmwareImage& image,
                                               ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome, Outcome::ImageInvalid);
  m_abortEvent.Reset();
  if (slotnumber != 0) return op.Fail(Outcome::SlotRefused);
  const ImageView& view = image.BaseView();
  // A refused view carries its own text and outcome; both are passed on, and the unit is not
  // erased.
  if (!view.Ok()) {
    ReportStatus(view.szRefusal);
    return op.Fail(view.eFault);
  }
  return op.Result(SendImage(view.bytes, view.szVersion, commsdevice));
}

bool SimulationBootloader::SendImage(std::span<const std::uint8_t> image,
                                     const std::string& szVersion,
                                     ICommunicationDevice* commsdevice) {
  OperationScope op(m_outcome, Outcome::ImageInvalid);
  // The reported size is a signed 32-bit number.
  if (image.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return op.Fail(Outcome::ImageTooLarge);
  }
  const auto nImageLength = static_cast<std::int32_t>(image.size());

  // The result needs no check, because the erase refuses only slots other than 0. From here until
  // the end of the loop the unit holds no application.
  EraseApplication(0, commsdevice);
  // Read once, so the whole download is timed at one speed even if a status or progress handler
  // sets another.
  const std::int32_t nBaudRate = m_downloadBaudRate;
  if (nBaudRate != kInitialDownloadBaudRate)
    ReportStatus(Core::FillText(kStatusChangingBaudrate, {nBaudRate}));
  ReportStatus(Core::FillText(kStatusFlashSector, {0}));

  std::int32_t nOffset = 0;
  std::int32_t nChunk = 0;
  // Sector 0 was announced before the loop, so the first one announced inside it is 1.
  std::int32_t nSector = 1;
  while (nOffset < nImageLength) {
    // The last chunk may be short, which also keeps nOffset from passing nImageLength. An empty
    // image skips the loop and is recorded with size 0.
    const std::int32_t nBytes = std::min(nImageLength - nOffset, kChunkSizeBytes);
    // The time that nBytes take on the line at nBaudRate.
    const auto nChunkMS = static_cast<std::int64_t>(
        std::ceil((kBitsPerByte * kMSPerSecond / nBaudRate) * static_cast<double>(nBytes)));
    // Rounded up to whole milliseconds: 8192 bytes at 9600 baud take 8533.3 ms and wait 8534. This
    // is the only place where a cancel is noticed, and it leaves the slot at -1.
    if (GetClock().WaitMS(m_abortEvent, nChunkMS)) return op.Fail(Outcome::Cancelled);
    // True for chunks 0, 8, 16 and so on, thus once per 65536 bytes. An image of 100000 bytes has
    // 13 chunks and announces sectors 1 and 2 here.
    if (nChunk % kChunksPerSector == 0) {
      GetClock().SleepMS(kSectorStartMS);
      ReportStatus(Core::FillText(kStatusFlashSector, {nSector}));
      ++nSector;
    }
    ++nChunk;
    nOffset += nBytes;
    ReportProgress(nOffset, nImageLength);
  }

  // Reached only after the last chunk; setting the slot back to 0 makes GetApplicationDetails
  // answer again.
  m_applicationName = szVersion;
  m_applicationSize = nImageLength;
  m_applicationSlot = 0;
  return op.Result(true);
}

bool SimulationBootloader::SetDownloadBaudRate(std::int32_t nBaudRate) {
  OperationScope op(m_outcome);
  if (!IsSimulatedSpeed(nBaudRate)) return op.Fail(Outcome::NotOffered);
  m_downloadBaudRate = nBaudRate;
  return op.Result(true);
}

std::span<const std::int32_t> SimulationBootloader::DownloadSpeeds() const {
  return Core::LineSpeedsFrom(kInitialDownloadBaudRate);
}

bool SimulationBootloader::EraseApplication(std::int32_t slotnumber,
                                            ICommunicationDevice* /*commsdevice*/) {
  OperationScope op(m_outcome);
  if (slotnumber != 0) return op.Fail(Outcome::SlotRefused);
  ReportStatus(kStatusErasingApplication);
  GetClock().SleepMS(kEraseMS);
  m_applicationSlot = -1;
  return op.Result(true);
}

bool SimulationBootloader::SetRunningApplication(std::int32_t /*slotnumber*/,
                                                 ICommunicationDevice* /*commsdevice*/) {
  OperationScope op(m_outcome);
  return op.Fail(Outcome::NotOffered);
}

bool SimulationBootloader::UpdateBootloader(const std::string& /*key*/,
                                            const std::string& /*Filename*/,
                                            ICommunicationDevice* /*commsdevice*/) {
  OperationScope op(m_outcome);
  return op.Fail(Outcome::NotOffered);
}

}  // namespace Bootloader
