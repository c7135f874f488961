/*
 * Drives the text-protocol bootloader against a scripted unit on a simulated clock and checks the
 * bytes sent, their times, the status texts and the values handed back. A test first fills the
 * reply fields of `m_unit`, then calls an operation on `m_lb`, then reads what `m_device` and
 * `m_log` recorded. Slot listing depends on an earlier successful version read, and a download
 * runs the erase sequence before it sends blocks. Replies stay scripted until a test changes them,
 * so a second call in the same test meets the same unit.
 */
#include "LegacyFixture.h"
#include "core/LegacyCodec.h"
#include "support/SRecordBuilder.h"

#include <bootloader/interface/Bootloader_Base.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace BootloaderTest;
using Bootloader::Core::ChecksumText;
using Bootloader::Core::ImageChecksum;

namespace {

using Lines = std::vector<std::string>;
using Times = std::vector<std::int64_t>;

// Slot listing.

class LegacyDetails : public LegacyTest {
 protected:
  // Leaves `m_lb` holding the version lines that Details() depends on. The recorded calls are
  // cleared afterwards, so a test sees only the bytes sent by the slot query itself.
  void ReadVersion(const std::string& szAnswer) {
    m_unit.version = Reply{{30, TextBytes(szAnswer)}};
    ASSERT_FALSE(m_lb.GetBootLoaderVersion(&m_device).empty());
    m_device.ClearCalls();
  }
  bool Details() {
    return m_lb.GetApplicationDetails(m_names, m_lengths, m_crcs, m_nActive, &m_device);
  }

