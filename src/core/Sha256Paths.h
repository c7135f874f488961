// The two ways of hashing SHA-256 blocks, for this repository's tests and
// benchmarks: both must give the same digests, and the benchmarks time each.
#pragma once

#include <bootloader/core/Sha256.h>

namespace Bootloader::Core {

class Sha256Paths {
 public:
  // Whether this processor has the SHA extensions (and the SSE4.1 and SSSE3
  // that the block function also takes).
  static bool HaveShaExtensions();
  // A hash that takes the portable block function.
  static Sha256 Portable();
  // A hash that takes the SHA extensions; only where HaveShaExtensions().
  static Sha256 ShaExtensions();
};

}  // namespace Bootloader::Core
