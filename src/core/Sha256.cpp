#include <bootloader/core/SecureWipe.h>
#include <bootloader/core/Sha256.h>

#include <cstring>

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

constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : m_h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

Sha256::~Sha256() {
  SecureWipe(m_buffer);
  SecureWipe(m_h.data(), sizeof(m_h));
}

void Sha256::Block(const std::uint8_t* p) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
           (std::uint32_t{p[4 * i + 2]} << 8) | std::uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3];
  std::uint32_t e = m_h[4], f = m_h[5], g = m_h[6], h = m_h[7];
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
  // The schedule begins with the block itself, which may be a secret's.
  SecureWipe(w, sizeof(w));
  m_h[0] += a;
  m_h[1] += b;
  m_h[2] += c;
  m_h[3] += d;
  m_h[4] += e;
  m_h[5] += f;
  m_h[6] += g;
  m_h[7] += h;
}

void Sha256::Update(std::span<const std::uint8_t> data) {
  m_nTotalBytes += data.size();
  std::size_t i = 0;
  if (m_nBuffered != 0) {
    const std::size_t n = std::min(data.size(), 64 - m_nBuffered);
    std::memcpy(m_buffer.data() + m_nBuffered, data.data(), n);
    m_nBuffered += n;
    i = n;
    if (m_nBuffered < 64) return;
    Block(m_buffer.data());
    m_nBuffered = 0;
  }
  for (; i + 64 <= data.size(); i += 64) Block(data.data() + i);
  m_nBuffered = data.size() - i;
  if (m_nBuffered != 0) std::memcpy(m_buffer.data(), data.data() + i, m_nBuffered);
}

Sha256Digest Sha256::Final() {
  const std::uint64_t nBits = m_nTotalBytes * 8;
  std::uint8_t pad[72] = {0x80};
  const std::size_t nPad = (m_nBuffered < 56 ? 56 : 120) - m_nBuffered;
  for (int i = 0; i < 8; ++i) pad[nPad + i] = static_cast<std::uint8_t>(nBits >> (56 - 8 * i));
  Update(std::span<const std::uint8_t>(pad, nPad + 8));
  Sha256Digest out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(m_h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(m_h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(m_h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(m_h[i]);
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

bool DigestsEqual(const Sha256Digest& a, const Sha256Digest& b) {
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace Bootloader::Core
