// The text protocol's answer reading on arbitrary bytes: the pure readers
// (ASCII view, version lines, active slot, CRC groups) against their rules,
// and the host's version query, slot listing and erase over a scripted
// device, with arrays of any size, even too small for what the unit lists.
#include "FuzzDevice.h"

#include "core/LegacyCodec.h"

#include <bootloader/legacy/LegacyBootloader.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace L = Bootloader::Core;
using BootloaderFuzz::FuzzInput;
using BootloaderFuzz::Require;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

void CheckReaders(std::span<const std::uint8_t> answer) {
  const std::string szText = L::AsciiText(answer);
  Require(szText.size() == answer.size(), "one character per byte");
  Require(std::all_of(szText.begin(), szText.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x7F; }),
          "ASCII only");

  // Splitting may drop characters but not add any, so the line lengths together cannot exceed the
  // answer.
  std::size_t nChars = 0;
  for (const std::string& szLine : L::VersionLines(szText)) {
    Require(!szLine.empty(), "no empty line");
    Require(szLine.find('\r') == std::string::npos, "lines are split at CR");
    nChars += szLine.size();
  }
  Require(nChars <= szText.size(), "lines come from the answer");

  // The slot is the position of the digit, not its value: "001" gives slot 2. A '1' beats an
  // earlier '2', so "21" gives slot 1.
  const auto nSlot = L::ActiveSlotOf(szText);
  const std::size_t nOne = szText.find('1');
  const std::size_t nTwo = szText.find('2');
  if (nOne != std::string::npos) {
    Require(nSlot && static_cast<std::size_t>(*nSlot) == nOne, "the first '1' wins");
  } else if (nTwo != std::string::npos) {
    Require(nSlot && static_cast<std::size_t>(*nSlot) == nTwo, "else the first '2'");
  } else {
    // Only '0's (blanks and line ends aside) say that no slot runs.
    const bool bNoSlotRuns = szText.find('0') != std::string::npos &&
                             szText.find_first_not_of(std::string("0 \t\r\n")) == std::string::npos;
    // Two different results: "000" yields kNoActiveSlot, while an empty answer or "0x" yields no
    // value at all.
    Require(bNoSlotRuns ? nSlot == L::kNoActiveSlot : !nSlot,
            "no slot without '1' or '2', unless the answer says none runs");
  }

  // At most 16 groups are read, and a tail shorter than four characters is left out, so each
  // substr here is a full group.
  for (std::size_t nAt = 0; nAt + 4 <= szText.size() && nAt < 64; nAt += 4) {
    const std::string szGroup = szText.substr(nAt, 4);
    const auto nCrc = L::CrcGroupOf(szGroup);
    const bool bHex = std::all_of(szGroup.begin(), szGroup.end(), IsHex);
    Require(nCrc.has_value() == bHex, "a group reads exactly when it is four hex digits");
    // The comparison with strtol is meaningful only after the all-hex test, since strtol would
    // also take blanks, a sign or a partial number.
    if (nCrc) Require(*nCrc == std::strtol(szGroup.c_str(), nullptr, 16), "its hex value");
  }
  Require(!L::CrcGroupOf(szText.substr(0, 3)), "fewer than four characters are no group");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  FuzzInput in(pData, nSize);
  const std::uint8_t ucShape = in.Byte();
  // The length is one byte, so the readers see at most 255 bytes; the device below is built on the
  // same input afterwards.
  CheckReaders(in.Take(in.Byte()));

  BootloaderFuzz::InstantClock clock;
  BootloaderFuzz::FuzzDevice device(in, false);
  Bootloader::LegacyBootloader bootloader(&clock);

  const std::string szVersion = bootloader.GetBootLoaderVersion(&device);
  Require(szVersion.find('\r') == std::string::npos, "the version is one line");
  Require(device.Subscribers() == 0, "no subscription after the version query");

  // One byte sets three things: 0xCA gives 2 names, 1 CRC entry and, from its top two bits, slot 3
  // for the erase.
  const std::size_t nNames = ucShape & 7U;
  const std::size_t nCrcs = (ucShape >> 3) & 7U;
  std::vector<std::string> names(nNames, "-");
  std::vector<std::int32_t> lengths;
  std::vector<std::int32_t> crcs(nCrcs, -1);
  // Lies outside the accepted range, so a listing that succeeds without setting the active slot
  // fails the check below.
  std::int32_t nActive = -7;
  if (bootloader.GetApplicationDetails(names, lengths, crcs, nActive, &device)) {
    // No upper bound is tested against names, because the caller's array may be shorter than the
    // unit's list.
    Require(nActive >= -1, "an active slot or none");
  }
  Require(names.size() == nNames && crcs.size() == nCrcs, "arrays keep their sizes");
  // Checked after a failed listing too; entries that were not filled still hold the initial -1.
  for (const std::int32_t nCrc : crcs) Require(nCrc >= -1 && nCrc <= 0xFFFF, "16-bit CRCs");
  Require(device.Subscribers() == 0, "no subscription after the slot listing");

  bootloader.EraseApplication(static_cast<std::int32_t>(ucShape >> 6), &device);
  Require(device.Subscribers() == 0, "no subscription after the erase");
  return 0;
}
