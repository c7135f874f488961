// The operations of the tool, one table for `bootload COMMAND` and the
// manifest's `operation` key: each one's name, help line and what it takes.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace Bootload {

enum class Operation {
  Info,
  Slots,
  Erase,
  Activate,
  Download,
  Verify,
  FileVersion,
  UpdateBootloader,
  Check,
};

// One row of the table.
struct OperationSpec {
  Operation eOperation;
  std::string_view szName;  // "update-bootloader": the command and the manifest's value
  const char* szHelp;       // the command's line in --help
  bool bSlot;               // takes a SLOT
  bool bFile;               // takes an image FILE
  bool bUnit;               // talks to a unit (needs a device)
  bool bFleet;              // a manifest may name it
  bool bTransfer;           // sends an image: a progress display, Ctrl-C cancels it
  const char* szForceHelp;  // what --force does; null: no --force
};

// Every operation, in the order --help lists them.
[[nodiscard]] std::span<const OperationSpec> Operations();
[[nodiscard]] const OperationSpec& SpecOf(Operation eOperation);
// The operation of that name, or nullopt.
[[nodiscard]] std::optional<Operation> OperationNamed(std::string_view szName);
// "download", "update-bootloader", ...
[[nodiscard]] std::string_view OperationText(Operation eOperation);

}  // namespace Bootload
