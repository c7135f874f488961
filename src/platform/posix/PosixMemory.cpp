// Large buffers on Linux: aligned to huge pages, and the huge pages that they
// fill marked for them (the system's setting is commonly "madvise");
// the rest, or all where the system declines, in plain pages.
#include "platform/Platform.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace Bootloader::Platform {

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

}  // namespace

std::uint8_t* AllocateLarge(std::size_t nBytes) {
  // A huge page is resident whole once touched: only those that the bytes
  // fill (but for a 32nd) are asked for, and the allocation covers them.
  const std::size_t nHuge = (nBytes + kHugePageBytes / 32) / kHugePageBytes * kHugePageBytes;
  void* p = nullptr;
  if (::posix_memalign(&p, kHugePageBytes, std::max<std::size_t>({nBytes, nHuge, 1})) != 0) {
    throw std::bad_alloc();
  }
#ifdef MADV_HUGEPAGE
  if (nHuge != 0) static_cast<void>(::madvise(p, nHuge, MADV_HUGEPAGE));
#endif
  return static_cast<std::uint8_t*>(p);
}

void FreeLarge(std::uint8_t* pBytes) noexcept { std::free(pBytes); }

}  // namespace Bootloader::Platform
