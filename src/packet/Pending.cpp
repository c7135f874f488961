// Operations of CQVDBootLoader that are not implemented yet: the image loader,
// the application download and the bootloader self-update. Until they are,
// they fail at once and report nothing, so no caller takes them for working.
#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootloader {

bool CQVDBootLoader::DownloadApplication(std::int32_t /*slotnumber*/,
                                         const std::string& /*filename*/,
                                         ICommunicationDevice* /*commsdevice*/) {
  return false;  // not implemented yet
}

bool CQVDBootLoader::UpdateBootloader(const std::string& /*key*/, const std::string& /*Filename*/,
                                      ICommunicationDevice* /*commsdevice*/) {
  return false;  // not implemented yet
}

std::string CQVDBootLoader::GetFileVersion(const std::string& /*szFilename*/) {
  return {};  // not implemented yet
}

bool CQVDBootLoader::LoadFileForProgramming(const std::string& /*szFilename*/) {
  return false;  // not implemented yet
}

}  // namespace Bootloader
