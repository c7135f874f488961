// The status texts of the base reader's refusals, shared by the base class's
// loader and the image handle's base view.
#include "interface/BaseReaderText.h"

#include <cstdio>

namespace Bootloader {

std::string HexAddressText(std::uint64_t nAddress) {
  char szOut[24];
  // The digit counts are minimums: 0xFFFFFF prints six digits, 0x1000000 prints as 0x01000000, and
  // a value above 32 bits grows to at most 16, which with the prefix and the terminator fits the
  // 24 characters.
  std::snprintf(szOut, sizeof szOut, nAddress > 0xFFFFFF ? "0x%08llX" : "0x%06llX",
                static_cast<unsigned long long>(nAddress));
  return szOut;
}

std::string BaseReaderFaultText(const Core::TextOutcome& outcome) {
  const std::string szLine = std::to_string(outcome.nLine);
  switch (outcome.eFault) {
    case Core::TextFault::Truncated:
      return "Error - Record on line " + szLine +
             " is shorter than its count says, ending file load";
    case Core::TextFault::BadChecksum:
      return "Checksum error in the record on line " + szLine + ", ending file load";
    case Core::TextFault::Gap:
      return "Error - Record on line " + szLine + " starts at " + HexAddressText(outcome.nAddress) +
             ", leaving a gap after the data before it, which end at " +
             HexAddressText(outcome.nExpected) +
             ": the unit takes the image as one run of ascending addresses";
    case Core::TextFault::Overlap:
      return "Error - Record on line " + szLine + " starts at " + HexAddressText(outcome.nAddress) +
             ", inside or before the data before it, which end at " +
             HexAddressText(outcome.nExpected) +
             ": the unit takes the image as one run of ascending addresses";
    case Core::TextFault::NotHex:
      return "Error - Record on line " + szLine +
             " holds a character that is no hexadecimal digit, ending file load";
    case Core::TextFault::None:
      break;
  }
  return {};
}

}  // namespace Bootloader
