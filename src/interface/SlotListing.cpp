#include <bootloader/interface/SlotListing.h>

#include <bootloader/core/SlotRecord.h>
#include <bootloader/interface/IBootloaderCapabilities.h>

#include <algorithm>
#include <climits>

namespace Bootloader {

namespace {

constexpr std::size_t kQueriedSlots = 4;
// Marks an entry that a variant left alone.
constexpr std::int32_t kNotWritten = INT32_MIN;
const std::string kNotWrittenName = std::string("\x7F\x01 not written \x01\x7F");

}  // namespace

SlotTable ReadSlotTable(IBootloader& loader, ICommunicationDevice* pDevice, bool bVersionFirst) {
  SlotTable table;
  if (bVersionFirst && loader.GetBootLoaderVersion(pDevice).empty()) return table;
  std::vector<std::string> szNames(kQueriedSlots, kNotWrittenName);
  std::vector<std::int32_t> nLengths(kQueriedSlots, kNotWritten);
  std::vector<std::int32_t> nCrcs(kQueriedSlots, kNotWritten);
  std::int32_t nActive = -1;
  table.bOk = loader.GetApplicationDetails(szNames, nLengths, nCrcs, nActive, pDevice);
  if (!table.bOk) return table;
  table.nActive = nActive;
  const std::size_t nRows = std::max({szNames.size(), nLengths.size(), nCrcs.size()});
  for (std::size_t i = 0; i < nRows; ++i) {
    SlotRow row;
    row.nSlot = static_cast<std::int32_t>(i);
    if (i < szNames.size() && szNames[i] != kNotWrittenName) row.szName = szNames[i];
    if (i < nLengths.size() && nLengths[i] != kNotWritten) row.nLength = nLengths[i];
    if (i < nCrcs.size() && nCrcs[i] != kNotWritten) row.nCrc = nCrcs[i];
    if (row.szName || row.nLength || row.nCrc) table.rows.push_back(row);
  }
  return table;
}

SlotTable HeldSlotTable(const IBootloader& loader) {
  SlotTable table;
  const IBootloaderCapabilities* pCapabilities = loader.Capabilities();
  if (pCapabilities == nullptr) return table;
  for (std::int32_t nSlot = 0; nSlot < static_cast<std::int32_t>(kQueriedSlots); ++nSlot) {
    std::optional<Core::AppStruct> entry = pCapabilities->SlotTableEntry(nSlot);
    if (!entry) break;
    // As GetApplicationDetails lists it: the cleaned name, and the highest
    // flagged slot runs.
    table.rows.push_back({nSlot, Core::CleanSlotName(entry->szAppName),
                          static_cast<std::int32_t>(entry->nAppLength),
                          static_cast<std::int32_t>(entry->nAppCRC)});
    if (entry->nActive == 1) table.nActive = nSlot;
  }
  table.bOk = !table.rows.empty();
  return table;
}

}  // namespace Bootloader
