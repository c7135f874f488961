// LibraryVersion: the version of this library as it was built, so that a host
// program (and the bootload tool's --version) can tell which library it runs
// on, whatever its own version is.
#pragma once

#include <string_view>

namespace Bootloader {

// "MAJOR.MINOR.PATCH", the version of the library's build.
[[nodiscard]] std::string_view LibraryVersion();

}  // namespace Bootloader