  // The start values are markers that the tests' answers do not produce, so an entry that was not
  // written can be told from a real result. The active slot starts at -9 because -1 is a genuine
  // answer: no slot is running.
  Lines m_names = Lines(4, "-");
  std::vector<std::int32_t> m_lengths = std::vector<std::int32_t>(4, -7);
  std::vector<std::int32_t> m_crcs = std::vector<std::int32_t>(4, -7);
  std::int32_t m_nActive = -9;
};

// Without an earlier version answer the query is refused before the port is touched, and the
// outputs keep their markers.
TEST_F(LegacyDetails, FreshObjectSendsNothing) {
  EXPECT_FALSE(Details());
  EXPECT_TRUE(m_device.Calls().empty());
  EXPECT_EQ(m_nActive, -9);
}

// The version text is split at carriage returns: the first line is the bootloader's own, the
// following ones name the slots, and "$End" is not listed. The lengths array is not filled by this
// variant, even on success.
TEST_F(LegacyDetails, NamesActiveSlotAndCrcs) {
  ReadVersion("BL 2.0\rApp0 v1\rApp1 v2\r$End");
  m_unit.activeSlot = Reply{{20, TextBytes("001")}};
  // Eight characters give two groups of four hex digits, 12AB and 34cd, in either letter case.
  // Entries 2 and 3 therefore keep -7.
  m_unit.crcs = Reply{{20, TextBytes("12AB34cd")}};
  EXPECT_TRUE(Details());
  EXPECT_EQ(m_nActive, 2);  // the first '1' is the third character
  EXPECT_EQ(m_crcs, (std::vector<std::int32_t>{0x12AB, 0x34CD, -7, -7}));
  EXPECT_EQ(m_names, (Lines{"App0 v1", "App1 v2", "-", "-"}));
  EXPECT_EQ(m_lengths, std::vector<std::int32_t>(4, -7));
  // Version refresh, a second connection, then the two queries.
  EXPECT_EQ(m_device.Transmitted(), (std::vector<Bytes>{{0x05}, {0x3F}, {0x05}, {0x21}, {0x53}}));
}

// With no slot lines after the first, the active slot is -1 although the unit's "1" would
// otherwise mean slot 0. The call still succeeds and the checksums are still read.
TEST_F(LegacyDetails, SingleVersionLineGivesNoActiveSlotAndNoNames) {
  ReadVersion("BL only");
  m_unit.activeSlot = Reply{{20, TextBytes("1")}};
  m_unit.crcs = Reply{{20, TextBytes("0001000200030004")}};
  EXPECT_TRUE(Details());
  EXPECT_EQ(m_nActive, -1);
  EXPECT_EQ(m_names, Lines(4, "-"));
  EXPECT_EQ(m_crcs, (std::vector<std::int32_t>{1, 2, 3, -7}));  // only three groups are read
}

// An answer of zeros is valid, unlike one with neither digit: it means that no slot runs, and the
// query goes on to the checksums. Line ends after the digits do no harm, and zero is an ordinary
// checksum value.
TEST_F(LegacyDetails, NoRunningSlotIsListedWithActiveSlotMinusOne) {
  ReadVersion("BL\rSlot 0 empty\rSlot 1 empty\r$End");
  m_unit.activeSlot = Reply{{20, TextBytes("000\r\n")}};
  m_unit.crcs = Reply{{20, TextBytes("000000000000\r")}};
  EXPECT_TRUE(Details());
  EXPECT_EQ(m_nActive, -1);
  EXPECT_EQ(m_crcs, (std::vector<std::int32_t>{0, 0, 0, -7}));
  EXPECT_EQ(m_names, (Lines{"Slot 0 empty", "Slot 1 empty", "-", "-"}));
  EXPECT_EQ(m_device.Transmitted().back(), Bytes{0x53});
}

// Results are stored as they are decoded, active slot first, then checksum groups, so a late
// failure leaves the earlier values in place. The names stay unwritten in all four cases, although
// "App" was available from the version answer.
TEST_F(LegacyDetails, FailuresKeepWhatWasStoredBefore) {
  struct Case {
    const char* szName;
    std::optional<Reply> activeSlot;
    std::optional<Reply> crcs;
    std::int32_t nActive;
    std::vector<std::int32_t> crcValues;
  };
  // "BadSecondGroup" shows the partial result: "01" stores slot 1, "12AB" is stored as the first
  // checksum, and "zz00" then fails the call with the other three entries untouched.
  const Case cases[] = {
      {"NeitherOneNorTwo",
       Reply{{20, TextBytes("0-0")}},
       Reply{{20, TextBytes("1234")}},
       -9,
       {-7, -7, -7, -7}},
      {"NoActiveSlotAnswer", std::nullopt, Reply{{20, TextBytes("1234")}}, -9, {-7, -7, -7, -7}},
      {"NoCrcAnswer", Reply{{20, TextBytes("1")}}, std::nullopt, 0, {-7, -7, -7, -7}},
      {"BadSecondGroup",
       Reply{{20, TextBytes("01")}},
       Reply{{20, TextBytes("12ABzz00")}},
       1,
       {0x12AB, -7, -7, -7}},
  };
  // The fixture is shared by the cases, so the outputs go back to their markers on each round.
  // Otherwise a value stored by one case could pass for a result of the next.
  for (const Case& c : cases) {
    ReadVersion("BL\rApp");
    m_nActive = -9;
    m_crcs.assign(4, -7);
    m_names.assign(4, "-");
    m_unit.activeSlot = c.activeSlot;
    m_unit.crcs = c.crcs;
    EXPECT_FALSE(Details()) << c.szName;
    EXPECT_EQ(m_nActive, c.nActive) << c.szName;
    EXPECT_EQ(m_crcs, c.crcValues) << c.szName;
    EXPECT_EQ(m_names, Lines(4, "-")) << c.szName;
  }
}

// The caller's array sizes limit what is written; they are not grown and a short one is no error.
// Three names and three checksums are on offer here, of which one and two fit, and empty arrays
// still give success.
TEST_F(LegacyDetails, SmallArraysGetWhatFits) {
  ReadVersion("BL\rA\rB\rC");
  m_unit.activeSlot = Reply{{20, TextBytes("1")}};
  m_unit.crcs = Reply{{20, TextBytes("111122223333")}};
  m_names.assign(1, "-");
  m_crcs.assign(2, -7);
  EXPECT_TRUE(Details());
  EXPECT_EQ(m_names, Lines{"A"});
  EXPECT_EQ(m_crcs, (std::vector<std::int32_t>{0x1111, 0x2222}));
  Lines noNames;
  std::vector<std::int32_t> noCrcs;
  EXPECT_TRUE(m_lb.GetApplicationDetails(noNames, m_lengths, noCrcs, m_nActive, &m_device));
  EXPECT_TRUE(noNames.empty());
  EXPECT_TRUE(noCrcs.empty());
}

// The slot query repeats the version request first. When that goes unanswered the lines held from
// before are dropped, so the second call behaves like one on a fresh object and sends nothing.
TEST_F(LegacyDetails, FailedRefreshLeavesNoLines) {
  ReadVersion("BL\rApp");
  m_unit.version.reset();
  EXPECT_FALSE(Details());
  EXPECT_EQ(m_device.Transmitted(), (std::vector<Bytes>{{0x05}, {0x3F}}));
  m_device.ClearCalls();
  EXPECT_FALSE(Details());
  EXPECT_TRUE(m_device.Calls().empty());
}

// Erase.

class LegacyErase : public LegacyTest {};

// The request letter is 'a' plus the slot, so slot 2 sends 'c'. Only the first challenge character
// counts, and 'x' is ignored. The request goes out at 255, the challenge comes 10 ms later and 250
// ms of quiet end the wait, which gives 515. The status is posted at that moment, before the 5000
// ms erase time.
TEST_F(LegacyErase, ChallengeAnsweredWithTheConfirmationByte) {
  m_lb.Settings().EraseConfirm(0x10);
  m_unit.challenge = Reply{{10, TextBytes("Kx")}};
  EXPECT_TRUE(m_lb.EraseApplication(2, &m_device));
  // 0x10 - 'K' (0x4B), modulo 256.
  EXPECT_EQ(m_device.Transmitted(), (std::vector<Bytes>{{0x05}, {'c'}, {0xC5}}));
  EXPECT_EQ(TransmitTimes(), (Times{0, 255, 515}));
  EXPECT_EQ(m_log.statuses, Lines{"Erasing Application Slot 2"});
  EXPECT_EQ(m_log.statusTimesMS, Times{515});
  EXPECT_EQ(m_clock.NowMS(), 515 + 5000);
}

// A challenge byte above 0x7F takes part in the subtraction as '?' (0x3F), not with its own value.
// The cast keeps the result modulo 256, as on the line.
TEST_F(LegacyErase, ChallengeAbove7FReadsAsQuestionMark) {
  m_unit.challenge = Reply{{10, {0xE0}}};
  EXPECT_TRUE(m_lb.EraseApplication(0, &m_device));
  const std::uint8_t ucExpected = static_cast<std::uint8_t>(m_lb.Settings().EraseConfirm() - '?');
  EXPECT_EQ(m_device.Transmitted().back(), Bytes{ucExpected});
}

// Leading 0x06 bytes are skipped when looking for the challenge character, so 'K' is found behind
// two of them.
TEST_F(LegacyErase, ARepeatedProbeAcknowledgementIsNoChallenge) {
  // The probe's ACK, repeated on the line, lands in front of the challenge.
  m_unit.challenge = Reply{{10, Bytes{0x06, 0x06, 'K'}}};
  EXPECT_TRUE(m_lb.EraseApplication(0, &m_device));
  EXPECT_EQ(m_device.Transmitted().back(),
            Bytes{static_cast<std::uint8_t>(m_lb.Settings().EraseConfirm() - 'K')});
  m_device.ClearCalls();
  // With nothing behind the acknowledgement there is no challenge. The request 'a' stays the last
  // byte sent, so no confirmation was derived from 0x06.
  m_unit.challenge = Reply{{10, Bytes{0x06}}};
  EXPECT_FALSE(m_lb.EraseApplication(0, &m_device));
  EXPECT_EQ(m_device.Transmitted().back(), Bytes{'a'});
}

// Added to 'a' (97), the first three values would give other commands: -34 gives 63 '?', -64 gives
// 33 '!' and -14 gives 83 'S'. The range check must therefore come before the letter is formed.
// The others lie just outside 0 to 3 or wrap in a byte: 97 + 255 is 96 modulo 256.
TEST_F(LegacyErase, SlotOutsideTheUnitSendsNothing) {
  for (const std::int32_t nSlot : {-34, -64, -14, -1, 4, 255}) {
    EXPECT_FALSE(m_lb.EraseApplication(nSlot, &m_device)) << nSlot;
  }
  EXPECT_TRUE(m_device.Calls().empty());
  EXPECT_TRUE(m_log.statuses.empty());
}

// Silence and a reply of no bytes are treated alike. The erase status belongs to the confirmation,
// so neither case logs one.
TEST_F(LegacyErase, MissingOrEmptyChallengeFailsWithoutConfirmation) {
  for (const std::optional<Reply>& challenge :
       {std::optional<Reply>{}, std::optional<Reply>{Reply{{10, {}}}}}) {
    m_device.ClearCalls();
    m_unit.challenge = challenge;
    EXPECT_FALSE(m_lb.EraseApplication(1, &m_device));
    EXPECT_EQ(m_device.Transmitted(), (std::vector<Bytes>{{0x05}, {'b'}}));
  }
  EXPECT_TRUE(m_log.statuses.empty());
}

// The file path does not exist, yet the update call returns false without throwing, so the refusal
// comes before any file access.
TEST_F(LegacyErase, UnofferedOperationsTouchNothing) {
  EXPECT_FALSE(m_lb.SetRunningApplication(0, &m_device));
  EXPECT_FALSE(m_lb.UpdateBootloader("key", "/nonexistent.s19", &m_device));
  EXPECT_TRUE(m_device.Calls().empty());
  EXPECT_TRUE(m_log.statuses.empty());
}

// A refused rate leaves the previous choice in force. The loop ends on 9600, which the last check
// then expects to survive two more refusals.
TEST(LegacyBaudRate, OnlyTheFiveDownloadSpeeds) {
  Bootloader::LegacyBootloader lb;
  EXPECT_EQ(Access::DownloadBaudRate(lb), 9600);
  EXPECT_FALSE(lb.SetDownloadBaudRate(4800));
  EXPECT_EQ(Access::DownloadBaudRate(lb), 9600);
  for (const std::int32_t nRate : {19200, 38400, 57600, 115200, 9600}) {
    EXPECT_TRUE(lb.SetDownloadBaudRate(nRate));
    EXPECT_EQ(Access::DownloadBaudRate(lb), nRate);
  }
  EXPECT_FALSE(lb.SetDownloadBaudRate(2400));
  EXPECT_FALSE(lb.SetDownloadBaudRate(0));
  EXPECT_EQ(Access::DownloadBaudRate(lb), 9600);
}

// Download.

class LegacyDownload : public LegacyTest {
 protected:
  // A file holding `image`; the unit answers the last block with `szAnswer`.
  std::string Prepare(const Bytes& image, std::optional<std::string> szAnswer,
                      std::int64_t nAnswerDelayMS = 100) {
    // The fixture owns the file object, so the returned path stays usable after this call until
    // another Prepare() replaces it.
    m_pFile = std::make_unique<TempFile>(SRecordFile(image));
    // Rounds up to whole blocks: 300 bytes give 427 / 128 = 3, and 65537 give 65664 / 128 = 513.
    m_unit.nBlocksExpected = (image.size() + 127) / 128;
    // Without an answer text the field is left as it was, so an answer scripted by an earlier
    // Prepare() would remain.
    if (szAnswer) m_unit.afterLastBlock = Reply{{nAnswerDelayMS, TextBytes(*szAnswer)}};
    return m_pFile->Path();
  }
  // Data blocks are recognised by size alone, since commands are one or two bytes long. The last
  // block is found too, because it is filled up to 128 bytes.
  [[nodiscard]] std::vector<Bytes> Blocks() const {
    std::vector<Bytes> out;
    for (const Bytes& b : m_device.Transmitted())
      if (b.size() == 128) out.push_back(b);
    return out;
  }
  [[nodiscard]] std::vector<std::int64_t> BlockTimes() const {
    std::vector<std::int64_t> out;
    for (const auto& c : m_device.CallsOf(Kind::Transmit))
      if (c.bytes.size() == 128) out.push_back(c.nAtMS);
    return out;
  }

