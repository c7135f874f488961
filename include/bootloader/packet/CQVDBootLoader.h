// CQVDBootLoader: the packet-protocol bootloader of current units.
//
// It speaks binary frames (AA BF, type, size, payload, CRC-8) to the unit's
// bootloader over a borrowed device: it reads the bootloader version and the
// application slot table, erases a slot, chooses the running slot, reads the
// version text of an image file, downloads applications into a slot, and
// replaces the unit's bootloader itself. On a serial line it wakes the unit with a BREAK (or
// the unlock text) at 9600 baud before each exchange; on a UDPPort or an
// AsynchronousNetworkClient it does not.
//
// Ownership: the object owns its image buffer, its frame buffers, its CRC-8
// table and its own copy of the slot table and of the settings. Devices and the
// clock belong to the caller and must outlive every operation that uses them
// (the construction device also outlives the object in Brenvik mode, whose
// release sends a last BREAK on it). An operation that talks to the unit and is
// given no device fails at once. Threads: see IBootloader.h; the status
// "Packet CRC error" comes on the device's reception thread. An exception that a
// status handler throws there is caught; its text is reported on the caller's
// thread, as "Error - A status handler failed on the reception thread: <text>",
// when the operation next waits for an answer.
//
// Answers: the protocol has no sequence numbers, so an answer belongs to the
// request sent last. A frame that is ready when a request goes out is dropped.
// After a reply time-out the host listens 1000 ms longer (the late-answer
// window, kLateAnswerWindowMS): a frame that completes then answers its own
// request; only when none comes is "Comms timeout" reported. Every time-out
// therefore ends 1000 ms after the reply time-out. An acknowledgement has 1 to 7 payload bytes,
// byte 0 being 0; a longer or empty payload is never acceptance. On a serial line an acceptance
// counts once the line has stayed quiet for kAckSettleSerialMS after it: a refusal that arrives
// meanwhile shows that it was an earlier request's acceptance repeated, and the request counts as
// refused. A download, an erase and a choice of the running slot read the table back and succeed
// only when the unit's entry holds what was written; a table write whose answer never comes is read
// back too and counts when the unit holds it. A request whose acceptance the outcome rests on (a
// Commit, an Extended bootload commit, the Bootloader-update commit, a table write) goes out only
// once 300 ms have passed since the last acceptance the host took (kStaleAnswerWindowMS), and what
// arrived meanwhile is dropped: a copy of an earlier acceptance that arrives up to 250 ms behind it
// cannot answer that request.
//
// Outcomes (see Outcome.h): a slot outside 0 to 3 or the unit's slots is
// SlotRefused, no device DeviceError, a wrong or unset update key
// AccessDenied, an image that does not load or holds no version text
// ImageInvalid, one of 31 sectors or more (or above the bootloader limit)
// ImageTooLarge; a step the unit refuses, or answers with a reply that is no
// acknowledgement or no usable table, is UnitRejected, one it leaves
// unanswered NoAnswer, one whose request the device refused because its link is gone (a closed TCP
// connection, a vanished serial line) DeviceError, at once and without retries; a read-back that
// does not hold what was written is UnitMismatch; a cancelled download Cancelled; a line speed
// outside the list NotOffered.
#pragma once

#include <bootloader/core/SlotRecord.h>
#include <bootloader/interface/BootloaderSettings.h>
#include <bootloader/interface/Clock.h>
#include <bootloader/interface/Events.h>
#include <bootloader/interface/IBootloader.h>
#include <bootloader/interface/IBootloaderCapabilities.h>
#include <bootloader/interface/SubscriberList.h>
#include <bootloader/interface/TimeOuts.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader {

namespace Core {
class FrameParser;
}

// The slot-table entry, the version words and HoldsImage, under the names the
// bootloader's users know.
using Core::AppStruct;
using Core::HoldsImage;
using Core::SFirmwareVersionDetails;

