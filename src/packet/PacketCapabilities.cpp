// What the packet variant offers beyond IBootloader that is not kept inline in
// its header (IBootloaderCapabilities.h).
#include <bootloader/core/LineSpeeds.h>
#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootloader {

std::span<const std::int32_t> CQVDBootLoader::DownloadSpeeds() const { return Core::kLineSpeeds; }

bool CQVDBootLoader::SetUpdateAccessText(std::string_view szText) {
  return m_settings.SetUpdateAccessText(szText);
}

}  // namespace Bootloader
