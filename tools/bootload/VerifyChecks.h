// The verify comparison, for `bootload verify` and a fleet unit's verify: what
// a slot should hold after a download of the image, field by field, as the
// variant's unit records it.
#pragma once

#include "Options.h"

#include <bootloader/interface/ImageFacts.h>
#include <bootloader/interface/SlotListing.h>

#include <optional>
#include <string>
#include <vector>

namespace Bootload {

// One field that verify compares.
struct Check {
  std::string szField;
  std::string szFileJson;
  std::string szUnitJson;
  std::string szFileShown;
  std::string szUnitShown;
  bool bMatch = false;
};

// An image as the variants' loaders read it: the packet variant's facts, or
// the base reader's (text and simulated units); the one not needed may be empty.
struct ImageFactsOf {
  std::optional<Bootloader::PacketImageFacts> packet;
  std::optional<Bootloader::BaseImageFacts> base;
};

// What the slot should hold after a download of the image, as this variant's
// unit records it; fields it does not record are left out; empty when the
// variant's facts are missing (the file does not load).
[[nodiscard]] std::vector<Check> ExpectedChecks(Variant eVariant, const ImageFactsOf& facts,
                                                const Bootloader::SlotRow& row);

// "length file 20000 unit 1024, name file 'A' unit 'B'": the fields that
// differ; empty when every field matches.
[[nodiscard]] std::string DifferingText(const std::vector<Check>& checks);

}  // namespace Bootload
