// Bootloader_Base: the shared body of LegacyBootloader and SimulationBootloader.
// It gives them their progress and status subscriber lists, the reports that
// raise those events, the abort event on which their downloads wait, and the
// lenient S-record reader with the final GetFileVersion.
//
// It also keeps the object's outcome (see Outcome.h) for both variants.
//
// The object owns its lists and its abort event; the clock, when one is given,
// belongs to the caller and must outlive the object.
#pragma once

#include <bootloader/interface/Clock.h>
#include <bootloader/interface/Events.h>
#include <bootloader/interface/IBootloader.h>
#include <bootloader/interface/SubscriberList.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Bootloader {

// Raised by the base reader for an image file that cannot be opened or read,
// or that is no regular file.
class ImageFileError : public std::runtime_error {
 public:
  // The file szPath and the OS's error number (errno), whose text what() holds.
  ImageFileError(const std::string& szPath, int nOsError);
  // `szReason` in the text instead of the OS error's own.
  ImageFileError(const std::string& szPath, int nOsError, const std::string& szReason);

  // The image file's path, and the OS's error number (0 for none).
  //@{
  [[nodiscard]] const std::string& Path() const { return m_path; }
  [[nodiscard]] int OsError() const { return m_osError; }
  //@}

 private:
  std::string m_path;
  int m_osError;
};

// The base of the variants: subscribers, the abort event, the outcome, the
// clock, and the base reader of S-record files.
class Bootloader_Base : public IBootloader {
 public:
  std::string GetIBootloaderVersion() override = 0;
  std::string GetBootLoaderVersion(ICommunicationDevice* commsdevice) override = 0;
  bool GetApplicationDetails(std::vector<std::string>& szAppDetails,
                             std::vector<std::int32_t>& nLength, std::vector<std::int32_t>& nCRC,
                             std::int32_t& nActiveSlot,
                             ICommunicationDevice* commsdevice) override = 0;
  bool DownloadApplication(std::int32_t slotnumber, const std::string& filename,
                           ICommunicationDevice* commsdevice) override = 0;
  // The loaded-image download as IBootloader offers it, unless a variant
  // sends it.
  using IBootloader::DownloadApplication;
  bool SetDownloadBaudRate(std::int32_t nBaudRate) override = 0;
  bool EraseApplication(std::int32_t slotnumber, ICommunicationDevice* commsdevice) override = 0;
  bool SetRunningApplication(std::int32_t slotnumber,
                             ICommunicationDevice* commsdevice) override = 0;
  bool UpdateBootloader(const std::string& key, const std::string& Filename,
                        ICommunicationDevice* commsdevice) override = 0;
  // Neither variant on this base offers the update: false, NotOffered.
  bool UpdateBootloader(const std::string& key, const FirmwareImage& image,
                        ICommunicationDevice* commsdevice) override;

  // The version text found after each "@(#)" marker of the file's image, 52
  // characters a marker; empty when there is none or the file holds no data
  // or is refused (see LoadFileForProgramming). Throws ImageFileError when the
  // file cannot be opened or read, or is no regular file; the outcome is
  // ImageInvalid when no version text came.
  std::string GetFileVersion(const std::string& szFilename) final;
  // Sets the abort event; always true.
  bool CancelDownloadOperations() override;
  bool SubscribeForProgress(const ReceiveData& progevent) override;
  bool UnSubscribeForProgress(const ReceiveData& progevent) override;
  bool SubscribeForStatus(const ReceiveData& progevent) override;
  bool UnSubscribeForStatus(const ReceiveData& progevent) override;
  [[nodiscard]] Outcome LastOutcome() const final;

  // Raises a status event with `data`.
  void ReportStatus(const std::string& data);
  // Raises a progress event with current * 100 / total, truncated toward zero
  // and not limited to 100.
  void ReportProgress(std::int32_t current, std::int32_t total);
  // Reads the S-record file: the data bytes of its type 1/2/3 (and 7/8) records
  // in file order. Replaces `buffer` and returns true when at least one byte was
  // found; otherwise leaves it untouched and returns false. A file that a text
  // unit could not receive faithfully (a wrong record checksum, a short record,
  // a character that is no hex digit in a data record, data records that are
  // not one ascending run without gaps or overlaps) also returns false, after a
  // status event that names the line. Throws ImageFileError when the file cannot be
  // opened or read, or is no regular file.
  bool LoadFileForProgramming(const std::string& szFilename, std::vector<std::uint8_t>& buffer);

 protected:
  // `pClock` null: the object runs on its own SystemClock.
  explicit Bootloader_Base(Clock* pClock = nullptr);

  // The clock that every pause and timed wait of the variant goes through.
  [[nodiscard]] Clock& GetClock() { return *m_clock; }

  ManualResetEvent m_abortEvent;  // set by CancelDownloadOperations
  OutcomeRecord m_outcome;        // the outcome LastOutcome reports

 private:
  SubscriberList m_ProgressEvent;
  SubscriberList m_StatusEvent;
  SystemClock m_systemClock;
  Clock* m_clock;
};

}  // namespace Bootloader
