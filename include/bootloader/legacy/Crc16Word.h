// Crc16Word under the name hosts have used: the step of the image checksum
// that older units report after a text-protocol download.
#pragma once

#include <bootloader/core/Crc16Word.h>

namespace Bootloader {

using Core::Crc16Word;

}  // namespace Bootloader
