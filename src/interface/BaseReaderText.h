// The status texts of the base reader's refusals (Core::DecodeText), naming
// the line, shared by every user of that reader in this layer.
#pragma once

#include "core/SRecordReader.h"

#include <cstdint>
#include <string>

namespace Bootloader {

// "0x001000" for addresses below 16 MiB, else eight digits.
std::string HexAddressText(std::uint64_t nAddress);
// The text of a refusal; empty for a text that was read.
std::string BaseReaderFaultText(const Core::TextOutcome& outcome);

}  // namespace Bootloader
