/*
 * Turns strings, byte digests and lists of failed checks into text for the JSON state of a unit.
 */
#include "StateJson.h"

#include <bootloader/core/Sha256.h>

#include <cstdio>

namespace Bootloader::Emulator {

std::string JsonString(std::string_view sz) {
  std::string szOut = "\"";
  for (char c : sz) {
    const auto uc = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      szOut += '\\';
      szOut += c;
    } else if (uc < 0x20 || uc > 0x7E) {
      char szEscape[8];
      std::snprintf(szEscape, sizeof szEscape, "\\u%04x", static_cast<unsigned>(uc));
      szOut += szEscape;
    } else {
      szOut += c;
    }
  }
  szOut += '"';
  return szOut;
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  return Bootloader::Core::ToHex(Bootloader::Core::Sha256::Of(bytes));
}

void WriteFailedChecksJson(std::ostream& os, const std::vector<FailedCheck>& checks) {
  os << "  \"failedChecks\": [";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    os << (i == 0 ? "\n" : ",\n") << "    {\"check\": " << JsonString(checks[i].szCheck)
       << ", \"why\": " << JsonString(checks[i].szWhy) << "}";
  }
  // Separators go before entries, so none trails; an empty list closes as [] on one line.
  os << (checks.empty() ? "]" : "\n  ]");
}

}  // namespace Bootloader::Emulator
