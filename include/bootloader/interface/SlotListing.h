// SlotListing: the unit's slot table as one row per slot that the variant
// reported, whatever the variant fills of GetApplicationDetails' arrays (the
// packet variant resizes them, the text variant reports no lengths and up to
// three CRCs, the simulated unit only slot 0), so that every front end lists
// slots alike.
#pragma once

#include <bootloader/interface/IBootloader.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Bootloader {

struct SlotRow {
  std::int32_t nSlot = 0;
  // Each field only when the variant reported it.
  std::optional<std::string> szName;
  std::optional<std::int64_t> nLength;
  std::optional<std::int64_t> nCrc;
};

struct SlotTable {
  // GetApplicationDetails succeeded (and the version query before it).
  bool bOk = false;
  std::int32_t nActive = -1;
  std::vector<SlotRow> rows;
};

// Reads the table with GetApplicationDetails; bVersionFirst runs
// GetBootLoaderVersion first, as the text protocol needs. The loader's
// LastOutcome tells why a failed read failed. Events are raised as by those
// operations; exceptions pass through.
[[nodiscard]] SlotTable ReadSlotTable(IBootloader& loader, ICommunicationDevice* pDevice,
                                      bool bVersionFirst);

}  // namespace Bootloader
