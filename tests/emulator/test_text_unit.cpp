// The emulated text-protocol unit, fed bytes directly.
#include "emulator/TextUnit.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Bootloader::Emulator::TextImageChecksum;
using Bootloader::Emulator::TextUnit;
using Bootloader::Emulator::TextUnitConfig;
using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& sz) { return Bytes(sz.begin(), sz.end()); }
std::string S(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class TextUnitTest : public ::testing::Test {
 protected:
  // With three slots 'd' is the first slot letter out of range. Tests change this config before
  // they construct the unit.
  TextUnitConfig m_config = MakeConfig();
  static TextUnitConfig MakeConfig() {
    TextUnitConfig config;
    config.nSlots = 3;
    config.szBootloaderVersion = "BL 1.2.3.4";
    config.ucEraseConfirm = 0xC3;
    return config;
  }
  std::string Send(TextUnit& unit, const Bytes& bytes) { return S(unit.Feed(bytes)); }
  // Text literals pick this overload and brace lists of bytes the other one.
  std::string Send(TextUnit& unit, const std::string& sz) { return Send(unit, B(sz)); }

  // Erase request and a correct confirmation; returns the challenge.
  char Erase(TextUnit& unit, int nSlot) {
    // The request letter is the slot: 'a' for 0, 'b' for 1.
    const std::string szChallenge = Send(unit, Bytes{static_cast<std::uint8_t>('a' + nSlot)});
    EXPECT_EQ(szChallenge.size(), 1U);
    // Challenge and confirmation must add up to ucEraseConfirm modulo 256: for 'A' (41) the reply
    // is C3 - 41 = 82.
    const auto ucConfirm = static_cast<std::uint8_t>(0xC3 - szChallenge.at(0));
    // A correct confirmation gets no answer, so callers judge success by the slot and by
    // FailedChecks.
    EXPECT_EQ(Send(unit, Bytes{ucConfirm}), "");
    return szChallenge.at(0);
  }
};

TEST_F(TextUnitTest, ProbeWakeUpAndVersion) {
  TextUnit unit(m_config);
  EXPECT_EQ(unit.Feed(Bytes{0x05}), Bytes{0x06});
  EXPECT_EQ(Send(unit, "#dnld\r"), "\r\nOK\r\n");
  // One line per slot, each ended by a carriage return, then "$End" without one.
  EXPECT_EQ(Send(unit, "?"), "BL 1.2.3.4\rSlot 0 empty\rSlot 1 empty\rSlot 2 empty\r$End");
}

TEST_F(TextUnitTest, AsleepUnitAnswersOnlyTheWakeUp) {
  m_config.bStartsInBootloader = false;
  TextUnit unit(m_config);
  // The probe that an awake unit answers with 06 stays unanswered here, so a host can tell the two
  // states apart.
  EXPECT_EQ(Send(unit, Bytes{0x05}), "");
  EXPECT_EQ(Send(unit, "?"), "");
  // The wake-up text may come split and after noise.
  EXPECT_EQ(Send(unit, "\r\n#dn"), "");
  // The second half completes the text begun in the previous Feed, so the unit must remember a
  // partial match.
  EXPECT_EQ(Send(unit, "ld\r"), "\r\nOK\r\n");
  EXPECT_EQ(unit.Feed(Bytes{0x05}), Bytes{0x06});
}

TEST_F(TextUnitTest, EraseNeedsTheConfirmationOfItsChallenge) {
  TextUnit unit(m_config);
  const Bytes image = B("@(#)App one");
  unit.Preload(1, image, "App one");
  Erase(unit, 1);
  EXPECT_FALSE(unit.SlotAt(1).bProgrammed);
  EXPECT_TRUE(unit.FailedChecks().empty());

  unit.Preload(2, image, "App two");
  const std::string szChallenge = Send(unit, "c");
  ASSERT_EQ(szChallenge.size(), 1U);
  // One more than the right value: a near miss must leave the slot programmed and be recorded.
  const auto ucWrong = static_cast<std::uint8_t>(0xC3 - szChallenge[0] + 1);
  EXPECT_EQ(Send(unit, Bytes{ucWrong}), "");
  EXPECT_TRUE(unit.SlotAt(2).bProgrammed);
  ASSERT_EQ(unit.FailedChecks().size(), 1U);
  EXPECT_EQ(unit.FailedChecks()[0].szCheck, "erase confirmation");
}

TEST_F(TextUnitTest, EraseOfASlotBeyondTheUnitIsNotAnswered) {
  TextUnit unit(m_config);
  EXPECT_EQ(Send(unit, "d"), "");
  ASSERT_EQ(unit.FailedChecks().size(), 1U);
  EXPECT_EQ(unit.FailedChecks()[0].szWhy, "slot 3: the unit has 3 slots");
}

TEST_F(TextUnitTest, ActiveSlotAndCrcAnswers) {
  TextUnit unit(m_config);
  // One digit per slot, 1 for the active one; after a download into slot 1 it reads 010.
  EXPECT_EQ(Send(unit, "!"), "000\r");
  EXPECT_EQ(Send(unit, "S"), "000000000000\r");
  unit.Preload(0, B("abcd"), "A");
  // Four hex digits per slot, zero for an empty one. 638A is the checksum of "abcd" checked below.
  EXPECT_EQ(Send(unit, "S"), "638A00000000\r");
}

TEST(TextImageChecksum, CheckValues) {
  EXPECT_EQ(TextImageChecksum(B("ab")), 0xE9E0);
  // Same value as for "ab": an odd last byte does not enter the checksum, so this byte is not
  // protected by it.
  EXPECT_EQ(TextImageChecksum(B("abc")), 0xE9E0);
  EXPECT_EQ(TextImageChecksum(B("abcd")), 0x638A);
  EXPECT_EQ(TextImageChecksum(B("123456789")), 0x2CEB);
}

// A download as the host sends it: erase, speed letter, start, 128-byte blocks
// whose last one is padded with what the previous block left.
Bytes Blocks(const Bytes& image) {
  Bytes sent;
  // Declared outside the loop so that it keeps its content. For 300 bytes the third block takes 44
  // new bytes, and the remaining 84 are still those of the second block.
  Bytes block(128, 0);
  for (std::size_t n = 0; n < image.size(); n += 128) {
    const std::size_t nTake = std::min<std::size_t>(128, image.size() - n);
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(n), nTake, block.begin());
    sent.insert(sent.end(), block.begin(), block.end());
  }
  return sent;
}

