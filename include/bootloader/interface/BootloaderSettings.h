// BootloaderSettings: the three fixed values of the implementation.
//
// - The unlock mask, shared with the units' bootloaders, which enters the last
//   step of the bootloader-update unlock byte (packet protocol).
// - The erase confirmation constant, shared with the older units, from which
//   the byte that confirms an erase is derived (text protocol).
// - The update access text that guards UpdateBootloader. It is a secret: only
//   its SHA-256 digest is kept, keys are hashed and compared in constant time,
//   and it is never reported. It has no built-in value; until the build
//   (BOOTLOADER_UPDATE_ACCESS_TEXT) or the host sets one, every key is refused.
//
// Defaults come from the build (CMake cache variables BOOTLOADER_UNLOCK_MASK,
// BOOTLOADER_ERASE_CONFIRM, BOOTLOADER_UPDATE_ACCESS_TEXT). Each bootloader
// object holds its own copy, which the host may change between operations.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace Bootloader {

// The settings of one bootloader object (the opening comment tells each one).
class BootloaderSettings {
 public:
  // The build's defaults.
  BootloaderSettings();

  // The unlock mask of the bootloader-update unlock byte, read and set.
  //@{
  [[nodiscard]] std::uint8_t UnlockMask() const { return m_unlockMask; }
  void UnlockMask(std::uint8_t ucMask) { m_unlockMask = ucMask; }
  //@}

  // The erase confirmation constant of the text protocol, read and set.
  //@{
  [[nodiscard]] std::uint8_t EraseConfirm() const { return m_eraseConfirm; }
  void EraseConfirm(std::uint8_t ucConfirm) { m_eraseConfirm = ucConfirm; }
  //@}

  // Sets the update access text; refused (false, nothing changed) unless it is
  // exactly 33 ASCII letters and digits. Only its digest is kept.
  bool SetUpdateAccessText(std::string_view szText);
  // Forgets the access text: every key is refused again.
  void ClearUpdateAccessText() { m_hasAccessDigest = false; }
  // True while an access text is set (the build's or SetUpdateAccessText's).
  [[nodiscard]] bool HasUpdateAccessText() const { return m_hasAccessDigest; }
  // True when `szKey` is the access text (digests compared in constant time);
  // always false while none is set.
  [[nodiscard]] bool IsUpdateAccessText(std::string_view szKey) const;

 private:
  std::uint8_t m_unlockMask;
  std::uint8_t m_eraseConfirm;
  bool m_hasAccessDigest;
  std::array<std::uint8_t, 32> m_accessDigest;
};

}  // namespace Bootloader
