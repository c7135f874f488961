// FirmwareImage: one read of an image file in any format, decoded into the
// address image and the two views the variants send, then frozen and shared.
#include <bootloader/interface/FirmwareImage.h>

#include <bootloader/core/Frame.h>
#include <bootloader/core/Sha256.h>
#include <bootloader/core/SlotRecord.h>

#include "core/ImageFormats.h"
#include "core/ImageLoader.h"
#include "core/LegacyCodec.h"
#include "core/SRecordReader.h"
#include "interface/BaseReaderText.h"
#include "interface/ImageFile.h"
#include "interface/ImageFormatMapping.h"
#include "interface/ImageTexts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>

namespace Bootloader {

struct FirmwareImage::Data {
  std::string szName;
  Outcome eFault = Outcome::ImageInvalid;
  std::string szError;
  ImageFormat eFormat = ImageFormat::Auto;
  std::string szSha256;
  std::vector<ImageRange> ranges;
  // The views' spans point into these; the Data never moves once built.
  std::unique_ptr<std::uint8_t[]> packetBytes;
  std::vector<std::uint8_t> baseBytes;
  ImageView packet;
  ImageView base;
};

namespace {

// Puts plain words to the two outcomes that explain themselves and leaves the rest to the system's
// error text, with EIO standing in when no error number was recorded.
std::string FileReadText(const ImageFileRead& read) {
  switch (read.eOutcome) {
    case ImageFileReadOutcome::NoFile:
      return "no such file";
    case ImageFileReadOutcome::NotRegular:
      return "not a regular file";
    case ImageFileReadOutcome::Unreadable:
    case ImageFileReadOutcome::Read:
      break;
  }
  return std::generic_category().message(read.nOsError != 0 ? read.nOsError : EIO);
}

// The packet view's bytes, built in a buffer of the whole image size that
// the loader or the render fills entirely (so nothing fills it before), kept
// as they are unless the image takes less than half of it: no second copy of
// a large image, no 2 MiB held for a small one.
std::unique_ptr<std::uint8_t[]> ImageBuffer() {
  return std::make_unique_for_overwrite<std::uint8_t[]>(Core::kImageSizeBytes);
}

std::unique_ptr<std::uint8_t[]> KeptImage(std::unique_ptr<std::uint8_t[]> image,
                                          std::size_t nLength) {
  if (nLength > Core::kImageSizeBytes / 2) return image;
  auto kept = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(nLength, 1));
  std::copy_n(image.get(), nLength, kept.get());
  return kept;
}

void RefuseBoth(FirmwareImage::Data& data, Outcome eFault, const std::string& szWhy) {
  // Both views are reset first, so no bytes, length or version from earlier work stay beside the
  // refusal.
  data.packet = ImageView{};
  data.base = ImageView{};
  data.packet.eFault = data.base.eFault = eFault;
  data.packet.szRefusal = data.base.szRefusal = szWhy;
}

// The packet view of an S-record text: the packet loader itself.
void BuildPacketFromSRecord(std::string_view szText, FirmwareImage::Data& data) {
  std::unique_ptr<std::uint8_t[]> image = ImageBuffer();
  const Core::ImageLoadResult result =
      Core::DecodeImageText(szText, Core::ImageSpan(image.get(), Core::kImageSizeBytes));
  ImageView& view = data.packet;
  if (result.eOutcome == Core::ImageLoadOutcome::NoHeader) {
    view.szRefusal = "line 1: no S0 header record";
    return;
  }
  if (result.eOutcome == Core::ImageLoadOutcome::RecordError) {
    const std::string szLine = "line " + std::to_string(result.nErrorLine) + ": ";
    switch (result.eRecordError) {
      case Core::ImageRecordError::Checksum:
        view.szRefusal = szLine + "bad checksum";
        break;
      case Core::ImageRecordError::Malformed:
        view.szRefusal = szLine + "record shorter than its count, or its count too small";
        break;
      case Core::ImageRecordError::BelowOrigin:
        view.szRefusal = szLine + "record below the first data record's address";
        break;
      case Core::ImageRecordError::PastImage:
        view.eFault = Outcome::ImageTooLarge;
        view.szRefusal =
            szLine + "data past the image's " + std::to_string(Core::kImageSizeBytes) + " bytes";
        break;
      case Core::ImageRecordError::NotHex:
        view.szRefusal = szLine + "a character that is no hex digit";
        break;
      case Core::ImageRecordError::None:
        view.szRefusal = szLine + "refused";
        break;
    }
    return;
  }
  view.eFault = Outcome::Ok;
  view.nLength = result.nSizeOfProgFile;
  view.nOrigin = result.nOrigin;
  view.szVersion = Core::FindVersionText(Core::ConstImageSpan(image.get(), Core::kImageSizeBytes),
                                         result.nSizeOfProgFile);
  const auto nLength = static_cast<std::size_t>(result.nSizeOfProgFile);
  data.packetBytes = KeptImage(std::move(image), nLength);
  view.bytes = std::span<const std::uint8_t>(data.packetBytes.get(), nLength);
}

void BuildBaseFromSRecord(std::string_view szText, FirmwareImage::Data& data) {
  ImageView& view = data.base;
  const Core::TextOutcome outcome = Core::DecodeText(szText, data.baseBytes);
  if (!outcome.Ok()) {
    data.baseBytes.clear();
    view.szRefusal = BaseReaderFaultText(outcome);
    return;
  }
  if (data.baseBytes.empty()) {
    view.szRefusal = "no data records";
    return;
  }
  // Not shrunk: the reader's reserve past the data was never touched, and a
  // shrink would copy the image once more.
  view.eFault = Outcome::Ok;
  view.bytes = data.baseBytes;
  view.nLength = static_cast<std::int32_t>(
      std::min<std::size_t>(data.baseBytes.size(), std::numeric_limits<std::int32_t>::max()));
  view.szVersion = Core::ScanVersion(data.baseBytes);
}

// The views of an address image read from a HEX, ELF or binary file.
void BuildViewsFromImage(const Core::ImageRead& read, FirmwareImage::Data& data) {
  const Core::AddressImage& image = read.image;
  if (!image.Overlaps().empty()) {
    const Core::AddressOverlap& first = image.Overlaps().front();
    const bool bLine = data.eFormat == ImageFormat::IntelHex;
    RefuseBoth(data, Outcome::ImageInvalid,
               (bLine ? "line " + std::to_string(first.nWhere)
                      : "offset " + HexAddressText(first.nWhere)) +
                   ": data written over at " + HexAddressText(first.nAddress) + " (" +
                   std::to_string(first.nBytes) + " bytes): the image is not one reading");
    return;
  }
  const std::uint64_t nExtent = image.Extent();
  if (nExtent > Core::kImageSizeBytes) {
    data.packet.eFault = Outcome::ImageTooLarge;
    data.packet.szRefusal = SpanRefusalText(read);
  } else {
    std::unique_ptr<std::uint8_t[]> flat = ImageBuffer();
    if (image.Render(image.Lowest(), std::span<std::uint8_t>(flat.get(), Core::kImageSizeBytes),
                     Core::kImageFillByte)) {
      ImageView& view = data.packet;
      view.eFault = Outcome::Ok;
      view.nLength = static_cast<std::int32_t>(nExtent);
      view.nOrigin = static_cast<std::uint32_t>(image.Lowest()) & Core::kImageAddressMask;
      view.szVersion = Core::FindVersionText(
          Core::ConstImageSpan(flat.get(), Core::kImageSizeBytes), view.nLength);
      const auto nLength = static_cast<std::size_t>(nExtent);
      data.packetBytes = KeptImage(std::move(flat), nLength);
      view.bytes = std::span<const std::uint8_t>(data.packetBytes.get(), nLength);
    }
  }
  // A text unit takes bytes without addresses: only one unbroken run keeps them.
  const std::vector<Core::AddressRun>& runs = image.Runs();
  if (runs.size() > 1) {
    data.base.szRefusal = "gap from " + HexAddressText(runs[0].End()) + " to " +
                          HexAddressText(runs[1].nAddress) +
                          ": a text unit takes the image as one run of ascending addresses";
  } else if (runs.size() == 1) {
    data.baseBytes = runs[0].data;
    ImageView& view = data.base;
    view.eFault = Outcome::Ok;
    view.bytes = data.baseBytes;
    view.nLength = static_cast<std::int32_t>(
        std::min<std::size_t>(data.baseBytes.size(), std::numeric_limits<std::int32_t>::max()));
    view.szVersion = Core::ScanVersion(data.baseBytes);
  }
}

void Decode(std::span<const std::uint8_t> content, const ImageLoadOptions& options,
            FirmwareImage::Data& data) {
  if (options.bSha256) data.szSha256 = Core::ToHex(Core::Sha256::Of(content));
  const Core::ImageFormat eFormat = options.eFormat == ImageFormat::Auto
                                         ? Core::RecogniseFormat(content)
                                         : ToCore(options.eFormat);
  data.eFormat = FromCore(eFormat);
  Core::ImageReadOptions readOptions;
  readOptions.nBase = options.nBase;
  if (eFormat == Core::ImageFormat::SRecord) {
    {
      // Only the ranges are kept of the address image: it is let go before
      // the loaders build the views, so that a load holds one image at a time.
      const Core::ImageRead read = Core::ReadImage(content, eFormat, readOptions);
      if (read.Ok()) {
        for (const Core::AddressRange& range : read.image.Ranges())
          data.ranges.push_back({range.nStart, range.nEnd});
      }
    }
    // The loaders that the path-taking operations use, so that the unit
    // receives the same bytes either way.
    const std::string_view szText(reinterpret_cast<const char*>(content.data()), content.size());
    BuildPacketFromSRecord(szText, data);
    BuildBaseFromSRecord(szText, data);
    if (data.packet.Ok() || data.base.Ok()) {
      data.eFault = Outcome::Ok;
    } else {
      data.eFault = data.packet.eFault;
      data.szError = data.szName + ": " + data.packet.szRefusal;
    }
    return;
  }
  const Core::ImageRead read = Core::ReadImage(content, eFormat, readOptions);
  if (read.Ok()) {
    for (const Core::AddressRange& range : read.image.Ranges())
      data.ranges.push_back({range.nStart, range.nEnd});
  }
  if (!read.Ok()) {
    const Outcome eFault = read.eFault == Core::ImageFault::TooLarge ? Outcome::ImageTooLarge
                                                                       : Outcome::ImageInvalid;
    const std::string szWhy = ReadFaultText(read);
    RefuseBoth(data, eFault, szWhy);
    data.eFault = eFault;
    data.szError = data.szName + ": " + szWhy;
    return;
  }
  data.eFault = Outcome::Ok;
  BuildViewsFromImage(read, data);
}

constexpr std::string_view kAutoText = "auto";

}  // namespace

