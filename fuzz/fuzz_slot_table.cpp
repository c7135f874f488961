// The slot table as the host reads and writes it, on arbitrary unit answers:
// the 64-byte record codec (decode then encode gives the record back), the
// name cleaning (printable, idempotent), and whole host operations over a
// scripted device. What the host accepts has 1 to 4 slots, names of 52
// printable characters or the empty-slot text, an active slot among them; a
// table write carries 1 to 4 whole records; no subscription outlives an
// operation.
#include "FuzzDevice.h"

#include <bootloader/core/PacketProtocol.h>
#include <bootloader/core/SlotRecord.h>

#include <bootloader/packet/CQVDBootLoader.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

namespace P = Bootloader::Core;
using BootloaderFuzz::FuzzInput;
using BootloaderFuzz::Require;

const std::string kEmpty = "Application Slot Empty";

bool Printable(const std::string& sz) {
  return std::all_of(sz.begin(), sz.end(), [](char c) { return c >= 32 && c <= 126; });
}

void CheckRecordCodec(FuzzInput& in) {
  std::array<std::uint8_t, P::kSlotRecordBytes> record{};
  const auto bytes = in.Take(record.size());
  std::copy(bytes.begin(), bytes.end(), record.begin());
  Bootloader::Core::AppStruct app = P::DecodeSlotRecord(record);
  std::array<std::uint8_t, P::kSlotRecordBytes> again{};
  P::EncodeSlotRecord(app, again);
  Require(again == record, "a record decodes and encodes to the same bytes");

  const std::string szName = P::CleanSlotName(app.szAppName);
  Require(szName == kEmpty || szName.size() == P::kSlotNameBytes, "52 characters or empty text");
  Require(Printable(szName), "a cleaned name is printable");
  auto cleaned = app.szAppName;
  Require(std::all_of(cleaned.begin(), cleaned.end(),
                      [](std::uint8_t uc) { return uc >= 32 && uc <= 126; }),
          "the stored name is cleaned in place");
  // A name read back after a write may then count as empty: its replaced
  // bytes are spaces as stored now. The bytes themselves stay.
  const std::string szAgain = P::CleanSlotName(cleaned);
  Require(szAgain == szName || szAgain == kEmpty,
          "cleaning twice gives the text or the empty text");
  Require(cleaned == app.szAppName, "cleaning twice keeps the stored bytes");
}

void CheckTableWrite(std::span<const std::uint8_t> frame) {
  if (frame.size() < P::kFrameOverheadBytes || frame[0] != P::kSyncByte1 ||
      frame[2] != P::kMsgSetApplicationDetails)
    return;
  const std::size_t nPayload = frame.size() - P::kFrameOverheadBytes;
  Require(nPayload % P::kSlotRecordBytes == 0, "a table write sends whole records");
  Require(nPayload >= P::kSlotRecordBytes && nPayload <= 4 * P::kSlotRecordBytes,
          "a table write sends 1 to 4 records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  FuzzInput in(pData, nSize);
  CheckRecordCodec(in);
  const std::uint8_t ucOps = in.Byte();

  BootloaderFuzz::InstantClock clock;
  BootloaderFuzz::FuzzDevice device(in, true, CheckTableWrite);
  Bootloader::CQVDBootLoader bootloader(true, (ucOps & 0x80U) != 0, &clock);

  std::vector<std::string> names{"x"};
  std::vector<std::int32_t> lengths;
  std::vector<std::int32_t> crcs;
  std::int32_t nActive = -7;
  if (bootloader.GetApplicationDetails(names, lengths, crcs, nActive, &device)) {
    Require(!names.empty() && names.size() <= 4, "1 to 4 slots");
    Require(lengths.size() == names.size() && crcs.size() == names.size(), "one entry per slot");
    Require(nActive >= -1 && nActive < static_cast<std::int32_t>(names.size()),
            "the active slot is one of them or none");
    for (const std::string& szName : names) {
      Require(szName == kEmpty || (szName.size() == P::kSlotNameBytes && Printable(szName)),
              "names of 52 printable characters or the empty-slot text");
    }
  } else {
    Require(names.size() == 1 && names[0] == "x" && nActive == -7, "a failure leaves the arrays");
  }
  Require(device.Subscribers() == 0, "no subscription after the operation");

  const auto nSlot = static_cast<std::int32_t>(ucOps % 6) - 1;  // -1 to 4
  if ((ucOps & 0x08U) != 0) bootloader.EraseApplication(nSlot, &device);
  if ((ucOps & 0x10U) != 0) bootloader.SetRunningApplication(nSlot, &device);
  if ((ucOps & 0x20U) != 0) {
    const std::string szVersion = bootloader.GetBootLoaderVersion(&device);
    Require(szVersion.empty() || Printable(szVersion), "a version text is printable");
  }
  Require(device.Subscribers() == 0, "no subscription after the operations");
  return 0;
}
