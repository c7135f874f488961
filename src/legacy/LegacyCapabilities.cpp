// What the text variant offers beyond IBootloader that is not kept inline in
// its header (IBootloaderCapabilities.h).
#include "core/LegacyProtocol.h"

#include <bootloader/core/LineSpeeds.h>
#include <bootloader/legacy/LegacyBootloader.h>

namespace Bootloader {

// The command speed and those above it, to which the unit switches by its
// speed letters (Core::IsDownloadBaudRate).
std::span<const std::int32_t> LegacyBootloader::DownloadSpeeds() const {
  return Core::LineSpeedsFrom(Core::kCommandBaudRate);
}

bool LegacyBootloader::SetUpdateAccessText(std::string_view szText) {
  return m_settings.SetUpdateAccessText(szText);
}

}  // namespace Bootloader
