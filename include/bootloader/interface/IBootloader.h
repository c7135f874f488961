// IBootloader: the one interface through which a host drives any bootloader
// variant: CQVDBootLoader (binary packet protocol), LegacyBootloader (text
// protocol of older units) and SimulationBootloader (no unit at all).
//
// Calling order: construct a variant, subscribe progress and status handlers,
// call one operation at a time (each operation that talks to the unit gets the
// open device), optionally call CancelDownloadOperations from another thread
// while a download runs, unsubscribe, release the object.
//
// Results. Every operation hands its result back as a boolean, a text, or a
// fixed text that the variant documents ("Invalid file version" from the
// packet variant's GetFileVersion); status events tell a person what went
// wrong, and LastOutcome tells a program why, by the one contract written in
// Outcome.h. No error crosses this interface as an exception, with two
// exceptions: an image file that the base reader (LegacyBootloader,
// SimulationBootloader) cannot open or read raises ImageFileError; and a device
// error while a CQVDBootLoader is built in Brenvik mode passes through from the
// device.
//
// Threads. Events are raised synchronously. Most come on the thread that runs
// the operation; the packet variant also raises the status "Packet CRC error"
// on the device's reception thread, so handlers must accept calls from another
// thread. CancelDownloadOperations may be called from any thread. Subscribing
// and unsubscribing take no lock: do them while no operation runs.
//
// Handlers get the raising bootloader as sender: an IBootloader* passed as
// void*. Texts are byte strings: a version text may hold any byte value, zero included.
// Devices are borrowed, never owned; a null device is "no device".
//
// What a variant offers beyond this interface (time-outs, the access text, the
// automatic speed, the speeds it takes, its copy of the slot table) is reached
// through Capabilities() (IBootloaderCapabilities.h), never by a cast.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>
#include <bootloader/comms/ReceiveData.h>
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/IBootloaderCapabilities.h>
#include <bootloader/interface/Outcome.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Bootloader {

using Kestrix::Communication::ICommunicationDevice;
using Kestrix::Communication::ReceiveData;

// The interface of every variant; the opening comment holds its contract.
class IBootloader {
 public:
  // Not copyable: an object holds its subscribers and its outcome.
  //@{
  IBootloader() = default;
  IBootloader(const IBootloader&) = delete;
  IBootloader& operator=(const IBootloader&) = delete;
  virtual ~IBootloader() = default;
  //@}

  // Name and version of the host-side variant; touches no device.
  virtual std::string GetIBootloaderVersion() = 0;
  // Version text of the unit's bootloader; empty when the unit did not answer.
  virtual std::string GetBootLoaderVersion(ICommunicationDevice* commsdevice) = 0;
  // Reads the unit's slot list: entry i describes slot i (name, length, CRC),
  // nActiveSlot the slot that runs or -1. Which entries are filled, and whether
  // the arrays are resized, is told by each variant.
  virtual bool GetApplicationDetails(std::vector<std::string>& szAppDetails,
                                     std::vector<std::int32_t>& nLength,
                                     std::vector<std::int32_t>& nCRC, std::int32_t& nActiveSlot,
                                     ICommunicationDevice* commsdevice) = 0;
  // Loads the S-record file and transfers it into the slot; true when the
  // variant's final checks passed.
  virtual bool DownloadApplication(std::int32_t slotnumber, const std::string& filename,
                                   ICommunicationDevice* commsdevice) = 0;
  // The same with an image already loaded, in any format (FirmwareImage.h):
  // the unit receives what the image's view for this variant holds, and
  // nothing is read from a file. Many objects may send one image at once. The
  // variants offer it; an implementation that does not returns false.
  virtual bool DownloadApplication(std::int32_t slotnumber, const FirmwareImage& image,
                                   ICommunicationDevice* commsdevice);
  // Asks a running download to stop; always true.
  virtual bool CancelDownloadOperations() = 0;
  // Stores the line speed for the data phase of later downloads.
  virtual bool SetDownloadBaudRate(std::int32_t nBaudRate) = 0;
  // Adds or removes a handler of the progress or the status events
  // (BootloaderProgressEventArgs, BootloaderStatusEventArgs). The four
  // subscriber operations always return true.
  //@{
  virtual bool SubscribeForProgress(const ReceiveData& RXDataHandler) = 0;
  virtual bool UnSubscribeForProgress(const ReceiveData& RXDataHandler) = 0;
  virtual bool SubscribeForStatus(const ReceiveData& RXDataHandler) = 0;
  virtual bool UnSubscribeForStatus(const ReceiveData& RXDataHandler) = 0;
  //@}
  // Erases the slot on the unit; true when the variant's final check passed.
  virtual bool EraseApplication(std::int32_t slotnumber, ICommunicationDevice* commsdevice) = 0;
  // Makes the slot the one that runs. Only the packet variant offers it; the
  // others return false at once.
  virtual bool SetRunningApplication(std::int32_t slotnumber,
                                     ICommunicationDevice* commsdevice) = 0;
  // The version text embedded in the image file; touches no device.
  virtual std::string GetFileVersion(const std::string& szFilename) = 0;
  // Replaces the unit's bootloader; only the packet variant, and only with the
  // configured access text as `key`.
  virtual bool UpdateBootloader(const std::string& key, const std::string& Filename,
                                ICommunicationDevice* commsdevice) = 0;
  // The same with an image already loaded (only the packet variant offers it).
  virtual bool UpdateBootloader(const std::string& key, const FirmwareImage& image,
                                ICommunicationDevice* commsdevice);
  // Why the last operation ended as it did (see Outcome.h). The three variants
  // keep it; an implementation that does not says NotOffered.
  [[nodiscard]] virtual Outcome LastOutcome() const { return Outcome::NotOffered; }
  // What the variant offers beyond this interface: the variant itself, or
  // null for an implementation that offers nothing more (the three variants
  // offer theirs).
  //@{
  [[nodiscard]] virtual IBootloaderCapabilities* Capabilities() { return nullptr; }
  [[nodiscard]] virtual const IBootloaderCapabilities* Capabilities() const { return nullptr; }
  //@}
};

}  // namespace Bootloader
