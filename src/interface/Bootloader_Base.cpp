#include "core/SRecordReader.h"
#include "interface/BaseReaderText.h"
#include "interface/ImageFile.h"
#include "interface/OperationScope.h"

#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/interface/Bootloader_Base.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

namespace Bootloader {

ImageFileError::ImageFileError(const std::string& szPath, int nOsError)
    : std::runtime_error("cannot read image file '" + szPath +
                         "': " + std::generic_category().message(nOsError)),
      m_path(szPath),
      m_osError(nOsError) {}

ImageFileError::ImageFileError(const std::string& szPath, int nOsError, const std::string& szReason)
    : std::runtime_error("cannot read image file '" + szPath + "': " + szReason),
      m_path(szPath),
      m_osError(nOsError) {}

// Without a clock from the caller the object uses its own system clock, so m_clock is not null.
Bootloader_Base::Bootloader_Base(Clock* pClock)
    : m_clock(pClock != nullptr ? pClock : &m_systemClock) {}

// Sets the event and returns at once, without waiting for a running operation to stop.
bool Bootloader_Base::CancelDownloadOperations() { return m_abortEvent.Set(); }

Outcome Bootloader_Base::LastOutcome() const { return m_outcome.Last(); }

bool Bootloader_Base::SubscribeForProgress(const ReceiveData& progevent) {
  m_ProgressEvent.Subscribe(progevent);
  return true;
}

bool Bootloader_Base::UnSubscribeForProgress(const ReceiveData& progevent) {
  m_ProgressEvent.UnSubscribe(progevent);
  return true;
}

bool Bootloader_Base::SubscribeForStatus(const ReceiveData& progevent) {
  m_StatusEvent.Subscribe(progevent);
  return true;
}

bool Bootloader_Base::UnSubscribeForStatus(const ReceiveData& progevent) {
  m_StatusEvent.UnSubscribe(progevent);
  return true;
}

void Bootloader_Base::ReportStatus(const std::string& data) {
  m_StatusEvent.Raise(static_cast<IBootloader*>(this), BootloaderStatusEventArgs(data));
}

void Bootloader_Base::ReportProgress(std::int32_t current, std::int32_t total) {
  // In double precision current * 100 cannot overflow; the quotient is then
  // brought into the int32 range, and a zero total reports 0 instead of
  // dividing by zero.
  std::int32_t nPercent = 0;
  if (total != 0) {
    // Cut towards zero: 2 of 3 gives 66, not 67.
    const double dPercent = std::trunc(static_cast<double>(current) * 100.0 / total);
    constexpr double kMax = std::numeric_limits<std::int32_t>::max();
    constexpr double kMin = std::numeric_limits<std::int32_t>::min();
    // The limits come before the cast, because casting a double outside int32 is undefined;
    // 2147483647 of 1 would be 214748364700 percent and reports 2147483647.
    nPercent =
        static_cast<std::int32_t>(dPercent > kMax ? kMax : (dPercent < kMin ? kMin : dPercent));
  }
  m_ProgressEvent.Raise(static_cast<IBootloader*>(this), BootloaderProgressEventArgs(nPercent));
}

bool Bootloader_Base::LoadFileForProgramming(const std::string& szFilename,
                                             std::vector<std::uint8_t>& buffer) {
  ImageFileBytes content;
  const ImageFileRead read = ReadImageFile(szFilename, content);
  if (read.eOutcome == ImageFileReadOutcome::NotRegular) {
    throw ImageFileError(szFilename, read.nOsError, "not a regular file");
  }
  if (!read.Ok()) throw ImageFileError(szFilename, read.nOsError);
  std::vector<std::uint8_t> image;
  const Core::TextOutcome outcome = Core::DecodeText(content.Text(), image);
  if (!outcome.Ok()) {
    ReportStatus(BaseReaderFaultText(outcome));
    return false;
  }
  if (image.empty()) return false;
  // Not shrunk: the reserve past the data was never touched.
  buffer = std::move(image);
  return true;
}

std::string Bootloader_Base::GetFileVersion(const std::string& szFilename) {
  OperationScope op(m_outcome, Outcome::ImageInvalid);
  std::vector<std::uint8_t> image;
  std::string szVersion;
  // A throw for an unreadable file passes through to the caller; a refused file and one without a
  // version both give an empty text.
  if (LoadFileForProgramming(szFilename, image)) szVersion = Core::ScanVersion(image);
  op.Result(!szVersion.empty(), Outcome::ImageInvalid);
  return szVersion;
}

bool Bootloader_Base::UpdateBootloader(const std::string& /*key*/, const FirmwareImage& /*image*/,
                                       ICommunicationDevice* /*commsdevice*/) {
  // The base class ignores its arguments and answers that it offers no bootloader update.
  OperationScope op(m_outcome);
  return op.Fail(Outcome::NotOffered);
}

}  // namespace Bootloader
