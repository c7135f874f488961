// SecureWipe: overwrites memory that held a secret (an update access text, a
// buffer it was read into) with zeros, in a way the optimiser may not drop as
// a dead store, so that the secret is not left behind in the process's memory,
// a core dump or a swapped page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Bootloader::Core {

// Zeros nBytes at p.
void SecureWipe(void* p, std::size_t nBytes) noexcept;
// Zeros the bytes.
inline void SecureWipe(std::span<std::uint8_t> bytes) noexcept {
  SecureWipe(bytes.data(), bytes.size());
}
// Zeros the text's whole buffer (its capacity, not only its length) and
// leaves it empty.
void SecureWipe(std::string& szText) noexcept;

}  // namespace Bootloader::Core
