/*
 * Checks the SHA-256 class against known digests, and the settings object that holds the update
 * access text and two shared constants. The settings keep the text as a digest, so the tests ask
 * whether a given text matches rather than reading it back. Some expectations follow the build
 * configuration: defaults come from macros, and one test needs an environment variable or is
 * skipped.
 */
#include "BuildSettings.h"

#include <bootloader/core/Sha256.h>
#include <bootloader/interface/BootloaderSettings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace Bootloader;
using namespace Bootloader::Core;

namespace {
std::string HexOf(const std::string& text) {
  return ToHex(Sha256::Of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}
}  // namespace

// The 56-byte input matters: with the padding byte and the 8-byte length it comes to 65, one more
// than a block holds, so the padding needs a second block.
TEST(Sha256, Fips180Vectors) {
  EXPECT_EQ(HexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexOf(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, UpdatesInPiecesGiveTheSameDigest) {
  const std::string text(200, 'x');
  Sha256 h;
  // Pieces of 7 don't divide the 64-byte block evenly: the tenth covers bytes 63 to 69 and crosses
  // its edge. 28 full pieces reach 196, and the last one has 4 bytes.
  for (std::size_t i = 0; i < text.size(); i += 7) {
    const std::size_t n = std::min<std::size_t>(7, text.size() - i);
    h.Update(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data() + i), n));
  }
  EXPECT_EQ(ToHex(h.Final()), HexOf(text));
}

TEST(BootloaderSettings, AccessTextIsRefusedUnlessThirtyThreeLettersAndDigits) {
  BootloaderSettings s;
  // The build may have set a text already, so it is cleared for a known start.
  s.ClearUpdateAccessText();
  EXPECT_FALSE(s.IsUpdateAccessText("")) << "no access text set: every key is refused";
  const std::string good = "Abc123Abc123Abc123Abc123Abc123Abc";
  ASSERT_EQ(good.size(), 33U);
  const std::string thirtyTwo(32, 'a');
  // Two cases have the wrong length, 32 and 34; the other three are 33 long with one character
  // that is neither an ASCII letter nor a digit.
  const std::string bads[] = {good.substr(0, 32), good + '1', thirtyTwo + '-', thirtyTwo + ' ',
                              thirtyTwo + '\xE9'};
  for (const std::string& bad : bads) {
    EXPECT_FALSE(s.SetUpdateAccessText(bad)) << bad;
    EXPECT_FALSE(s.HasUpdateAccessText());
  }
  ASSERT_TRUE(s.SetUpdateAccessText(good));
  EXPECT_TRUE(s.IsUpdateAccessText(good));
  EXPECT_FALSE(s.IsUpdateAccessText("abc123Abc123Abc123Abc123Abc123Abc")) << "case counts";
  EXPECT_FALSE(s.IsUpdateAccessText(good.substr(0, 32)));
  EXPECT_FALSE(s.IsUpdateAccessText(""));
  s.ClearUpdateAccessText();
  EXPECT_FALSE(s.IsUpdateAccessText(good));
}

TEST(BootloaderSettings, SharedConstantsComeFromTheBuildAndCanBeChanged) {
  BootloaderSettings s;
  EXPECT_EQ(s.UnlockMask(), BOOTLOADER_DEFAULT_UNLOCK_MASK);
  EXPECT_EQ(s.EraseConfirm(), BOOTLOADER_DEFAULT_ERASE_CONFIRM);
  s.UnlockMask(0x11);
  s.EraseConfirm(0x22);
  EXPECT_EQ(s.UnlockMask(), 0x11);
  EXPECT_EQ(s.EraseConfirm(), 0x22);
}

TEST(BootloaderSettings, BuildAccessTextIsKeptAsDigestOnly) {
  // A build configured with BOOTLOADER_UPDATE_ACCESS_TEXT starts with a text set.
  const bool bBuildHasText = sizeof(BOOTLOADER_ACCESS_DIGEST_HEX) == 65;
  // A SHA-256 digest is 64 hex digits, and sizeof counts the literal's terminator too, hence the
  // 65.
  EXPECT_EQ(BootloaderSettings().HasUpdateAccessText(), bBuildHasText);
}

TEST(BootloaderSettings, BuildAccessTextIsTheOneTheTestsAreGiven) {
  // CI configures a build with a test-only text and passes the same text to the
  // tests at run time; the search of the build tree for it relies on this.
  const char* pszText = std::getenv("BOOTLOADER_TEST_ACCESS_TEXT");
  if (pszText == nullptr || *pszText == '\0' || !BootloaderSettings().HasUpdateAccessText()) {
    GTEST_SKIP() << "no access text configured and given";
  }
  EXPECT_TRUE(BootloaderSettings().IsUpdateAccessText(pszText));
}
