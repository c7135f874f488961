// Image loading of CQVDBootLoader: an S-record file read in one go, decoded into
// the object's image by the loader core, and the status reports of the load;
// the version text of the loaded image, and the file-version query.
#include "interface/ImageFile.h"
#include "core/ImageLoader.h"
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "packet/StatusTexts.h"

#include "interface/OperationScope.h"
#include "platform/Platform.h"

#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootloader {

static_assert(Packet::kProgDataBytes == Core::kImageSizeBytes,
              "the object's image is the buffer the loader core fills");

namespace {

std::string RecordErrorText(const Core::ImageLoadResult& result) {
  const auto nLine = static_cast<std::int64_t>(result.nErrorLine);
  switch (result.eRecordError) {
    case Core::ImageRecordError::Malformed:
      return Packet::FillText(Packet::kStatusRecordMalformed, {nLine});
    case Core::ImageRecordError::BelowOrigin:
      return Packet::FillText(Packet::kStatusRecordBelowOrigin, {nLine});
    case Core::ImageRecordError::PastImage:
      return Packet::FillText(Packet::kStatusRecordPastImage,
                              {nLine, static_cast<std::int64_t>(Core::kImageSizeBytes)});
    case Core::ImageRecordError::NotHex:
      return Packet::FillText(Packet::kStatusRecordNotHex, {nLine});
    case Core::ImageRecordError::Checksum:
    case Core::ImageRecordError::None:
      break;
  }
  return Packet::kStatusChecksumError;
}

}  // namespace

bool CQVDBootLoader::LoadFileForProgramming(const std::string& szFileName,
                                            const Exchange* pWakeUp) {
  // The file is decoded as it is read, a piece at a time, never held whole.
  // The buffer is made at the first load: objects that only send loaded
  // images never hold one. The loader erases all of it first, so nothing
  // fills it before. A file that cannot be opened fails like a missing one:
  // nothing reported, the image left as it was (one that fails while it is
  // read leaves what was decoded of it).
  std::optional<Core::ImageTextDecoder> decoder;
  const auto openDecoder = [this, &decoder]() -> Core::ImageTextDecoder& {
    if (!m_pProgData) {
      m_pProgData = {Platform::AllocateLarge(Packet::kProgDataBytes), &Platform::FreeLarge};
    }
    if (!decoder) decoder.emplace(Core::ImageSpan(m_pProgData.get(), Core::kImageSizeBytes));
    return *decoder;
  };
  if (!ReadImageFileLines(szFileName, [&openDecoder](std::string_view szLines, bool /*bLast*/) {
         return openDecoder().Feed(szLines);
       }).Ok()) {
    return false;
  }
  const Core::ImageLoadResult result = openDecoder().Finish();
  m_nSizeOfProgFile = result.nSizeOfProgFile;
  if (result.ReportsOrigin()) {
    SendProgressMessage(Packet::FillText(Packet::kStatusApplyingOffset,
                                         {static_cast<std::int64_t>(result.nOrigin)}));
  }
  switch (result.eOutcome) {
    case Core::ImageLoadOutcome::Loaded:
      SendProgressMessage(Packet::FillText(Packet::kStatusFileLoaded, {m_nSizeOfProgFile}));
      return true;
    case Core::ImageLoadOutcome::RecordError:
      // Data past the image buffer is an image too large, not a broken one.
      if (result.eRecordError == Core::ImageRecordError::PastImage)
        m_outcome.Note(Outcome::ImageTooLarge);
      SendProgressMessage(RecordErrorText(result));
      // A download's line goes back to 9600 baud, as at the end of any exchange.
      if (pWakeUp != nullptr) SendSerialBreak(*pWakeUp);
      return false;
    case Core::ImageLoadOutcome::NoHeader:
      break;
  }
  return false;
}

bool CQVDBootLoader::UseImage(const FirmwareImage& image) {
  const ImageView& view = image.PacketView();
  if (!view.Ok()) {
    SendProgressMessage(view.szRefusal);
    m_outcome.Note(view.eFault);
    return false;
  }
  if (view.nOrigin != 0) {
    SendProgressMessage(
        Packet::FillText(Packet::kStatusApplyingOffset, {static_cast<std::int64_t>(view.nOrigin)}));
  }
  m_nSizeOfProgFile = view.nLength;
  SendProgressMessage(Packet::FillText(Packet::kStatusFileLoaded, {m_nSizeOfProgFile}));
  return true;
}

std::string CQVDBootLoader::GetFileVersion() {
  if (!m_pProgData) return {};
  return Core::FindVersionText(Core::ConstImageSpan(m_pProgData.get(), Core::kImageSizeBytes),
                               m_nSizeOfProgFile);
}

std::string CQVDBootLoader::GetFileVersion(const std::string& szFilename) {
  OperationScope op(m_outcome, Outcome::ImageInvalid);
  // No device comes with this call, so no wake-up after a record error.
  if (!LoadFileForProgramming(szFilename, nullptr)) {
    op.Fail(Outcome::ImageInvalid);
    return Packet::kInvalidFileVersion;
  }
  std::string szVersion = GetFileVersion();
  if (szVersion.empty()) {
    SendProgressMessage(Packet::kInvalidFileVersion);
    op.Fail(Outcome::ImageInvalid);
    return Packet::kInvalidFileVersion;
  }
  SendProgressMessage(Packet::kStatusFileVersion + szVersion);
  SendProgressMessage(Packet::FillText(Packet::kStatusSizeOfFile, {m_nSizeOfProgFile}));
  SendProgressMessage(
      Packet::FillText(Packet::kStatusNumberOfSectors, {Core::SectorCount(m_nSizeOfProgFile)}));
  op.Result(true);
  return szVersion;
}

std::optional<CQVDBootLoader::Transfer> CQVDBootLoader::TakeImage(const Exchange& x,
                                                                  const ImageSource& source) {
  if (source.pImage != nullptr) {
    if (!UseImage(*source.pImage)) return std::nullopt;
    // The view is the caller's: it is not kept past the operation.
    const ImageView& view = source.pImage->PacketView();
    return Transfer{
        .image = view.bytes, .nSizeOfProgFile = view.nLength, .szVersion = view.szVersion};
  }
  if (source.pFileName == nullptr || !LoadFileForProgramming(*source.pFileName, &x))
    return std::nullopt;
  return Transfer{.image = std::span<const std::uint8_t>(m_pProgData.get(), Packet::kProgDataBytes),
                  .nSizeOfProgFile = m_nSizeOfProgFile,
                  .szVersion = GetFileVersion()};
}

}  // namespace Bootloader
