// The emulated text unit on arbitrary traffic with quiet pauses and link
// changes between chunks: it answers in ASCII, its active slot is one of its
// slots or none, and every slot's image fits the flash and carries the
// checksum of its bytes.
#include "FuzzSupport.h"

#include "emulator/TextUnit.h"

#include <sstream>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
using BootloaderFuzz::FuzzInput;
using BootloaderFuzz::Require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  FuzzInput in(pData, nSize);
  E::TextUnitConfig config;
  const std::uint8_t ucConfig = in.Byte();
  config.nSlots = static_cast<std::int32_t>(ucConfig % 6) - 1;  // clamped to 1..4
  config.bStartsInBootloader = (ucConfig & 0x08U) == 0;
  config.nExpectedImageLength = (ucConfig & 0x10U) != 0 ? in.Byte() * 3U : 0;
  if ((ucConfig & 0x20U) != 0) config.faults.closeLink = {1, ucConfig >> 6, 0.0};
  if ((ucConfig & 0x40U) != 0) config.faults.rejectRequest = {1, 1, 0.0};
  config.faults.nSeed = in.Byte();
  E::TextUnit unit(config);

  while (!in.Empty()) {
    const std::uint8_t ucOp = in.Byte();
    std::vector<std::uint8_t> out;
    switch (ucOp % 4) {
      case 0:
      case 1:
        out = unit.Feed(in.Take(ucOp >> 2));
        break;
      case 2:
        out = unit.OnQuiet();
        break;
      default:
        if ((ucOp & 4U) != 0) {
          unit.OnLinkOpened();
        } else {
          unit.TakeLinkCloseRequest();
        }
        break;
    }
    for (const std::uint8_t uc : out) Require(uc < 0x80, "answers are ASCII");
  }

  const std::int32_t nSlots = config.nSlots < 1 ? 1 : (config.nSlots > 4 ? 4 : config.nSlots);
  Require(unit.ActiveSlot() >= -1 && unit.ActiveSlot() < nSlots, "active slot is a slot or none");
  for (std::int32_t nSlot = 0; nSlot < nSlots; ++nSlot) {
    const E::TextUnit::Slot& slot = unit.SlotAt(nSlot);
    Require(slot.image.size() <= E::kSlotFlashBytes, "an image fits the flash");
    Require(slot.uChecksum == E::TextImageChecksum(slot.image), "the checksum of its bytes");
    Require(slot.szName.size() <= E::kTextNameBytes, "a name of at most 52 characters");
  }
  std::ostringstream state;
  unit.WriteStateJson(state);
  return 0;
}
