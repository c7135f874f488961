#include <bootloader/core/SecureWipe.h>

#include <atomic>
#include <cstring>

namespace Bootloader::Core {

void SecureWipe(void* p, std::size_t nBytes) noexcept {
  if (p == nullptr || nBytes == 0) return;
#if defined(__GNUC__) || defined(__clang__)
  std::memset(p, 0, nBytes);
  // The memory counts as read here, by code the optimiser cannot see: the
  // stores above are not dead.
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  // Stores through a volatile pointer are observable behaviour: they stay.
  volatile unsigned char* pByte = static_cast<volatile unsigned char*>(p);
  for (std::size_t n = 0; n < nBytes; ++n) pByte[n] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

void SecureWipe(std::string& szText) noexcept {
  // The bytes past the length up to the capacity may hold an earlier, longer
  // text: they are made part of the string first, so that they may be written.
  szText.resize(szText.capacity());
  SecureWipe(szText.data(), szText.size());
  szText.clear();
}

}  // namespace Bootloader::Core
