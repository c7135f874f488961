#include "BuildSettings.h"

#include <bootloader/interface/BootloaderSettings.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace Bootloader;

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
