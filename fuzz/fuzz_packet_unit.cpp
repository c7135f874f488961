// The emulated packet unit on arbitrary traffic: raw bytes, and requests
// framed around fuzz bytes so that they pass the CRC and reach every request
// handler. Its output is always a sequence of whole frames with right CRCs,
// each acknowledgement one byte; slot images stay inside the flash.
#include "FuzzSupport.h"

#include "emulator/PacketUnit.h"

#include <bootloader/core/Frame.h>

#include <sstream>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
namespace P = Bootloader::Core;
using BootloaderFuzz::FuzzInput;
using BootloaderFuzz::Require;

void CheckAnswers(const std::vector<std::uint8_t>& out) {
  std::size_t nAt = 0;
  while (nAt < out.size()) {
    Require(out.size() - nAt >= P::kFrameOverheadBytes, "no partial frame");
    Require(out[nAt] == P::kSyncByte1 && out[nAt + 1] == P::kSyncByte2, "frames start with AA BF");
    const std::size_t nPayload = (std::size_t{out[nAt + 3]} << 8) | out[nAt + 4];
    Require(out.size() - nAt >= P::kFrameOverheadBytes + nPayload, "whole payload");
    const auto frame =
        std::span<const std::uint8_t>(out).subspan(nAt, P::kFrameOverheadBytes + nPayload);
    Require(P::Crc8(P::kCrc8Table, frame.subspan(2, frame.size() - 3)) == frame.back(),
            "answers carry their CRC-8");
    const std::uint8_t ucType = frame[2];
    if (ucType != P::kMsgGetBootloaderVersion && ucType != P::kMsgGetApplicationDetails) {
      Require(nPayload == 1 && (frame[5] == 0 || frame[5] == 1), "an acknowledgement is 0 or 1");
    }
    nAt += frame.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  FuzzInput in(pData, nSize);
  E::PacketUnitConfig config;
  const std::uint8_t ucConfig = in.Byte();
  config.nSlots = static_cast<std::int32_t>(ucConfig % 7) - 1;  // clamped to 1..4
  config.nVersionWord = {static_cast<std::int16_t>(in.Byte()), 0, 1, 2};
  const std::uint8_t ucFaults = in.Byte();
  if ((ucFaults & 1U) != 0) config.faults.dropAnswer = {1, ucFaults >> 4, 0.0};
  if ((ucFaults & 2U) != 0) config.faults.closeLink = {1, ucFaults >> 4, 0.0};
  E::PacketUnit unit(config);

  while (!in.Empty()) {
    const std::uint8_t ucOp = in.Byte();
    const std::size_t nLength = ((std::size_t{in.Byte()} << 8) | in.Byte()) % 1100;
    std::vector<std::uint8_t> out;
    switch (ucOp % 4) {
      case 0:
        out = unit.Feed(in.Take(nLength));
        break;
      case 1: {
        const auto payload = in.Take(nLength);
        // The type from the op byte: requests of the unit, mostly.
        const std::uint8_t ucType = (ucOp >> 2) < 8
                                        ? static_cast<std::uint8_t>((ucOp >> 2) + 1)
                                        : static_cast<std::uint8_t>(0x10 + (ucOp >> 2) % 3);
        out = unit.Feed(P::BuildFrame(P::kCrc8Table, ucType, payload));
        break;
      }
      case 2:
        unit.OnLinkOpened();
        break;
      default:
        unit.TakeLinkCloseRequest();
        break;
    }
    CheckAnswers(out);
  }

  for (std::int32_t nSlot = 0; nSlot < unit.Slots(); ++nSlot) {
    Require(unit.SlotFlash(nSlot).empty() || unit.SlotFlash(nSlot).size() == E::kSlotFlashBytes,
            "a slot's flash is all or nothing");
    Require(unit.ReceivedBytes(nSlot) <= E::kSlotFlashBytes, "received within the flash");
    Require(unit.SlotImage(nSlot).size() <= E::kSlotFlashBytes, "an image within the flash");
  }
  Require(unit.Slots() >= 1 && unit.Slots() <= E::kMaxSlots, "1 to 4 slots");
  // The state hashes every slot's 2 MB: only now and then.
  if ((ucConfig & 0x80U) != 0) {
    std::ostringstream state;
    unit.WriteStateJson(state);
  }
  return 0;
}