// The packet-protocol variant, for current units (the opening comment tells how
// it differs from the interface's contract).
class CQVDBootLoader : public IBootloader, public IBootloaderCapabilities {
 public:
  // `commsdevice` may be null. In Brenvik mode (`bBrenvik`) the device is held
  // in BREAK, closed and reopened here, the unit is never woken afterwards, and
  // release sends one 100 ms BREAK on it; a device error of SetBreakState or
  // Close passes through. `nBreakLength` below 50 ms counts as 50.
  CQVDBootLoader(bool bBreakEnabled, ICommunicationDevice* commsdevice, bool bBrenvik,
                 std::int32_t nBreakLength, bool bBreakUNLKEnabled, Clock* pClock = nullptr);
  // No device until the first operation; a BREAK of 300 ms.
  CQVDBootLoader(bool bBreakEnabled, bool bBreakUNLKEnabled, Clock* pClock = nullptr);
  ~CQVDBootLoader() override;

  // The shared body of both constructors.
  void Construct(bool bBreakEnabled, ICommunicationDevice* commsdevice, bool bBrenvik,
                 std::int32_t nBreakLength, bool bBreakUNLKEnabled);
  // The teardown: in Brenvik mode the closing BREAK, once.
  void ExitBootloader();
  // Releases the object (runs ExitBootloader).
  virtual void Dispose();

  std::string GetIBootloaderVersion() override;
  std::string GetBootLoaderVersion(ICommunicationDevice* commsdevice) override;
  // Replaces each array by one with exactly one entry per slot of the unit.
  bool GetApplicationDetails(std::vector<std::string>& szAppDetails,
                             std::vector<std::int32_t>& nLength, std::vector<std::int32_t>& nCRC,
                             std::int32_t& nActiveSlot, ICommunicationDevice* commsdevice) override;
  bool DownloadApplication(std::int32_t slotnumber, const std::string& filename,
                           ICommunicationDevice* commsdevice) override;
  // The same with a loaded image: its packet view, origin and length as the
  // S-record loader would give them; nothing is read from a file.
  bool DownloadApplication(std::int32_t slotnumber, const FirmwareImage& image,
                           ICommunicationDevice* commsdevice) override;
  // Sets a flag that stays pending until a download acts on it.
  bool CancelDownloadOperations() override;
  // A speed of Core::kLineSpeeds (<bootloader/core/LineSpeeds.h>): 2400 to 115200.
  bool SetDownloadBaudRate(std::int32_t nBaudRate) override;
  bool SubscribeForProgress(const ReceiveData& progevent) override;
  bool UnSubscribeForProgress(const ReceiveData& progevent) override;
  bool SubscribeForStatus(const ReceiveData& progevent) override;
  bool UnSubscribeForStatus(const ReceiveData& progevent) override;
  bool EraseApplication(std::int32_t slotnumber, ICommunicationDevice* commsdevice) override;
  bool SetRunningApplication(std::int32_t slotnumber, ICommunicationDevice* commsdevice) override;
  std::string GetFileVersion(const std::string& szFilename) override;
  bool UpdateBootloader(const std::string& key, const std::string& Filename,
                        ICommunicationDevice* commsdevice) override;
  bool UpdateBootloader(const std::string& key, const FirmwareImage& image,
                        ICommunicationDevice* commsdevice) override;
  [[nodiscard]] Outcome LastOutcome() const override;
  // This object (IBootloaderCapabilities.h): every capability is offered.
  //@{
  IBootloaderCapabilities* Capabilities() override { return this; }
  const IBootloaderCapabilities* Capabilities() const override { return this; }
  //@}
  // The speeds of SetDownloadBaudRate.
  [[nodiscard]] std::span<const std::int32_t> DownloadSpeeds() const override;
  // Settings().SetUpdateAccessText.
  bool SetUpdateAccessText(std::string_view szText) override;

  // The host's copy of a slot's table entry as last read from the unit (and as
  // changed by this object's writes since); empty for a slot outside the count
  // of the last table read, so always empty before the first read.
  [[nodiscard]] std::optional<AppStruct> SlotTableEntry(std::int32_t nSlot) const override;

  // This object's copy of the fixed values (unlock mask, update access text).
  BootloaderSettings& Settings() { return m_settings; }