  std::unique_ptr<TempFile> m_pFile;
};

TEST_F(LegacyDownload, ThreeHundredBytesAt115200) {
  const Bytes image = MakeImage(300);
  const std::string szPath =
      Prepare(image, "\r\nCRC " + ChecksumText(ImageChecksum(image)) + "\r\n");
  ASSERT_TRUE(m_lb.SetDownloadBaudRate(115200));
  EXPECT_TRUE(m_lb.DownloadApplication(1, szPath, &m_device));

  // Connect (0), erase: connect again (255), request (510), confirmation
  // (770) and 5000 ms; speed letter, 500 + 100 ms; download start and 5000 ms;
  // blocks 12 ms apart, the first followed by the sector pause.
  EXPECT_EQ(TransmitTimes(), (Times{0, 255, 510, 770, 5770, 6370, 11370, 12382, 12394}));
  const auto sent = m_device.Transmitted();
  EXPECT_EQ(sent[2], Bytes{'b'});
  EXPECT_EQ(sent[3], Bytes{static_cast<std::uint8_t>(m_lb.Settings().EraseConfirm() - 'K')});
  EXPECT_EQ(sent[4], Bytes{'q'});
  EXPECT_EQ(sent[5], (Bytes{0x08, 0xAA}));
  const auto speeds = m_device.CallsOf(Kind::SetBaudRate);
  ASSERT_EQ(speeds.size(), 3U);
  EXPECT_EQ(speeds[2].nValue, 115200);
  // The speed letter goes out at 5770. The port follows 500 ms later, and another 100 ms pass
  // before the next command at 6370.
  EXPECT_EQ(speeds[2].nAtMS, 6270);

  const auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 3U);
  EXPECT_EQ(blocks[0], Bytes(image.begin(), image.begin() + 128));
  EXPECT_EQ(blocks[1], Bytes(image.begin() + 128, image.begin() + 256));
  // The image has 44 bytes left for the third block. The block buffer is reused without clearing,
  // so its other 84 bytes are those of the second block from offset 44 on.
  Bytes third(image.begin() + 256, image.end());
  third.insert(third.end(), blocks[1].begin() + 44, blocks[1].end());  // stale tail
  EXPECT_EQ(blocks[2], third);

