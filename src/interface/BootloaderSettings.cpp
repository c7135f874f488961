#include "BuildSettings.h"

#include <bootloader/core/Sha256.h>
#include <bootloader/interface/BootloaderSettings.h>

// The configure step checks these; this holds on every other build path too.
static_assert(BOOTLOADER_DEFAULT_UNLOCK_MASK >= 0 && BOOTLOADER_DEFAULT_UNLOCK_MASK <= 0xFF,
              "BOOTLOADER_UNLOCK_MASK must be 0 to 255");
// Without this bound the constructor's cast would silently drop high bits, 256 becoming 0.
static_assert(BOOTLOADER_DEFAULT_ERASE_CONFIRM >= 0 && BOOTLOADER_DEFAULT_ERASE_CONFIRM <= 0xFF,
              "BOOTLOADER_ERASE_CONFIRM must be 0 to 255");

namespace Bootloader {

namespace {

constexpr std::size_t kAccessTextLength = 33;

bool IsAlphanumericAscii(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

Core::Sha256Digest DigestOf(std::string_view sz) {
  return Core::Sha256::Of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sz.data()), sz.size()));
}

}  // namespace

BootloaderSettings::BootloaderSettings()
    : m_unlockMask(static_cast<std::uint8_t>(BOOTLOADER_DEFAULT_UNLOCK_MASK)),
      m_eraseConfirm(static_cast<std::uint8_t>(BOOTLOADER_DEFAULT_ERASE_CONFIRM)),
      m_hasAccessDigest(false),
      m_accessDigest{} {
  m_hasAccessDigest = Core::DigestFromHex(BOOTLOADER_ACCESS_DIGEST_HEX, m_accessDigest);
}

bool BootloaderSettings::SetUpdateAccessText(std::string_view szText) {
  if (szText.size() != kAccessTextLength) return false;
  for (char c : szText) {
    if (!IsAlphanumericAscii(c)) return false;
  }
  m_accessDigest = DigestOf(szText);
  m_hasAccessDigest = true;
  return true;
}

bool BootloaderSettings::IsUpdateAccessText(std::string_view szKey) const {
  if (!m_hasAccessDigest) return false;
  // Hash whatever was given, so the time taken does not depend on the key.
  return Core::DigestsEqual(DigestOf(szKey), m_accessDigest);
}

}  // namespace Bootloader