  // Time-outs (see TimeOuts.h for the classes and limits): Answer is the reply
  // time-out of every request (5000 ms serial, 2000 ms network),
  // ProgrammingInit the Programming init's acknowledgement (20000 ms), Erase
  // the acknowledgement of an erase's table write (the reply time-out unless
  // set), VersionQuery the bootloader version reply (2000 ms). The scale also
  // stretches the late-answer window. A value outside the limits is refused:
  // false, outcome NotOffered, nothing changed. Take effect at the next wait.
  //@{
  bool SetTimeOut(TimeOutClass eClass, std::int32_t nMS) override;
  bool SetTimeOutScale(double dScale) override;
  [[nodiscard]] const TimeOuts& GetTimeOuts() const { return m_timeOuts; }
  //@}

  // Automatic download speed (serial lines; off by default, when the download
  // speed is tried once). A download or update then tries 115200 first and, each
  // time the unit or the line does not take the change, the next lower speed,
  // down to the speed the unit was woken at; reports "Baud rate {0} not
  // acknowledged" for each refusal and "Downloading at {0} baud" for the
  // speed taken. The configured download speed is left as it was.
  //@{
  void SetAutoBaudRate(bool bAuto) override { m_autoBaudRate = bAuto; }
  [[nodiscard]] bool AutoBaudRate() const override { return m_autoBaudRate; }
  //@}
  // The line speed of the last download's or update's data phase; 0 before
  // one reached it, and on a network device.
  [[nodiscard]] std::int32_t DataPhaseBaudRate() const override { return m_dataPhaseBaudRate; }

 protected:
  // true: runs ExitBootloader; false: nothing.
  virtual void Dispose(bool bDisposing);

 private:
  /// \cond PRIVATE
  // The API reference leaves the object's inner working out; its nested step
  // types would otherwise get a section link without a section.
  friend class CQVDBootLoaderTestAccess;
  // What the steps of one operation share, passed down as arguments
  // (src/packet/Exchange.h): the exchange with the unit, what a step came to,
  // what a transfer sends and from where, how a sector is sealed.
  struct Exchange;
  class StepResult;
  struct Transfer;
  struct ImageSource;
  struct SectorSeal;
  class ExchangeScope;
  class ScopedPacketTimeOut;
  class ScopedWakeUpSuppression;
  // Whether the device took a request, or refused it because its link is gone
  // (a TCP peer that closed, a vanished line): then no answer can come.
  enum class Delivery { Sent, LinkGone };
  // Whether a slot-table read opens with the wake-up, or runs within the
  // exchange that a table write opened (m_bBreakTempDisable).
  enum class WakeUp { Send, AlreadyAwake };
  // How a download's steps ended, and whether the closing pause is due.
  struct DownloadEnd {
    bool bResult = false;
    bool bPauseAfter = false;
  };

  // Exchange and answer pairing (Exchange.cpp).
  void SubscribeForReceptionOnDevice(const Exchange& x);
  void UnSubscribeForReceptionOnDevice(const Exchange& x);
  void EventHandler(void* dataObj, const Kestrix::Communication::EventArgs& evts);
  Delivery SendFrame(const Exchange& x, std::uint8_t ucType,
                     std::span<const std::uint8_t> payload = {});
  Delivery TransmitRequest(const Exchange& x, std::span<const std::uint8_t> frame);
  // Just before a request goes out: a frame ready now answers an earlier one.
  void DropStaleAnswer();
  // Before a request whose acceptance the outcome rests on: waits out
  // kStaleAnswerWindowMS since the last acceptance taken and drops what
  // arrived meanwhile.
  void LetStaleAnswersPass(const Exchange& x);
  // Waits up to nTimeOutMS (and the late-answer window) for the answer to the
  // request sent last; true when a frame was taken into m_PacketData.
  bool GetPacket(const Exchange& x, Delivery eSent, std::int32_t nTimeOutMS);
  StepResult ReceiveAck(const Exchange& x, Delivery eSent, std::int32_t nTimeOutMS);
  // Takes a frame that completed after an accepted acknowledgement; true when
  // it refuses.
  bool TakeSecondRefusal();
  // Reports, on the caller's thread, a status handler's failure on the
  // reception thread.
  void ReportReceptionHandlerFailure();
  void KeepReceptionHandlerFailure(const std::string& szText);
  [[nodiscard]] std::uint8_t CRC8_SingleByte(std::uint8_t lastcrc, std::uint8_t newdata) const;

