// The public image formats and the core readers' formats, one for one (text
// that is no image format has no public format: Auto).
#pragma once

#include <bootloader/interface/FirmwareImage.h>

#include "core/ImageFormats.h"

namespace Bootloader {

inline ImageFormat FromCore(Core::EImageFormat eFormat) {
  switch (eFormat) {
    case Core::EImageFormat::eSRecord:
      return ImageFormat::SRecord;
    case Core::EImageFormat::eIntelHex:
      return ImageFormat::IntelHex;
    case Core::EImageFormat::eElf:
      return ImageFormat::Elf;
    case Core::EImageFormat::eBinary:
      return ImageFormat::Binary;
    case Core::EImageFormat::eText:  // no image format: nothing to name
    case Core::EImageFormat::eAuto:
      break;
  }
  return ImageFormat::Auto;
}

inline Core::EImageFormat ToCore(ImageFormat eFormat) {
  switch (eFormat) {
    case ImageFormat::SRecord:
      return Core::EImageFormat::eSRecord;
    case ImageFormat::IntelHex:
      return Core::EImageFormat::eIntelHex;
    case ImageFormat::Elf:
      return Core::EImageFormat::eElf;
    case ImageFormat::Binary:
      return Core::EImageFormat::eBinary;
    case ImageFormat::Auto:
      break;
  }
  return Core::EImageFormat::eAuto;
}

}  // namespace Bootloader