std::string_view ImageFormatText(ImageFormat eFormat) {
  switch (eFormat) {
    case ImageFormat::SRecord:
      return "srec";
    case ImageFormat::IntelHex:
      return "hex";
    case ImageFormat::Elf:
      return "elf";
    case ImageFormat::Binary:
      return "bin";
    case ImageFormat::Auto:
      break;
  }
  return kAutoText;
}

std::optional<ImageFormat> ParseImageFormat(std::string_view szText) {
  // Goes through ImageFormatText, so both directions share one set of words. The match is exact:
  // "hex" is found, "HEX" is not. A new format must join this list to be parsed.
  for (const ImageFormat eFormat : {ImageFormat::Auto, ImageFormat::SRecord, ImageFormat::IntelHex,
                                    ImageFormat::Elf, ImageFormat::Binary}) {
    if (ImageFormatText(eFormat) == szText) return eFormat;
  }
  return std::nullopt;
}

// An empty handle: m_data is null, and the accessors answer from EmptyData or with fixed values.
FirmwareImage::FirmwareImage() = default;

// Copies of a handle share one Data, const from here on, so copying is cheap and the views stay
// valid while one copy lives.
FirmwareImage::FirmwareImage(std::shared_ptr<const Data> data) : m_data(std::move(data)) {}

