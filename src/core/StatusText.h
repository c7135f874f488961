// Filling a status text: the one way every variant puts numbers into its
// texts, so that a text reads the same whichever class reports it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Bootloader::Core {

// `szFormat` with each place "{0}", "{1}", ... "{9}" replaced by that value in
// decimal. A place without a value, and every other brace, stays as it stands.
[[nodiscard]] std::string FillText(std::string_view szFormat,
                                   std::initializer_list<std::int64_t> values);

}  // namespace Bootloader::Core