  // Wake-up (WakeUp.cpp): the break/unlock sequence.
  void SendSerialBreak(const Exchange& x);

  // The object (Construction.cpp): the reports and the time-outs.
  void SendProgressMessage(const std::string& data);
  void SendProgressMessage(std::int32_t progress, std::int32_t outof);
  void SendErrorProgressMessage();
  [[nodiscard]] std::int32_t DefaultPacketTimeOutMS(bool bNetwork) const;
  // The wait of eClass whose protocol value is nDefaultMS, as the host set it.
  [[nodiscard]] std::int32_t TimeOutMS(TimeOutClass eClass, std::int64_t nDefaultMS) const;
  [[nodiscard]] Clock& GetClock() { return *m_clock; }

  // Command packets (Commands.cpp).
  StepResult SendProgInitPacket(const Exchange& x, std::int32_t nAppNumber, std::int32_t nSectors);
  StepResult SendDownLoadPacket(const Exchange& x, std::uint32_t nAddress,
                                const std::vector<std::uint8_t>& szData);
  StepResult SendCommitPacket(const Exchange& x, std::uint8_t nSector, std::uint8_t cSectorCrc);
  StepResult SendExtendedBootloadCommitPacket(const Exchange& x, std::uint8_t nSector,
                                              std::uint8_t cSectorCrc, std::uint8_t cUnlock);
  StepResult SetBaudRate(const Exchange& x, std::int32_t nBaudRate);
  // The speed change before a data phase: the download speed, or the
  // automatic choice. True when the unit took one, which `transfer` then
  // carries; otherwise reports "Failed to set baud rate".
  bool StartDataPhaseSpeed(const Exchange& x, Transfer& transfer);
  // The speed the unit took, if any.
  std::optional<std::int32_t> ChooseDataPhaseSpeed(const Exchange& x);
  // Time that nBytes take on a serial line at its present speed; 0 elsewhere.
  [[nodiscard]] std::int64_t LineTimeMS(const Exchange& x, std::size_t nBytes) const;

  // Version query (VersionQuery.cpp) and slot table (SlotTable.cpp).
  StepResult GetBootloaderVersionInternal(const Exchange& x, SFirmwareVersionDetails* psVersion);
  StepResult GetApplicationDetailsWorker(const Exchange& x);
  StepResult GetApplicationDetails(const Exchange& x, WakeUp eWakeUp = WakeUp::Send);
  StepResult SetAppDetails(const Exchange& x, std::int32_t nTimeOutMS);
  // After a read-back: true when the unit's entry for nSlot has the length,
  // inverse, CRC and active flag of `expected`; otherwise reports what it holds.
  bool ReadBackMatches(std::int32_t nSlot, const AppStruct& expected);
  // EraseApplication between subscribing and its closing wake-up.
  bool EraseSlot(const Exchange& x, std::int32_t slotnumber);

  // Image (ImageFile.cpp): loads an S-record file into m_pProgData (allocated
  // at the first load); a record error ends with the wake-up on pWakeUp's
  // device, if any. The version text in it. UseImage takes a loaded image,
  // reporting as a load does. TakeImage gives what the operation sends.
  bool LoadFileForProgramming(const std::string& szFileName, const Exchange* pWakeUp);
  std::string GetFileVersion();
  bool UseImage(const FirmwareImage& image);
  std::optional<Transfer> TakeImage(const Exchange& x, const ImageSource& source);

  // Download (Download.cpp): from the slot check to the closing pause, and the
  // steps between subscribing and unsubscribing.
  bool Download(std::int32_t slotnumber, const ImageSource& source,
                ICommunicationDevice* commsdevice);
  DownloadEnd DownloadToSlot(const Exchange& x, std::int32_t slotnumber, const ImageSource& source);

