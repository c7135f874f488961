// SHA-256 (FIPS 180-4) over bytes in memory: a pure core for the update access
// text, which is kept and compared only as its digest, and for the digest of an
// image file. Where the processor has the SHA extensions (x86) the blocks are
// hashed with them, otherwise by portable code; the digests are the same.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Bootloader::Core {

// A SHA-256 digest: 32 bytes.
using Sha256Digest = std::array<std::uint8_t, 32>;

// The hash of bytes given in any number of pieces. Its state (the last
// partial block of the input among it) is wiped when it goes, as the input
// may be a secret.
class Sha256 {
 public:
  // A hash of no bytes yet.
  Sha256();
  // Wipes the state.
  ~Sha256();
  // Copies would be state left unwiped.
  //@{
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  //@}
  // Hashes the next bytes.
  void Update(std::span<const std::uint8_t> data);
  // Finishes the hash; the object must not be updated afterwards.
  Sha256Digest Final();

  // The digest of `data` at once.
  static Sha256Digest Of(std::span<const std::uint8_t> data);

 private:
  // Hashes nBlocks whole 64-byte blocks from p into the state.
  using BlockFunction = void (*)(std::uint32_t* pState, const std::uint8_t* p, std::size_t nBlocks);
  // The tests and benchmarks of this repository choose the block function.
  friend class Sha256Paths;
  explicit Sha256(BlockFunction pBlocks);

  BlockFunction m_blocks;
  std::array<std::uint32_t, 8> m_state;
  std::array<std::uint8_t, 64> m_buffer{};
  std::size_t m_buffered = 0;
  std::uint64_t m_totalBytes = 0;
};

// "e3b0c442..." for a digest; the digest of a 64-digit hex text (false when it is not one).
//@{
std::string ToHex(const Sha256Digest& digest);
bool DigestFromHex(const std::string& szHex, Sha256Digest& digest);
//@}
// Compares two digests in time independent of where they differ.
bool DigestsEqual(const Sha256Digest& a, const Sha256Digest& b);

}  // namespace Bootloader::Core
