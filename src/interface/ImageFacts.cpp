// The image facts of a file: the S-record reading of FirmwareImage, whose views
// come from the variants' own loaders.
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageFacts.h>

namespace Bootloader {

namespace {

FirmwareImage LoadSRecord(const std::string& szPath) {
  ImageLoadOptions options;
  options.eFormat = ImageFormat::SRecord;
  return FirmwareImage::Load(szPath, options);
}

}  // namespace

std::optional<PacketImageFacts> ReadPacketImageFacts(const std::string& szPath) {
  return LoadSRecord(szPath).PacketFacts();
}

std::optional<BaseImageFacts> ReadBaseImageFacts(const std::string& szPath) {
  return LoadSRecord(szPath).BaseFacts();
}

}  // namespace Bootloader
