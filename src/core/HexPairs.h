// Hexadecimal digit pairs of the text image formats, decoded into bytes and
// summed for the record's checksum, with any character that is no hex digit
// (of either letter case) found on the way: every text reader and loader
// decodes its records' digits here, sixteen bytes a step where SSE2 is there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace Bootloader::Core {

// The value of every character as a hex digit, either case; kNotHexDigit for
// the rest. A digit's value lies in the low four bits and kNotHexDigit sets
// the bits above them, so the OR of several characters' values tells at once
// whether one of them was no digit (HasNonHex).
inline constexpr std::uint8_t kNotHexDigit = 0xFF;
inline constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotHexDigit);
  for (int c = '0'; c <= '9'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c)
    table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}();

// True when nValues, the OR of some characters' kHexValue, holds one that is
// no hex digit.
[[nodiscard]] constexpr bool HasNonHex(unsigned nValues) { return (nValues & 0xF0U) != 0; }

[[nodiscard]] constexpr bool IsHexDigit(unsigned char c) { return !HasNonHex(kHexValue[c]); }

// The byte of the two hex digits at p. Both must be hex digits.
[[nodiscard]] inline std::uint8_t HexByteAt(const unsigned char* p) {
  return static_cast<std::uint8_t>(kHexValue[p[0]] << 4 | kHexValue[p[1]]);
}

// Decodes the nBytes pairs of digits at p into pOut and adds the bytes to
// nSum. False when a character is no hex digit: then pOut holds garbage from
// that pair on, and FirstNonHex tells where.
inline bool DecodeHexPairs(const unsigned char* p, std::size_t nBytes, std::uint8_t* pOut,
                           unsigned& nSum) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i kZero = _mm_setzero_si128();
  const __m128i kDigitZero = _mm_set1_epi8('0');
  const __m128i kUpperCase = _mm_set1_epi8(static_cast<char>(0xDF));
  const __m128i kLetterA = _mm_set1_epi8('A');
  const __m128i kNine = _mm_set1_epi8(9);
  const __m128i kFive = _mm_set1_epi8(5);
  const __m128i kLow = _mm_set1_epi8(0x0F);
  const __m128i kLowByte = _mm_set1_epi16(0x00FF);
  __m128i sums = kZero;
  // Every lane stays all ones while its characters are hex digits; tested once
  // at the end, so that a record costs no branch a block.
  __m128i good = _mm_cmpeq_epi8(kZero, kZero);
  // The pair bytes of 16 digits. A hex digit's value is its low four bits,
  // and 9 more for a letter of either case.
  const auto values = [&](const unsigned char* pDigits) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pDigits));
    const __m128i d = _mm_sub_epi8(c, kDigitZero);
    const __m128i l = _mm_sub_epi8(_mm_and_si128(c, kUpperCase), kLetterA);
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, kNine), d);
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, kFive), l);
    good = _mm_and_si128(good, _mm_or_si128(isDigit, isLetter));
    const __m128i v = _mm_add_epi8(_mm_and_si128(c, kLow), _mm_and_si128(isLetter, kNine));
    // Each 16-bit lane holds a pair, its high digit in the low byte.
    return _mm_and_si128(_mm_add_epi16(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)), kLowByte);
  };
  for (; i + 16 <= nBytes; i += 16, p += 32) {
    const __m128i bytes = _mm_packus_epi16(values(p), values(p + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + i), bytes);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, kZero));
  }
  nSum += static_cast<unsigned>(_mm_cvtsi128_si32(sums)) +
          static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  if (_mm_movemask_epi8(good) != 0xFFFF) return false;
#endif
  // Two digits a step, the check for a non-digit kept to the end.
  unsigned nBad = 0;
  for (; i < nBytes; ++i, p += 2) {
    const unsigned nHigh = kHexValue[p[0]];
    const unsigned nLow = kHexValue[p[1]];
    nBad |= nHigh | nLow;
    const auto ucByte = static_cast<std::uint8_t>(nHigh << 4 | nLow);
    pOut[i] = ucByte;
    nSum += ucByte;
  }
  return !HasNonHex(nBad);
}

// The first of the n characters at p that is no hex digit; n when none is.
[[nodiscard]] inline std::size_t FirstNonHex(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && IsHexDigit(p[i])) ++i;
  return i;
}

}  // namespace Bootloader::Core
