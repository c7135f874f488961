#include "VerifyChecks.h"

#include "Console.h"
#include "Json.h"

#include <cstdint>

namespace Bootload {

using Bootloader::SlotRow;

namespace {

// Appended in place: g++ 12 at -O3 takes "'" + a temporary for an overlapping
// copy and says so (a false -Wrestrict).
std::string Quoted(const std::string& sz) {
  std::string szOut;
  szOut.reserve(sz.size() + 2);
  szOut.append(1, '\'').append(sz).append(1, '\'');
  return szOut;
}

std::string WithoutPadding(std::string sz) {
  while (!sz.empty() && (sz.back() == '\0' || sz.back() == ' ')) sz.pop_back();
  return sz;
}

}  // namespace

std::vector<Check> ExpectedChecks(Variant eVariant, const ImageFactsOf& facts, const SlotRow& row) {
  std::vector<Check> checks;
  const auto addNumber = [&](const char* szField, std::int64_t nFile,
                             std::optional<std::int64_t> nUnit, bool bCrc) {
    Check c;
    c.szField = szField;
    c.szFileJson = std::to_string(nFile);
    c.szUnitJson = nUnit ? std::to_string(*nUnit) : "null";
    c.szFileShown = bCrc ? CrcText(nFile) : std::to_string(nFile);
    c.szUnitShown = nUnit ? (bCrc ? CrcText(*nUnit) : std::to_string(*nUnit)) : "-";
    c.bMatch = nUnit && *nUnit == nFile;
    checks.push_back(c);
  };
  const auto addName = [&](const std::string& szFile) {
    Check c;
    c.szField = "name";
    c.szFileJson = JsonString(szFile);
    c.szUnitJson = row.szName ? JsonString(*row.szName) : "null";
    c.szFileShown = Quoted(DisplayName(szFile));
    c.szUnitShown = row.szName ? Quoted(DisplayName(*row.szName)) : "-";
    // Names are fixed-size fields: the padding at their end does not count.
    c.bMatch = row.szName && WithoutPadding(*row.szName) == WithoutPadding(szFile);
    checks.push_back(c);
  };
  if (eVariant == Variant::Packet) {
    if (!facts.packet) return checks;
    addNumber("length", facts.packet->nLength, row.nLength, false);
    addNumber("crc", facts.packet->ucCrc8, row.nCrc, true);
    if (!facts.packet->szVersion.empty()) addName(facts.packet->szSlotName);
    return checks;
  }
  if (!facts.base) return checks;
  if (eVariant == Variant::Text) {
    // The text protocol reports a checksum per slot, no length, and free-form names.
    addNumber("crc", facts.base->uTextChecksum, row.nCrc, true);
    return checks;
  }
  // The simulated unit reports a fixed CRC, not one of the image.
  addNumber("length", static_cast<std::int64_t>(facts.base->image.size()), row.nLength, false);
  addName(facts.base->szVersion);
  return checks;
}

std::string DifferingText(const std::vector<Check>& checks) {
  std::string szDiffering;
  for (const Check& c : checks) {
    if (c.bMatch) continue;
    szDiffering += (szDiffering.empty() ? "" : ", ") + c.szField + " file " + c.szFileShown +
                   " unit " + c.szUnitShown;
  }
  return szDiffering;
}

}  // namespace Bootload
