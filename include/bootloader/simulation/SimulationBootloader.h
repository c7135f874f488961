// SimulationBootloader: an IBootloader that talks to no unit. It plays a unit
// with one application slot (slot 0) so that a host can be run and shown
// without hardware: fixed version texts, a slot query, an erase, and a download
// that really reads the image file and then lets time pass as the transfer at
// the chosen line speed would, with the status texts and progress of a real one.
//
// Every operation takes a device, as the interface requires, and ignores it
// (null is fine). The simulated unit lives as long as the object. The pauses
// (500 ms a slot query, 5000 ms an erase, the transfer time of every chunk) go
// through the clock: the caller's clock, when one is given, must outlive the
// object.
//
// Outcomes (see Outcome.h): a slot other than 0, or caller's arrays without an
// entry 0, is SlotRefused; a slot query after an erase UnitRejected; an image
// that does not load ImageInvalid; a cancelled download Cancelled; the
// operations the simulated unit lacks, and a speed outside the list,
// NotOffered.
#pragma once

#include <bootloader/interface/Bootloader_Base.h>
#include <bootloader/interface/IBootloaderCapabilities.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Bootloader {

// The simulated variant: a unit in memory, for demos and tests (the opening
// comment tells what it offers).
class SimulationBootloader : public Bootloader_Base, public IBootloaderCapabilities {
 public:
  // `pClock` null: the object runs in real time.
  explicit SimulationBootloader(Clock* pClock = nullptr);

  // "Simulation Bootloader SW v1.00a".
  std::string GetIBootloaderVersion() override;
  // "Simulation Bootloader Host v1.00a", at once.
  std::string GetBootLoaderVersion(ICommunicationDevice* commsdevice) override;
  // While slot 0 holds the application: after 500 ms, entry 0 of each array
  // gets its name, size and CRC, and nActiveSlot 0. The arrays are not resized;
  // when one of them has no entry 0, nothing is written and the result is false.
  // Once erased: false at once, nothing written.
  bool GetApplicationDetails(std::vector<std::string>& szAppDetails,
                             std::vector<std::int32_t>& nLength, std::vector<std::int32_t>& nCRC,
                             std::int32_t& nActiveSlot, ICommunicationDevice* commsdevice) override;
  // Slot 0 only: loads the file, erases the slot, then waits the transfer time
  // of every chunk of 8192 bytes on the abort event (cancel ends it, leaving
  // the slot erased). On success the file's version text becomes the name.
  // Throws ImageFileError when the file cannot be opened or read.
  bool DownloadApplication(std::int32_t slotnumber, const std::string& filename,
                           ICommunicationDevice* commsdevice) override;
  // The same with a loaded image: its base view.
  bool DownloadApplication(std::int32_t slotnumber, const FirmwareImage& image,
                           ICommunicationDevice* commsdevice) override;
  // Accepts 9600, 19200, 38400, 57600 and 115200.
  bool SetDownloadBaudRate(std::int32_t nBaudRate) override;
  // Slot 0 only: reports the erase, takes 5000 ms, leaves the slot empty.
  bool EraseApplication(std::int32_t slotnumber, ICommunicationDevice* commsdevice) override;
  // Not offered by the simulated unit: false at once.
  bool SetRunningApplication(std::int32_t slotnumber, ICommunicationDevice* commsdevice) override;
  // Not offered by the simulated unit: false at once.
  bool UpdateBootloader(const std::string& key, const std::string& Filename,
                        ICommunicationDevice* commsdevice) override;
  using Bootloader_Base::UpdateBootloader;
  // This object (IBootloaderCapabilities.h): the speeds only.
  //@{
  IBootloaderCapabilities* Capabilities() override { return this; }
  const IBootloaderCapabilities* Capabilities() const override { return this; }
  //@}
  // The speeds of SetDownloadBaudRate.
  [[nodiscard]] std::span<const std::int32_t> DownloadSpeeds() const override;

 private:
  // From the erase on; szVersion becomes the slot's name.
  bool SendImage(std::span<const std::uint8_t> image, const std::string& szVersion,
                 ICommunicationDevice* commsdevice);

  std::string m_applicationName;
  std::int32_t m_applicationSize;
  std::int32_t m_applicationCrc;
  std::int32_t m_applicationSlot;
  std::int32_t m_downloadBaudRate;
};

}  // namespace Bootloader
