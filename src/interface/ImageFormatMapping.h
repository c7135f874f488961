// The public image formats and the core readers' formats, one for one (text
// that is no image format has no public format: Auto).
#pragma once

#include <bootloader/interface/FirmwareImage.h>

#include "core/ImageFormats.h"

namespace Bootloader {

inline ImageFormat FromCore(Core::ImageFormat eFormat) {
  switch (eFormat) {
    case Core::ImageFormat::SRecord:
      return ImageFormat::SRecord;
    case Core::ImageFormat::IntelHex:
      return ImageFormat::IntelHex;
    case Core::ImageFormat::Elf:
      return ImageFormat::Elf;
    case Core::ImageFormat::Binary:
      return ImageFormat::Binary;
    case Core::ImageFormat::Text:  // no image format: nothing to name
    case Core::ImageFormat::Auto:
      break;
  }
  return ImageFormat::Auto;
}

inline Core::ImageFormat ToCore(ImageFormat eFormat) {
  switch (eFormat) {
    case ImageFormat::SRecord:
      return Core::ImageFormat::SRecord;
    case ImageFormat::IntelHex:
      return Core::ImageFormat::IntelHex;
    case ImageFormat::Elf:
      return Core::ImageFormat::Elf;
    case ImageFormat::Binary:
      return Core::ImageFormat::Binary;
    case ImageFormat::Auto:
      break;
  }
  return Core::ImageFormat::Auto;
}

}  // namespace Bootloader
