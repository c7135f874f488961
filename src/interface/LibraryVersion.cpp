#include "BuildSettings.h"

#include <bootloader/interface/LibraryVersion.h>

namespace Bootloader {

std::string_view LibraryVersion() { return BOOTLOADER_LIBRARY_VERSION; }

}  // namespace Bootloader