Bytes Image(std::size_t nLength) {
  Bytes image(nLength);
  // The pattern is overwritten from offset 10 by the 12-character marker text, so nLength must be
  // at least 22. The unit takes the slot name from behind "@(#)".
  for (std::size_t i = 0; i < nLength; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::string szMarker = "@(#)Demo 2.1";
  std::copy(szMarker.begin(), szMarker.end(), image.begin() + 10);
  return image;
}

std::string ChecksumAnswer(const Bytes& image) {
  char sz[8];
  // Four digits with leading zeros, as the answer has a fixed width.
  std::snprintf(sz, sizeof sz, "%04X", static_cast<unsigned>(TextImageChecksum(image)));
  return std::string("\r\n") + sz + "\r\n";
}

TEST_F(TextUnitTest, DownloadWithToldLengthAnswersAfterTheLastBlock) {
  const Bytes image = Image(300);
  // The length tells the unit which of the 384 bytes sent are image and which are padding of the
  // last block.
  m_config.nExpectedImageLength = image.size();
  TextUnit unit(m_config);
  Erase(unit, 1);
  // The speed letter is taken without an answer; the new rate shows in BaudRate alone.
  EXPECT_EQ(Send(unit, "q"), "");
  EXPECT_EQ(unit.BaudRate(), 115200);
  EXPECT_EQ(Send(unit, Bytes{0x08, 0xAA}), "");
  const Bytes sent = Blocks(image);
  // Two blocks are 256 of 300 bytes, so the unit must stay silent until the third one arrives.
  EXPECT_EQ(Send(unit, Bytes(sent.begin(), sent.begin() + 256)), "");
  EXPECT_EQ(Send(unit, Bytes(sent.begin() + 256, sent.end())), ChecksumAnswer(image));
  // The 84 padding bytes are cut off, and the checksum answer above covers the 300 image bytes as
  // well.
  EXPECT_EQ(unit.SlotAt(1).image, image);
  EXPECT_EQ(unit.SlotAt(1).szName, "Demo 2.1");
  EXPECT_EQ(unit.ActiveSlot(), 1);
  EXPECT_EQ(Send(unit, "!"), "010\r");
  EXPECT_TRUE(unit.FailedChecks().empty());
}

TEST_F(TextUnitTest, DownloadWithoutToldLengthEndsAtTheQuietPause) {
  // A multiple of 128, because without a told length the unit could not tell padding from image.
  const Bytes image = Image(256);
  TextUnit unit(m_config);
  Erase(unit, 0);
  Send(unit, Bytes{0x08, 0xAA});
  // A pause ends the download only once data has come; otherwise this one would end it with an
  // empty image.
  EXPECT_TRUE(unit.OnQuiet().empty());  // the host's pause before the first block
  EXPECT_TRUE(unit.Downloading());
  EXPECT_EQ(Send(unit, Blocks(image)), "");
  EXPECT_EQ(S(unit.OnQuiet()), ChecksumAnswer(image));
  EXPECT_EQ(unit.SlotAt(0).image, image);
  EXPECT_FALSE(unit.Downloading());
}

TEST_F(TextUnitTest, DownloadWithoutAConfirmedEraseIsNotStored) {
  m_config.nExpectedImageLength = 128;
  TextUnit unit(m_config);
  Send(unit, Bytes{0x08, 0xAA});
  // The block reaches the told length, yet no checksum follows, because the start without an erase
  // was already refused.
  EXPECT_EQ(Send(unit, Bytes(128, 0x11)), "");
  ASSERT_EQ(unit.FailedChecks().size(), 1U);
  EXPECT_EQ(unit.FailedChecks()[0].szCheck, "download start");
}

TEST_F(TextUnitTest, StateJsonListsSlotsAndFailedChecks) {
  TextUnit unit(m_config);
  unit.Preload(0, B("abc"), "A \"quoted\" name");
  Send(unit, "d");
  std::ostringstream os;
  unit.WriteStateJson(os);
  const std::string szJson = os.str();
  // Quotes in a name must be escaped, or the JSON would break.
  EXPECT_NE(szJson.find("\"name\": \"A \\\"quoted\\\" name\""), std::string::npos);
  // SHA-256 of "abc".
  EXPECT_NE(szJson.find("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
            std::string::npos);
  EXPECT_NE(szJson.find("\"check\": \"erase request\""), std::string::npos);
}

}  // namespace

namespace {

class TextFaultTest : public TextUnitTest {
 protected:
  // The checksum answer of a 256-byte download into slot 0.
  std::string Download(TextUnit& unit, const Bytes& image) {
    Erase(unit, 0);
    Send(unit, Bytes{0x08, 0xAA});
    // Returns what the data blocks bring. The checksum comes here only if nExpectedImageLength is
    // set; otherwise it would wait for OnQuiet.
    return Send(unit, Blocks(image));
  }
  const Bytes m_image = Image(256);
};

TEST_F(TextFaultTest, CountedFaultsOnTheProbeAndWakeUp) {
  Bootloader::Emulator::ParseFaultRule("1", m_config.faults.dropAnswer);
  // Skips one request. The dropped first probe counts as that one, so the second probe is
  // rejected.
  Bootloader::Emulator::ParseFaultRule("1@1", m_config.faults.rejectRequest);
  TextUnit unit(m_config);
  EXPECT_EQ(Send(unit, Bytes{0x05}), "");          // dropped
  EXPECT_EQ(unit.Feed(Bytes{0x05}), Bytes{0x15});  // rejected: NAK
  EXPECT_EQ(Send(unit, "#dnld\r"), "\r\nOK\r\n");  // faults spent
}

TEST_F(TextFaultTest, DataOnlyFaultsHitTheChecksumAnswer) {
  m_config.nExpectedImageLength = m_image.size();
  m_config.faults.bDataOnly = true;
  Bootloader::Emulator::ParseFaultRule("1", m_config.faults.corruptCrc);
  TextUnit unit(m_config);
  // With bDataOnly this answer leaves the single fault unused, so it is still there for the
  // checksum.
  EXPECT_EQ(unit.Feed(Bytes{0x05}), Bytes{0x06});
  const std::string szAnswer = Download(unit, m_image);
  ASSERT_FALSE(szAnswer.empty());
  EXPECT_NE(szAnswer, ChecksumAnswer(m_image));
  EXPECT_EQ(unit.SlotAt(0).image, m_image);  // stored; only the answer is wrong
  // The fault is spent, and a fresh erase and download bring the right checksum.
  EXPECT_EQ(Download(unit, m_image), ChecksumAnswer(m_image));
}

TEST_F(TextFaultTest, RejectedDownloadIsNotStored) {
  m_config.nExpectedImageLength = m_image.size();
  m_config.faults.bDataOnly = true;
  Bootloader::Emulator::ParseFaultRule("1", m_config.faults.rejectRequest);
  TextUnit unit(m_config);
  EXPECT_EQ(Download(unit, m_image), "\r\nERR\r\n");
  // Download erased the slot first, so a rejected image leaves it empty.
  EXPECT_FALSE(unit.SlotAt(0).bProgrammed);
}

TEST_F(TextFaultTest, LinkClosesAtTheNthBlock) {
  m_config.nExpectedImageLength = m_image.size();
  Bootloader::Emulator::ParseCloseRule("2", m_config.faults.closeLink);
  TextUnit unit(m_config);
  // Both blocks arrive in one Feed; the second triggers the close, so the checksum is not sent
  // although all data came.
  EXPECT_EQ(Download(unit, m_image), "");
  EXPECT_TRUE(unit.TakeLinkCloseRequest());
  EXPECT_FALSE(unit.Downloading());
  EXPECT_FALSE(unit.SlotAt(0).bProgrammed);
  unit.OnLinkOpened();
  // The aborted download leaves nothing behind: a full run from the erase onwards succeeds on the
  // new link.
  EXPECT_EQ(Download(unit, m_image), ChecksumAnswer(m_image));
}

TEST_F(TextFaultTest, ChallengesRepeatWithTheSeed) {
  m_config.faults.nSeed = 42;
  TextUnit first(m_config);
  TextUnit second(m_config);
  std::string szFirst, szSecond;
  for (int i = 0; i < 8; ++i) {
    // Cycling through the three slots collects eight challenges; both units must produce the same
    // series from seed 42.
    szFirst += Erase(first, i % 3);
    szSecond += Erase(second, i % 3);
  }
  EXPECT_EQ(szFirst, szSecond);
  for (char c : szFirst) EXPECT_TRUE(c >= 'A' && c <= 'Z');
}

// Without a delay fault the unit answers at once, as a fast unit does.
TEST_F(TextFaultTest, DelayIsToldToTheTransport) {
  TextUnit prompt(m_config);
  EXPECT_EQ(prompt.Feed(Bytes{0x05}), Bytes{0x06});
  EXPECT_EQ(prompt.AnswerDelayMS(), 0);

  m_config.faults.nDelayMS = 120;
  TextUnit unit(m_config);
  unit.Feed(Bytes{0x05});
  // No delayAnswer rule is set, so the delay alone is enough to take effect.
  EXPECT_EQ(unit.AnswerDelayMS(), 120);
  unit.Feed(Bytes{'x'});
  // Each Feed sets the delay anew; the 120 of the previous answer must not linger.
  EXPECT_EQ(unit.AnswerDelayMS(), 0);
}

}  // namespace
