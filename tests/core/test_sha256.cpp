/*
 * Checks SHA-256 against fixed digests and checks the block functions against each other. Paths()
 * gives one factory for each way to build a hash object; HexAtOnce and HexInPieces take a fresh
 * object from it, feed it the same bytes whole or in growing pieces, and return the digest as hex
 * text. The first test compares that text with known digests, the second takes the portable result
 * as its reference, and the last turns digests into text and back.
 */
#include <bootloader/core/Sha256.h>

#include "core/Sha256Paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace Bootloader::Core;

namespace {

// A view, not a copy: the string must outlive the span, so a temporary as in Bytes("abc") lasts
// only to the end of the full expression. The length comes from size(), so zero bytes, with which
// Counting begins, count as data.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Every way of hashing: at once, and in uneven pieces, through each block
// function this processor can run.
struct Path {
  const char* szName;
  // A factory and not an object, since Update adds to the state: each digest needs a hash that has
  // seen nothing yet.
  std::function<Sha256()> make;
};

std::vector<Path> Paths() {
  // The order matters: the length test takes Paths()[1] as the portable reference, so new entries
  // belong at the end.
  std::vector<Path> paths = {{"default", [] { return Sha256(); }},
                             {"portable", [] { return Sha256Paths::Portable(); }}};
  if (Sha256Paths::HaveShaExtensions()) {
    paths.push_back({"SHA extensions", [] { return Sha256Paths::ShaExtensions(); }});
  }
  return paths;
}

std::string HexAtOnce(const Path& path, std::span<const std::uint8_t> data) {
  Sha256 h = path.make();
  h.Update(data);
  return ToHex(h.Final());
}

// Pieces of 1, 2, 3 ... bytes, so that the buffer is filled from every offset
// and whole blocks also pass straight through.
std::string HexInPieces(const Path& path, std::span<const std::uint8_t> data) {
  Sha256 h = path.make();
  std::size_t nAt = 0;
  // The last piece is cut to what is left: 12 bytes go in as 1, 2, 3, 4 and then 2, not 5. Empty
  // data skips the loop, so Final runs without any Update, while HexAtOnce calls Update with an
  // empty span.
  for (std::size_t nPiece = 1; nAt < data.size(); ++nPiece) {
    const std::size_t n = std::min(nPiece, data.size() - nAt);
    h.Update(data.subspan(nAt, n));
    nAt += n;
  }
  return ToHex(h.Final());
}

std::string Counting(std::size_t nBytes) {
  std::string text(nBytes, '\0');
  // The values wrap after 255, so byte 256 is 0 again.
  for (std::size_t i = 0; i < nBytes; ++i) text[i] = static_cast<char>(i & 0xFF);
  return text;
}

}  // namespace

TEST(Sha256, DigestsOfTheStandardsVectorsAndAroundTheBlockBoundary) {
  const struct {
    std::string text;
    const char* szDigest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Bytes 0, 1, 2 ... (every byte differs from its neighbours, so a word
      // read in the wrong byte order shows): the padding fits the last block
      // (55), just does not (56, 57), fills it (63, 64), and the same one block on.
      {Counting(55), "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
      {Counting(56), "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
      {Counting(57), "2fe741af801cc238602ac0ec6a7b0c3a8a87c7fc7d7f02a3fe03d1c12eac4d8f"},
      {Counting(63), "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
      {Counting(64), "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
      {Counting(65), "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
      {Counting(119), "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
      {Counting(120), "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
      {Counting(127), "92ca0fa6651ee2f97b884b7246a562fa71250fedefe5ebf270d31c546bfea976"},
      {Counting(128), "471fb943aa23c511f6f72f8d1652d9c880cfa392ad80503120547703e56a2be5"},
      {Counting(129), "5099c6a56203f9687f7d33f4bfdf576d31dc91f6b695ecea38b2770c87631135"},
      {Counting(1000), "a8af099bf2e878609558dbf69d8f88f4a31040a8cf84b549a0cfa912f12ffc3f"},
  };
  if (!Sha256Paths::HaveShaExtensions()) {
    std::printf("this processor has no SHA extensions: the portable code alone is checked\n");
  }
  for (const Path& path : Paths()) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(path.szName) + ", " + std::to_string(c.text.size()) + " bytes");
      EXPECT_EQ(HexAtOnce(path, Bytes(c.text)), c.szDigest);
      // The million-byte text is hashed at once only.
      if (c.text.size() <= 1000) {
        EXPECT_EQ(HexInPieces(path, Bytes(c.text)), c.szDigest);
      }
    }
  }
  EXPECT_EQ(ToHex(Sha256::Of(Bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, EveryPathGivesThePortableDigestForEveryLengthUpToFiveBlocks) {
  // 320 is 5 * 64, and the loop includes both ends, so 321 lengths are tried, the empty one too.
  const std::string text = Counting(320);
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const auto data = Bytes(text).first(n);
    const std::string szPortable = HexAtOnce(Paths()[1], data);
    for (const Path& path : Paths()) {
      EXPECT_EQ(HexAtOnce(path, data), szPortable) << path.szName << ", " << n << " bytes";
      EXPECT_EQ(HexInPieces(path, data), szPortable) << path.szName << ", " << n << " bytes";
    }
  }
}

TEST(Sha256, HexTextRoundTripsAndDigestsCompare) {
  const Sha256Digest digest = Sha256::Of(Bytes("abc"));
  Sha256Digest back{};
  ASSERT_TRUE(DigestFromHex(ToHex(digest), back));
  EXPECT_TRUE(DigestsEqual(back, digest));
  ASSERT_TRUE(
      DigestFromHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", back));
  EXPECT_TRUE(DigestsEqual(back, digest)) << "upper-case digits read too";
  // One bit of the last byte differs, so a comparison that stopped short of the end would fail
  // here.
  back[31] ^= 1;
  EXPECT_FALSE(DigestsEqual(back, digest));
  // In turn: no digits, too few, 64 characters of which the first is no hex digit, and 65 digits.
  for (const char* szBad :
       {"", "ba78", "ga7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad0"}) {
    EXPECT_FALSE(DigestFromHex(szBad, back)) << szBad;
  }
}
