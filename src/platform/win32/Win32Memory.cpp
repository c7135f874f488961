// Large buffers on Windows: plain pages (large pages need a privilege that
// hosts do not hold).
#include "platform/Platform.h"

#include <new>

namespace Bootloader::Platform {

std::uint8_t* AllocateLarge(std::size_t nBytes) { return new std::uint8_t[nBytes]; }

void FreeLarge(std::uint8_t* pBytes) noexcept { delete[] pBytes; }

}  // namespace Bootloader::Platform
