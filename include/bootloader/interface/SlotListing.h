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

// One slot as the variant reported it; each field only when it did.
struct SlotRow {
  // The slot's number, from 0.
  std::int32_t nSlot = 0;
  // The name of the image in it (a byte string).
  std::optional<std::string> szName;
  // The image's length (not reported by the text protocol).
  std::optional<std::int64_t> nLength;
  // The image's CRC.
  std::optional<std::int64_t> nCrc;
};

// The slot table: a row per slot the variant reported, in slot order.
struct SlotTable {
  // GetApplicationDetails succeeded (and the version query before it).
  bool bOk = false;
  // The slot that runs, or -1.
  std::int32_t nActive = -1;
  // The slots, ascending; empty when !bOk.
  std::vector<SlotRow> rows;
};

// Reads the table with GetApplicationDetails; bVersionFirst runs
// GetBootLoaderVersion first, as the text protocol needs. The loader's
// LastOutcome tells why a failed read failed. Events are raised as by those
// operations; exceptions pass through.
[[nodiscard]] SlotTable ReadSlotTable(IBootloader& loader, ICommunicationDevice* pDevice,
                                      bool bVersionFirst);
// The table the loader holds of its unit, without an exchange: after a
// packet download, the one it read back from the unit within that download
// (IBootloaderCapabilities::SlotTableEntry), in ReadSlotTable's rows. !bOk when
// the variant keeps none (the text protocol, the simulated unit) or has not
// read one yet.
[[nodiscard]] SlotTable HeldSlotTable(const IBootloader& loader);

}  // namespace Bootloader
