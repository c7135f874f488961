// Helpers of the fuzz targets: a failed invariant aborts with its reason, so
// libFuzzer records the input; FuzzInput splits one input into the values a
// target needs. Shared by every target of this folder.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace BootloaderFuzz {

// A broken invariant is a finding like a crash.
inline void Require(bool bHolds, const char* szWhat) {
  if (bHolds) return;
  std::fprintf(stderr, "invariant broken: %s\n", szWhat);
  std::abort();
}

// Reads a fuzz input front to back; past its end every value is 0 and every
// span empty, so a target never reads outside the input.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* pData, std::size_t nSize) : m_bytes(pData, nSize) {}

  std::uint8_t Byte() {
    if (m_bytes.empty()) return 0;
    const std::uint8_t uc = m_bytes.front();
    m_bytes = m_bytes.subspan(1);
    return uc;
  }
  std::uint32_t Word32() {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | Byte();
    return n;
  }
  // At most nMax bytes.
  std::span<const std::uint8_t> Take(std::size_t nMax) {
    const std::size_t n = std::min(nMax, m_bytes.size());
    const auto taken = m_bytes.first(n);
    m_bytes = m_bytes.subspan(n);
    return taken;
  }
  std::span<const std::uint8_t> Rest() { return Take(m_bytes.size()); }
  [[nodiscard]] bool Empty() const { return m_bytes.empty(); }
  [[nodiscard]] std::size_t Size() const { return m_bytes.size(); }

 private:
  std::span<const std::uint8_t> m_bytes;
};

inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace BootloaderFuzz
