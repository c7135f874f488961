// Small helpers for the --state JSON of the emulated units.
#pragma once

#include "EmulatedUnit.h"

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader::Emulator {

// A JSON string literal, quotes included; bytes outside printable ASCII are escaped.
std::string JsonString(std::string_view sz);
// The lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);
// "failedChecks": [...] without a trailing comma.
void WriteFailedChecksJson(std::ostream& os, const std::vector<FailedCheck>& checks);

}  // namespace Bootloader::Emulator
