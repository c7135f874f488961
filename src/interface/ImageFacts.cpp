#include <bootloader/core/Frame.h>
#include <bootloader/core/SlotRecord.h>
#include <bootloader/interface/ImageFacts.h>

#include "core/ImageLoader.h"
#include "core/LegacyCodec.h"
#include "core/SRecordReader.h"
#include "interface/ImageFile.h"

#include <algorithm>
#include <array>
#include <exception>

namespace Bootloader {

std::optional<PacketImageFacts> ReadPacketImageFacts(const std::string& szPath) {
  try {
    std::string szText;
    if (!ReadImageFile(szPath, szText).Ok()) return std::nullopt;
    std::vector<std::uint8_t> image(Core::kImageSizeBytes);
    const Core::ImageLoadResult result =
        Core::DecodeImageText(szText, Core::ImageSpan(image.data(), Core::kImageSizeBytes));
    if (result.eOutcome != Core::ImageLoadOutcome::Loaded) return std::nullopt;
    PacketImageFacts facts;
    facts.nLength = result.nSizeOfProgFile;
    facts.nSectors = Core::SectorCount(result.nSizeOfProgFile);
    facts.ucCrc8 = Core::Crc8(Core::kCrc8Table,
                              std::span<const std::uint8_t>(
                                  image.data(), std::min(static_cast<std::size_t>(facts.nLength),
                                                         Core::kImageSizeBytes)));
    facts.szVersion = Core::FindVersionText(
        Core::ConstImageSpan(image.data(), Core::kImageSizeBytes), result.nSizeOfProgFile);
    // The entry's name as a download writes it: the version's first bytes over blanks.
    std::array<std::uint8_t, Core::kSlotNameBytes> name{};
    name.fill(' ');
    std::copy_n(facts.szVersion.begin(), std::min(facts.szVersion.size(), name.size()),
                name.begin());
    facts.szSlotName = Core::CleanSlotName(name);
    return facts;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory for the image
  }
}

std::optional<BaseImageFacts> ReadBaseImageFacts(const std::string& szPath) {
  try {
    std::string szText;
    if (!ReadImageFile(szPath, szText).Ok()) return std::nullopt;
    BaseImageFacts facts;
    if (!Core::DecodeText(szText, facts.image).Ok() || facts.image.empty()) return std::nullopt;
    facts.uTextChecksum = Core::ImageChecksum(facts.image);
    facts.szVersion = Core::ScanVersion(facts.image);
    return facts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace Bootloader