FirmwareImage FirmwareImage::Load(const std::string& szPath, const ImageLoadOptions& options) {
  try {
    auto data = std::make_shared<Data>();
    data->szName = szPath;
    ImageFileBytes content;
    const ImageFileRead read = ReadImageFile(szPath, content);
    if (!read.Ok()) {
      data->szError = szPath + ": " + FileReadText(read);
      RefuseBoth(*data, Outcome::ImageInvalid, data->szError);
      return FirmwareImage(std::move(data));
    }
    Decode(content.Bytes(), options, *data);
    return FirmwareImage(std::move(data));
  } catch (const std::exception&) {
    // Out of memory for the file or its views.
    auto data = std::make_shared<Data>();
    data->szName = szPath;
    data->szError = szPath + ": " + std::generic_category().message(ENOMEM);
    RefuseBoth(*data, Outcome::ImageInvalid, data->szError);
    return FirmwareImage(std::move(data));
  }
}

// Works like Load without the file step. The content need not outlive the call, since the views
// use copies held in Data.
FirmwareImage FirmwareImage::FromBytes(std::span<const std::uint8_t> content,
                                       const ImageLoadOptions& options, std::string szName) {
  try {
    auto data = std::make_shared<Data>();
    data->szName = std::move(szName);
    Decode(content, options, *data);
    return FirmwareImage(std::move(data));
  } catch (const std::exception&) {
    // szName may already have moved into the Data that was dropped, so this one has no name.
    auto data = std::make_shared<Data>();
    data->szError = std::generic_category().message(ENOMEM);
    RefuseBoth(*data, Outcome::ImageInvalid, data->szError);
    return FirmwareImage(std::move(data));
  }
}

