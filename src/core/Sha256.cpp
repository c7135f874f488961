#include <bootloader/core/SecureWipe.h>
#include <bootloader/core/Sha256.h>

#include "core/Sha256Paths.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define BOOTLOADER_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace Bootloader::Core {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

using BlockFunction = void (*)(std::uint32_t* pState, const std::uint8_t* p, std::size_t nBlocks);

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void BlocksPortable(std::uint32_t* pState, const std::uint8_t* p, std::size_t nBlocks) {
  std::uint32_t w[64];
  for (; nBlocks > 0; --nBlocks, p += 64) {
    for (int i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
             (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = pState[0], b = pState[1], c = pState[2], d = pState[3];
    std::uint32_t e = pState[4], f = pState[5], g = pState[6], h = pState[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const std::uint32_t t2 =
          (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    pState[0] += a;
    pState[1] += b;
    pState[2] += c;
    pState[3] += d;
    pState[4] += e;
    pState[5] += f;
    pState[6] += g;
    pState[7] += h;
  }
  // The schedule begins with the last block itself, which may be a secret's.
  SecureWipe(w, sizeof(w));
}

#if defined(BOOTLOADER_SHA_EXTENSIONS)

// The SHA extensions keep the state as two registers, A B E F and C D G H (A
// in the top lane), and take four message words a step. Compiled for them by
// the target attribute alone, so the build needs no flags; called only where
// the processor reports them.

bool ProcessorHasShaExtensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool bSse = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return bSse && (b & bit_SHA) != 0;
}

// Message words i to i+3 from words i-16, i-12, i-8 and i-4 (four each).
[[gnu::target("sha,sse4.1")]] inline __m128i NextWords(__m128i w16, __m128i w12, __m128i w8,
                                                       __m128i w4) {
  const __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4));
  return _mm_sha256msg2_epu32(t, w4);
}

// Rounds 4 * nStep to 4 * nStep + 3 with message words w.
[[gnu::target("sha,sse4.1")]] inline void FourRounds(__m128i& abef, __m128i& cdgh, __m128i w,
                                                     std::size_t nStep) {
  const __m128i wk = _mm_add_epi32(
      w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound.data() + 4 * nStep)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

[[gnu::target("sha,sse4.1")]] void BlocksShaExtensions(std::uint32_t* pState, const std::uint8_t* p,
                                                       std::size_t nBlocks) {
  // The message is big-endian words.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  auto* pWords = reinterpret_cast<__m128i*>(pState);
  const __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(pWords), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(pWords + 1), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; nBlocks > 0; --nBlocks, p += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    const auto* pIn = reinterpret_cast<const __m128i*>(p);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(pIn), byteSwap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(pIn + 1), byteSwap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(pIn + 2), byteSwap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(pIn + 3), byteSwap);
    FourRounds(abef, cdgh, w0, 0);
    FourRounds(abef, cdgh, w1, 1);
    FourRounds(abef, cdgh, w2, 2);
    FourRounds(abef, cdgh, w3, 3);
    for (std::size_t nStep = 4; nStep < 16; nStep += 4) {
      w0 = NextWords(w0, w1, w2, w3);
      FourRounds(abef, cdgh, w0, nStep);
      w1 = NextWords(w1, w2, w3, w0);
      FourRounds(abef, cdgh, w1, nStep + 1);
      w2 = NextWords(w2, w3, w0, w1);
      FourRounds(abef, cdgh, w2, nStep + 2);
      w3 = NextWords(w3, w0, w1, w2);
      FourRounds(abef, cdgh, w3, nStep + 3);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(pWords, _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(pWords + 1, _mm_alignr_epi8(dchg, feba, 8));
}

#else

bool ProcessorHasShaExtensions() { return false; }

#endif

// What the processor offers is fixed for the life of the process: asked once.
BlockFunction FastestBlocks() {
#if defined(BOOTLOADER_SHA_EXTENSIONS)
  static const BlockFunction kFastestBlocks =
      ProcessorHasShaExtensions() ? BlocksShaExtensions : BlocksPortable;
  return kFastestBlocks;
#else
  return BlocksPortable;
#endif
}

}  // namespace

Sha256::Sha256() : Sha256(FastestBlocks()) {}

Sha256::Sha256(BlockFunction pBlocks) : m_blocks(pBlocks), m_state(kInitialState) {}

Sha256::~Sha256() {
  SecureWipe(m_buffer);
  SecureWipe(m_state.data(), sizeof(m_state));
}

void Sha256::Update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  m_totalBytes += data.size();
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (m_buffered != 0) {
    const std::size_t nTaken = std::min(n, 64 - m_buffered);
    std::memcpy(m_buffer.data() + m_buffered, p, nTaken);
    m_buffered += nTaken;
    p += nTaken;
    n -= nTaken;
    if (m_buffered < 64) return;
    m_blocks(m_state.data(), m_buffer.data(), 1);
    m_buffered = 0;
  }
  const std::size_t nBlocks = n / 64;
  if (nBlocks != 0) m_blocks(m_state.data(), p, nBlocks);
  p += 64 * nBlocks;
  n -= 64 * nBlocks;
  if (n != 0) std::memcpy(m_buffer.data(), p, n);
  m_buffered = n;
}

Sha256Digest Sha256::Final() {
  const std::uint64_t nBits = m_totalBytes * 8;
  std::uint8_t pad[72] = {0x80};
  const std::size_t nPad = (m_buffered < 56 ? 56 : 120) - m_buffered;
  for (int i = 0; i < 8; ++i) pad[nPad + i] = static_cast<std::uint8_t>(nBits >> (56 - 8 * i));
  Update(std::span<const std::uint8_t>(pad, nPad + 8));
  Sha256Digest out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(m_state[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(m_state[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(m_state[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(m_state[i]);
  }
  return out;
}

Sha256Digest Sha256::Of(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.Update(data);
  return h.Final();
}

std::string ToHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// Takes exactly 64 hex digits in either case, "1f" giving 31. A wrong digit returns false with the
// bytes before it already written, so the digest counts only on true.
bool DigestFromHex(const std::string& szHex, Sha256Digest& digest) {
  if (szHex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(szHex[2 * i]);
    const int lo = nibble(szHex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool Sha256Paths::HaveShaExtensions() { return ProcessorHasShaExtensions(); }

Sha256 Sha256Paths::Portable() { return Sha256(BlocksPortable); }

Sha256 Sha256Paths::ShaExtensions() {
#if defined(BOOTLOADER_SHA_EXTENSIONS)
  return Sha256(BlocksShaExtensions);
#else
  return Sha256(BlocksPortable);
#endif
}

bool DigestsEqual(const Sha256Digest& a, const Sha256Digest& b) {
  // Differences are gathered over the whole digest without an early exit; volatile keeps the reads
  // and writes in place.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace Bootloader::Core
