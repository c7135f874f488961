// LegacyBootloader: the IBootloader of older units, whose bootloader speaks a
// text protocol of single command bytes and free-form ASCII answers. An answer
// is complete when the line has been quiet for 250 ms.
//
// The object keeps no device: every operation that talks to the unit gets it
// as an argument, connects first (a probe, and a wake-up with a BREAK when the
// probe goes unanswered) and leaves the line at the speed it last set. It owns
// its answer buffer and its settings copy; the clock, when one is given,
// belongs to the caller and must outlive the object.
//
// Threads: the reception callback runs on the device's thread while an answer
// is awaited; every event is raised on the calling thread. Run one operation at
// a time; CancelDownloadOperations may come from any thread.
//
// Outcomes (see Outcome.h): a slot outside 0 to 3 is SlotRefused, no device
// DeviceError, an image that does not load ImageInvalid; a unit that stays
// silent (or has given no version answer before a slot listing) NoAnswer, one
// whose answer cannot be read UnitRejected, one whose link is gone (the device
// refused a command: a closed TCP connection, a vanished line) DeviceError, and
// a download then stops at once; a download whose checksum answer
// differs from the image UnitMismatch; a cancelled one Cancelled; the
// operations the protocol lacks, and a speed outside the list, NotOffered.
#pragma once

#include <bootloader/comms/DataPacket.h>
#include <bootloader/comms/EventArgs.h>
#include <bootloader/interface/BootloaderSettings.h>
#include <bootloader/interface/Bootloader_Base.h>
#include <bootloader/interface/IBootloaderCapabilities.h>
#include <bootloader/interface/TimeOuts.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader {

// The text-protocol variant, for older units (the opening comment tells how it
// differs from the interface's contract).
class LegacyBootloader : public Bootloader_Base, public IBootloaderCapabilities {
 public:
  // `pClock` null: the object runs on its own SystemClock.
  explicit LegacyBootloader(Clock* pClock = nullptr);

  // "ZO Ruvodurira DO d2.0o".
  std::string GetIBootloaderVersion() override;
  // The first line of the unit's version answer; keeps all its lines for
  // GetApplicationDetails. Empty when the unit does not answer.
  std::string GetBootLoaderVersion(ICommunicationDevice* icd) override;
  // Needs an earlier successful GetBootLoaderVersion. Writes names (from the
  // version lines), up to three CRCs and the active slot into the caller's
  // arrays as they are, never beyond their ends; nLength is not written.
  bool GetApplicationDetails(std::vector<std::string>& szAppDetails,
                             std::vector<std::int32_t>& nLength, std::vector<std::int32_t>& nCRC,
                             std::int32_t& nActiveSlot, ICommunicationDevice* icd) override;
  // Erases the slot (0 to 3) and sends the image in paced 128-byte blocks;
  // true when the unit reports the image checksum. Throws ImageFileError when
  // the file cannot be opened or read.
  bool DownloadApplication(std::int32_t slotnumber, const std::string& Filename,
                           ICommunicationDevice* commsdevice) override;
  // The same with a loaded image: its base view, as one run of bytes.
  bool DownloadApplication(std::int32_t slotnumber, const FirmwareImage& image,
                           ICommunicationDevice* commsdevice) override;
  // 9600, 19200, 38400, 57600 or 115200, for the data phase of later downloads.
  bool SetDownloadBaudRate(std::int32_t nBaudRate) override;
  // Slot 0 to 3; true when the unit answered and the confirmation was sent.
  bool EraseApplication(std::int32_t slotnumber, ICommunicationDevice* icd) override;
  // Not offered by the text protocol: false, nothing sent.
  bool SetRunningApplication(std::int32_t slotnumber, ICommunicationDevice* icd) override;
  // Not offered by the text protocol: false, nothing sent.
  bool UpdateBootloader(const std::string& key, const std::string& Filename,
                        ICommunicationDevice* commsdevice) override;
  using Bootloader_Base::UpdateBootloader;
  // This object (IBootloaderCapabilities.h): the speeds, the time-outs and the
  // access text.
  //@{
  IBootloaderCapabilities* Capabilities() override { return this; }
  const IBootloaderCapabilities* Capabilities() const override { return this; }
  //@}
  // The speeds of SetDownloadBaudRate.
  [[nodiscard]] std::span<const std::int32_t> DownloadSpeeds() const override;
  // Settings().SetUpdateAccessText.
  bool SetUpdateAccessText(std::string_view szText) override;

  // This object's copy of the fixed values; the erase confirmation constant
  // is the one used here.
  //@{
  BootloaderSettings& Settings() { return m_settings; }
  [[nodiscard]] const BootloaderSettings& Settings() const { return m_settings; }
  //@}

  // Time-outs (see TimeOuts.h for the classes and limits): Answer is the wait
  // for a query's answer (active slot, CRCs, erase challenge: 1000 ms),
  // ProgrammingInit the pause after the download start while the unit prepares
  // (5000 ms), Erase the pause after the erase confirmation (5000 ms),
  // VersionQuery the version answer (2000 ms). The scale also stretches the
  // probe (100 ms), the wake-up answer (1000 ms), the quiet gap that ends an
  // answer (250 ms), the cap of a flowing answer (10 s) and the last block's
  // answer allowance (2500 ms). A value outside the limits is refused: false,
  // outcome NotOffered, nothing changed.
  //@{
  bool SetTimeOut(TimeOutClass eClass, std::int32_t nMS) override;
  bool SetTimeOutScale(double dScale) override;
  [[nodiscard]] const TimeOuts& GetTimeOuts() const { return m_timeOuts; }
  //@}

 private:
  friend class LegacyBootloaderTestAccess;

  // The state of one answer wait.
  enum class EState { eWaiting = 0, eReceiving = 1, eComplete = 2, eTimedOut = 3 };

  bool TryConnect(ICommunicationDevice* icd);
  // Sends a command or block; false, with DeviceError noted, when the device
  // refused it because its link is gone.
  bool Send(ICommunicationDevice& icd, std::span<const std::uint8_t> bytes);
  // A download from the erase on, of the bytes a text unit receives.
  bool SendImage(std::int32_t slotnumber, std::span<const std::uint8_t> image,
                 ICommunicationDevice* commsdevice);
  // Collects one answer into m_rxDataPkt: the first chunk within `timeout` ms,
  // every further one within 250 ms of the previous. `command`, when given, is
  // sent once the wait listens, so that an answer at once is not lost.
  bool WaitOnReceive(ICommunicationDevice* icd, std::int64_t timeout,
                     std::span<const std::uint8_t> command = {});
  void ReceiveDataHandler(void* dataObj, const Kestrix::Communication::EventArgs& e);
  // The bytes of the last answer.
  std::vector<std::uint8_t> AnswerBytes();
  std::size_t AnswerSize();
  std::size_t ChunksReceived();

  std::optional<std::vector<std::string>> m_versions;
  // Written by the reception callback, read by the caller: guarded by m_rxMutex.
  Kestrix::Communication::DataPacket m_rxDataPkt;
  std::size_t m_rxChunks = 0;
  std::mutex m_rxMutex;
  ManualResetEvent m_rxEvent;
  std::int32_t m_downloadBaudRate;
  BootloaderSettings m_settings;
  TimeOuts m_timeOuts;
};

}  // namespace Bootloader
