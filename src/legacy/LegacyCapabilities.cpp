// What the text variant offers beyond IBootloader that is not kept inline in
// its header (IBootloaderCapabilities.h).
#include <bootloader/legacy/LegacyBootloader.h>

#include <array>

namespace Bootloader {

namespace {

// The command speed and the four the unit switches to by its speed letters
// (Core::IsDownloadBaudRate).
constexpr std::array<std::int32_t, 5> kDownloadSpeeds = {9600, 19200, 38400, 57600, 115200};

}  // namespace

std::span<const std::int32_t> LegacyBootloader::DownloadSpeeds() const { return kDownloadSpeeds; }

bool LegacyBootloader::SetUpdateAccessText(std::string_view szText) {
  return m_settings.SetUpdateAccessText(szText);
}

}  // namespace Bootloader