  // Progress counts image bytes in whole percent, rounded down: 128 of 300 is 42, 256 of 300 is
  // 85, and the filled-up last block still ends at 100.
  EXPECT_EQ(m_log.progress, (std::vector<std::int32_t>{42, 85, 100}));
  EXPECT_EQ(m_log.statuses,
            (Lines{"Erasing Application Slot 1", "Changing Baudrate to 115200",
                   "Preparing Download", "Flash Sector 0 Downloading", "Flash Sector 1 Downloading",
                   "Application Downloaded Correctly"}));
  // The first block leaves at 11370 and takes 12 ms on the line. The next sector is announced
  // after the 1000 ms pause, not before it.
  EXPECT_EQ(m_log.statusTimesMS[4], 11382 + 1000);
  // Answer at 100 ms after the last block, then 250 ms of quiet.
  EXPECT_EQ(m_clock.NowMS(), 12394 + 100 + 250);
  EXPECT_EQ(m_device.BaudRate(), 115200);  // left at the download speed
  EXPECT_EQ(m_device.SubscriberCount(), 0U);
}

// The 44 image bytes in the last block are 440 bits on the line, 3.8 ms at 115200, rounded up to
// 4. The limit is thus 2504 ms: an answer at 2503 is taken, one at exactly 2504 is too late.
TEST_F(LegacyDownload, LastBlockAnswerLimitIsLineTimePlus2500) {
  const Bytes image = MakeImage(300);
  const std::string szText = ChecksumText(ImageChecksum(image));
  ASSERT_TRUE(m_lb.SetDownloadBaudRate(115200));
  Prepare(image, szText, 2503);
  EXPECT_TRUE(m_lb.DownloadApplication(1, m_pFile->Path(), &m_device));

  m_device.ClearCalls();
  m_log.statuses.clear();
  // The same scripted unit serves both downloads, so its block count must start again for the
  // third block to count as the last.
  m_unit.nBlocksSeen = 0;
  Prepare(image, szText, 2504);
  EXPECT_FALSE(m_lb.DownloadApplication(1, m_pFile->Path(), &m_device));
  // Each wait for an answer ends by unsubscribing. The first three belong to the connection, the
  // erase's own connection and the challenge. Counting from the front is needed because the erase
  // after the mismatch adds further waits.
  const auto unsubscribes = m_device.CallsOf(Kind::UnSubscribe);
  const std::int64_t nLastBlockMS = BlockTimes().back();
  // The wait after the last block (the fourth) ended 2504 ms after it.
  EXPECT_EQ(unsubscribes[3].nAtMS - nLastBlockMS, 2504);
  // The late answer then meets the erase's probe, so only the mismatch is sure.
  EXPECT_NE(std::find(m_log.statuses.begin(), m_log.statuses.end(), "Error: CRC Mismatch"),
            m_log.statuses.end());
}

