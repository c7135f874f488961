// The operations that IBootloader offers with a default, for implementations
// that predate them.
#include <bootloader/interface/IBootloader.h>

namespace Bootloader {

bool IBootloader::DownloadApplication(std::int32_t /*slotnumber*/, const FirmwareImage& /*image*/,
                                      ICommunicationDevice* /*commsdevice*/) {
  return false;
}

bool IBootloader::UpdateBootloader(const std::string& /*key*/, const FirmwareImage& /*image*/,
                                   ICommunicationDevice* /*commsdevice*/) {
  return false;
}

}  // namespace Bootloader
