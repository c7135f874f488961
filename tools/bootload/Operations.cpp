#include "Operations.h"

#include <algorithm>
#include <array>

namespace Bootload {

namespace {

constexpr const char* kNoCheckHelp = "send without the tool's check of the file first";

constexpr std::array<OperationSpec, 9> kOperations = {{
    {Operation::Info, "info", "host-side and unit bootloader versions", false, false, true, true,
     false, nullptr},
    {Operation::Slots, "slots", "the slot table: slot, name, length, CRC, which runs", false, false,
     true, false, false, nullptr},
    {Operation::Erase, "erase", "erase a slot", true, false, true, true, false, nullptr},
    {Operation::Activate, "activate",
     "make a slot the one that runs (--force: also one holding no image)", true, false, true, true,
     false, "also a slot whose entry holds no image (packet protocol)"},
    {Operation::Download, "download", "download an image into a slot", true, true, true, true, true,
     kNoCheckHelp},
    {Operation::Verify, "verify", "compare a slot's length, CRC and name with the image in FILE",
     true, true, true, true, false, kNoCheckHelp},
    {Operation::FileVersion, "file-version", "the version text inside an image", false, true, false,
     false, false, nullptr},
    {Operation::UpdateBootloader, "update-bootloader", "replace the unit's bootloader", false, true,
     true, true, true, kNoCheckHelp},
    {Operation::Check, "check",
     "what the image in FILE holds and whether it is fit to send (exit 0) or not (exit 1)", false,
     true, false, false, false, nullptr},
}};

}  // namespace

std::span<const OperationSpec> Operations() { return kOperations; }

const OperationSpec& SpecOf(Operation eOperation) {
  return *std::find_if(kOperations.begin(), kOperations.end(),
                       [&](const OperationSpec& s) { return s.eOperation == eOperation; });
}

std::optional<Operation> OperationNamed(std::string_view szName) {
  const auto* pSpec = std::find_if(kOperations.begin(), kOperations.end(),
                                   [&](const OperationSpec& s) { return s.szName == szName; });
  if (pSpec == kOperations.end()) return std::nullopt;
  return pSpec->eOperation;
}

std::string_view OperationText(Operation eOperation) { return SpecOf(eOperation).szName; }

}  // namespace Bootload