  // Sector engine (SectorEngine.cpp) over a transfer, its two failure
  // endings, and the CRCs.
  StepResult DownLoadApplicationInternal(const Exchange& x, const Transfer& transfer,
                                         SectorSeal seal);
  StepResult CancelEnding();
  StepResult CommitEnding(const Exchange& x, const Transfer& transfer, Outcome eCommitCause);
  [[nodiscard]] std::uint8_t ImageCrc(const Transfer& transfer, std::size_t nOffset,
                                      std::size_t nLength) const;
  // The image's bytes from nFrom into `out`, erased bytes past its end.
  static void ImageBytes(const Transfer& transfer, std::size_t nFrom, std::span<std::uint8_t> out);

  // Bootloader self-update (BootloaderUpdate.cpp).
  bool Update(const std::string& key, const ImageSource& source, ICommunicationDevice* commsdevice);
  bool UpdateWithin(const Exchange& x, const ImageSource& source);
  StepResult SendBootloaderUpdateInitPacket(const Exchange& x, std::uint8_t* pcVersionCRC);
  StepResult SendBootloderUpdateCommit(const Exchange& x, std::uint8_t cCRC,
                                       std::uint8_t cUnlockKey);

  Clock* m_clock;
  SystemClock m_systemClock;
  BootloaderSettings m_settings;
  TimeOuts m_timeOuts;

  ICommunicationDevice* m_commsdeviceForDestructor = nullptr;
  bool m_bNewStyleBootloading = false;
  SubscriberList m_ProgressEvent;
  SubscriberList m_StatusEvent;
  bool m_bGotAppdetailsPriorToDownload = false;
  ICommunicationDevice* m_CommsInterface = nullptr;
  std::array<std::uint8_t, 256> m_ucCRC8Table{};
  std::int32_t m_PacketTimeOutMS = 0;
  bool m_bBreakTempDisable = false;
  bool m_bBrenvik = false;
  bool m_bEnableBreak = false;
  bool m_bEnableUNLKBreak = false;
  std::int32_t m_nBreakLength = 0;
  std::int32_t m_nSystemDefinedApplications = 0;
  std::int32_t m_SelectedApp = 0;
  ReceiveData m_ReceiveData;
  // The frame parser holds the parser state and the payload of the frame being
  // received or last received; it and m_bPacketReady are shared with the
  // reception thread under m_parserMutex.
  std::unique_ptr<Core::FrameParser> m_parser;
  bool m_bPacketReady = false;
  std::vector<std::uint8_t> m_readyData;  // payload of the ready frame
  // While GetPacket waits: the first frame then is its answer, seen by the
  // wait at once; a frame behind it (during the pause after a network frame,
  // which the wait takes too) is kept as the last frame that came after the
  // answer was taken.
  bool m_awaitingAnswer = false;
  bool m_answerSeen = false;
  bool m_followingReady = false;
  std::vector<std::uint8_t> m_followingData;
  std::mutex m_parserMutex;
  // When GetPacket last took an acceptance (m_clock's time); none yet: nullopt.
  std::optional<std::int64_t> m_lastAcceptanceAtMS;
  OutcomeRecord m_outcome;
  // Text of an exception that a status handler threw on the reception thread,
  // not yet reported; under m_parserMutex.
  std::optional<std::string> m_receptionHandlerError;
  // The payload of the frame that GetPacket took last, and its size.
  std::vector<std::uint8_t> m_PacketData;
  std::int32_t m_PacketSize = 0;
  std::int32_t m_nSizeOfProgFile = 0;
  std::int32_t mDownloadPacketSize = 0;
  AutoResetEvent m_ewh;
  // kProgDataBytes once a file was loaded; a buffer of the platform's large pages.
  std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)> m_pProgData{nullptr, nullptr};
  std::int32_t m_DownloadBaudRate = 0;
  bool m_autoBaudRate = false;
  std::int32_t m_dataPhaseBaudRate = 0;
  std::atomic<bool> m_RequestCancel{false};
  std::string m_BootLoaderVersion;
  // This object's copy of the unit's slot table.
  std::array<AppStruct, 4> sAppDetails{};
  /// \endcond
};

}  // namespace Bootloader