TEST_F(LegacyDownload, At9600NoSpeedChange) {
  const Bytes image = MakeImage(200);
  const std::string szPath = Prepare(image, ChecksumText(ImageChecksum(image)));
  EXPECT_TRUE(m_lb.DownloadApplication(0, szPath, &m_device));
  EXPECT_EQ(m_log.statuses,
            (Lines{"Erasing Application Slot 0", "Preparing Download", "Flash Sector 0 Downloading",
                   "Flash Sector 1 Downloading", "Application Downloaded Correctly"}));
  // 134 ms of line time after the first block, and the sector pause.
  const auto times = BlockTimes();
  ASSERT_EQ(times.size(), 2U);
  // A block is 1280 bits on the line, ten for each byte, which is 133.3 ms at 9600 and is rounded
  // up to 134.
  EXPECT_EQ(times[1] - times[0], 134 + 1000);
  for (const auto& c : m_device.CallsOf(Kind::SetBaudRate)) EXPECT_EQ(c.nValue, 9600);
}

// 65537 is 512 * 128 + 1, so the last block carries a single new byte and repeats the other 127
// from the block before it.
TEST_F(LegacyDownload, ImageOf65537BytesGoesAs513Blocks) {
  const Bytes image = MakeImage(65'537);
  const std::string szPath = Prepare(image, ChecksumText(ImageChecksum(image)));
  ASSERT_TRUE(m_lb.SetDownloadBaudRate(115200));
  EXPECT_TRUE(m_lb.DownloadApplication(3, szPath, &m_device));
  const auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 513U);
  EXPECT_EQ(blocks.back()[0], image.back());
  EXPECT_TRUE(std::equal(blocks.back().begin() + 1, blocks.back().end(), blocks[511].begin() + 1));
  // The sector pauses follow blocks 0 and 512, counted from zero, that is 65536 bytes apart.
  // Sector 2 is announced even though the image ends with that block.
  const Lines tail(m_log.statuses.end() - 3, m_log.statuses.end());
  EXPECT_EQ(tail, (Lines{"Flash Sector 1 Downloading", "Flash Sector 2 Downloading",
                         "Application Downloaded Correctly"}));
  // The sector status follows the last block's answer.
  EXPECT_EQ(m_log.statusTimesMS[m_log.statusTimesMS.size() - 2],
            BlockTimes().back() + 100 + 250 + 1000);
  EXPECT_EQ(m_log.progress.size(), 513U);
  EXPECT_EQ(m_log.progress.back(), 100);
}

