// Placeholder until the base S-record reader lands: it finds no data.
#include <bootloader/interface/Bootloader_Base.h>

namespace Bootloader {

bool Bootloader_Base::LoadFileForProgramming(const std::string& /*szFilename*/,
                                             std::vector<std::uint8_t>& /*buffer*/) {
  return false;
}

std::string Bootloader_Base::GetFileVersion(const std::string& /*szFilename*/) { return {}; }

}  // namespace Bootloader