namespace {

// Lets the accessors return references even for an empty handle; the static lives to the end of
// the program.
const FirmwareImage::Data& EmptyData() {
  // One immutable value for every empty handle; no state of any user.
  static const FirmwareImage::Data kEmpty = [] {
    FirmwareImage::Data data;
    data.szError = "no image";
    data.packet.szRefusal = data.base.szRefusal = data.szError;
    return data;
  }();
  return kEmpty;
}

}  // namespace

bool FirmwareImage::Ok() const { return m_data != nullptr && m_data->eFault == Outcome::Ok; }

Outcome FirmwareImage::Fault() const { return m_data ? m_data->eFault : Outcome::ImageInvalid; }

const std::string& FirmwareImage::Error() const {
  return m_data ? m_data->szError : EmptyData().szError;
}

const std::string& FirmwareImage::Name() const {
  return m_data ? m_data->szName : EmptyData().szName;
}

ImageFormat FirmwareImage::Format() const { return m_data ? m_data->eFormat : ImageFormat::Auto; }

// Empty when the file could not be read, because Decode did not run.
const std::string& FirmwareImage::Sha256Hex() const {
  return m_data ? m_data->szSha256 : EmptyData().szSha256;
}

const std::vector<ImageRange>& FirmwareImage::Ranges() const {
  return m_data ? m_data->ranges : EmptyData().ranges;
}

// The reference and the view's span hold while a handle to the same Data exists.
const ImageView& FirmwareImage::PacketView() const {
  return m_data ? m_data->packet : EmptyData().packet;
}

const ImageView& FirmwareImage::BaseView() const {
  return m_data ? m_data->base : EmptyData().base;
}

// Works from the packet view alone, so length, sectors and CRC describe the flat bytes, filled
// gaps included.
std::optional<PacketImageFacts> FirmwareImage::PacketFacts() const {
  const ImageView& view = PacketView();
  if (!view.Ok()) return std::nullopt;
  PacketImageFacts facts;
  facts.nLength = view.nLength;
  facts.nSectors = Core::SectorCount(view.nLength);
  facts.ucCrc8 = Core::Crc8(Core::kCrc8Table, view.bytes);
  facts.szVersion = view.szVersion;
  // The entry's name as a download writes it: the version's first bytes over blanks.
  std::array<std::uint8_t, Core::kSlotNameBytes> name{};
  name.fill(' ');
  // Cuts a version longer than the name field; a shorter one is followed by the blanks.
  std::copy_n(facts.szVersion.begin(), std::min(facts.szVersion.size(), name.size()), name.begin());
  // The blanks count here too: with kSlotEmptyThreshold or more of them the result is
  // kApplicationSlotEmpty.
  facts.szSlotName = Core::CleanSlotName(name);
  return facts;
}

std::optional<BaseImageFacts> FirmwareImage::BaseFacts() const {
  const ImageView& view = BaseView();
  if (!view.Ok()) return std::nullopt;
  BaseImageFacts facts;
  // A copy, so the facts stay usable after the handle is gone.
  facts.image.assign(view.bytes.begin(), view.bytes.end());
  facts.uTextChecksum = Core::ImageChecksum(view.bytes);
  facts.szVersion = view.szVersion;
  return facts;
}

}  // namespace Bootloader