// The checksum covers whole byte pairs, so the unit's answer here matches the first 300 bytes
// alone. The 301st still travels, at index 300 - 256 = 44 of the last block.
TEST_F(LegacyDownload, OddLastByteIsSentButNotChecked) {
  Bytes image = MakeImage(301);
  const Bytes even(image.begin(), image.end() - 1);
  const std::string szPath = Prepare(image, ChecksumText(ImageChecksum(even)));
  EXPECT_TRUE(m_lb.DownloadApplication(0, szPath, &m_device));
  EXPECT_EQ(Blocks().back()[44], image.back());
}

// The checksum text is compared with regard to case, and a mismatch makes the download erase the
// slot it has just written.
TEST_F(LegacyDownload, LowerCaseChecksumIsAMismatchAndTheSlotIsErasedAgain) {
  // An image whose checksum text holds letters.
  Bytes image;
  std::string szText;
  // A checksum of digits alone would read the same in lower case and the download would succeed,
  // so the image grows until its text holds a letter.
  for (std::size_t n = 300;; ++n) {
    image = MakeImage(n);
    szText = ChecksumText(ImageChecksum(image));
    if (szText.find_first_of("ABCDEF") != std::string::npos) break;
  }
  std::string szLower = szText;
  for (char& c : szLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string szPath = Prepare(image, szLower);
  EXPECT_FALSE(m_lb.DownloadApplication(2, szPath, &m_device));
  EXPECT_EQ(m_log.statuses.back(), "Erasing Application Slot 2");
  EXPECT_EQ(m_log.statuses[m_log.statuses.size() - 2], "Error: CRC Mismatch");
  // The second erase ends the traffic: connect, request for slot 2, then the confirmation. It is
  // checked from the back because the blocks come before it.
  const auto sent = m_device.Transmitted();
  ASSERT_GE(sent.size(), 3U);
  EXPECT_EQ(sent[sent.size() - 3], Bytes{0x05});
  EXPECT_EQ(sent[sent.size() - 2], Bytes{'c'});
  EXPECT_EQ(m_device.BaudRate(), 9600);
}

TEST_F(LegacyDownload, CancelEndsTheWaitBetweenBlocks) {
  const Bytes image = MakeImage(300);
  const std::string szPath = Prepare(image, ChecksumText(ImageChecksum(image)));
  ASSERT_TRUE(m_lb.SetDownloadBaudRate(115200));
  // A download clears an earlier cancel request when it starts, so this call must not stop the one
  // below.
  m_lb.CancelDownloadOperations();  // before the start: forgotten
  // The first block leaves at 11370 and occupies the line until 11382, so 11375 falls inside that
  // wait. It ends at once, before the progress report and the sector pause, and no erase follows.
  m_clock.ScheduleAt(11375, [this] { m_lb.CancelDownloadOperations(); });
  EXPECT_FALSE(m_lb.DownloadApplication(1, szPath, &m_device));
  EXPECT_EQ(m_clock.NowMS(), 11375);
  EXPECT_EQ(BlockTimes(), Times{11370});
  EXPECT_EQ(m_log.statuses.back(), "Flash Sector 0 Downloading");
  EXPECT_TRUE(m_log.progress.empty());
  EXPECT_EQ(m_device.BaudRate(), 115200);
}

// The order of the checks shows in how the calls fail: a bad slot with a missing file returns
// false, while a good slot with the same file throws. A readable file with only header and end
// records returns false as well.
TEST_F(LegacyDownload, RefusedBeforeAnythingIsSent) {
  // A slot outside the unit is refused before the file is even read.
  EXPECT_FALSE(m_lb.DownloadApplication(4, "/nonexistent/image.s19", &m_device));
  EXPECT_FALSE(m_lb.DownloadApplication(-1, "/nonexistent/image.s19", &m_device));
  TempFile noData(SRecordLine('0', 0, {'h'}) + "\n" + SRecordLine('9', 0, {}) + "\n");
  EXPECT_FALSE(m_lb.DownloadApplication(0, noData.Path(), &m_device));
  EXPECT_TRUE(m_device.Calls().empty());
  EXPECT_TRUE(m_log.statuses.empty());
  EXPECT_THROW(m_lb.DownloadApplication(0, "/nonexistent/image.s19", &m_device),
               Bootloader::ImageFileError);
}

// The two 0x05 bytes are the download's own connection and the one made by the erase. Without a
// challenge neither the confirmation nor the speed letter may follow.
TEST_F(LegacyDownload, NoEraseAnswerStopsBeforeTheSpeedChange) {
  const std::string szPath = Prepare(MakeImage(300), std::nullopt);
  ASSERT_TRUE(m_lb.SetDownloadBaudRate(57600));
  m_unit.challenge.reset();
  EXPECT_FALSE(m_lb.DownloadApplication(1, szPath, &m_device));
  EXPECT_EQ(m_device.Transmitted(), (std::vector<Bytes>{{0x05}, {0x05}, {'b'}}));
  EXPECT_TRUE(m_log.statuses.empty());
}

// Only the first 12 characters, the length of the embedded text, are compared; what the reader
// returns after them is left open.
TEST_F(LegacyDownload, FileVersionComesFromTheBaseReader) {
  const std::string szPath = Prepare(MakeImage(400, "Legacy App 7"), std::nullopt);
  EXPECT_EQ(m_lb.GetFileVersion(szPath).substr(0, 12), "Legacy App 7");
  EXPECT_TRUE(m_device.Calls().empty());
}

}  // namespace
