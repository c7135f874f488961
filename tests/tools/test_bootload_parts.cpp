// The tool's pure pieces: the exit-status table, JSON texts, terminal texts,
// and what it expects of an image for `verify`.
#include "support/SRecordBuilder.h"

#include "Console.h"
#include "ExitCodes.h"
#include "Json.h"

#include <bootloader/interface/ImageFacts.h>
#include <bootloader/interface/ScaledClock.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace Bootload;
using BootloaderTest::SRecordFile;
using BootloaderTest::SRecordLine;
using BootloaderTest::TempFile;

// The whole table, so that a status cannot change by accident: scripts rely
// on it. Every outcome has its row.
TEST(BootloadExitCodes, EachOutcomeHasItsStableStatus) {
  using Bootloader::Outcome;
  struct Row {
    Outcome eOutcome;
    int nOperation;
    int nSetup;
  };
  const Row rows[] = {
      {Outcome::Ok, 0, 0},
      {Outcome::ImageInvalid, 4, 4},
      {Outcome::ImageTooLarge, 4, 4},
      {Outcome::SlotRefused, 1, 1},
      {Outcome::UnitRejected, 5, 5},
      {Outcome::NoAnswer, 6, 6},
      {Outcome::Cancelled, 130, 130},
      {Outcome::DeviceError, 3, 3},
      {Outcome::NotOffered, 1, 2},
      {Outcome::AccessDenied, 1, 2},
      {Outcome::UnitMismatch, 1, 1},
  };
  static_assert(std::size(rows) == static_cast<std::size_t>(Outcome::UnitMismatch) + 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(ReasonText(row.eOutcome));
    EXPECT_EQ(ExitCodeFor(row.eOutcome), row.nOperation);
    EXPECT_EQ(ExitCodeFor(row.eOutcome, Stage::Setup), row.nSetup);
  }
  EXPECT_EQ(ExitCodeForSignal(SIGINT), 130);
  EXPECT_EQ(ExitCodeForSignal(SIGTERM), 143);
}

TEST(BootloadJson, EveryByteIsItsLatin1CharacterEscapedToAscii) {
  struct Case {
    std::string szIn;
    std::string szOut;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"plain text 1.0", "\"plain text 1.0\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("v1\0\0", 4), "\"v1\\u0000\\u0000\""},
      {"\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"\x7f\x80\xe9\xff", "\"\\u007f\\u0080\\u00e9\\u00ff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.szIn), c.szOut);
}

TEST(BootloadJson, ObjectKeepsMemberOrder) {
  JsonObject inner;
  inner.Number("slot", 1).OptionalString("name", std::nullopt);
  JsonObject json;
  json.Bool("ok", true)
      .Append(inner)
      .OptionalNumber("length", 7)
      .Strings("status", {"a", "b"})
      .Numbers("progress", {40, -1});
  EXPECT_EQ(json.Text(),
            "{\"ok\":true,\"slot\":1,\"name\":null,\"length\":7,\"status\":[\"a\",\"b\"],"
            "\"progress\":[40,-1]}");
}

TEST(BootloadConsole, DisplayTextEscapesWhatATerminalCannotShow) {
  EXPECT_EQ(DisplayText("ok 1.0"), "ok 1.0");
  EXPECT_EQ(DisplayText("a\x1b[2Jb"), "a\\x1B[2Jb");
  EXPECT_EQ(DisplayText("\xe9t\xe9"), "\xc3\xa9t\xc3\xa9");  // Latin-1 é as UTF-8
  EXPECT_EQ(DisplayName(std::string("App v1   \0\0", 11)), "App v1");
}

// verify checks a slot against the library's own reading of the file.
TEST(BootloadImage, PacketImageIsPlacedByAddressWithItsCrc8) {
  // CRC-8 (1-Wire) of "123456789" is 0xA1.
  const std::vector<std::uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const TempFile one(SRecordFile(digits, {.nOrigin = 0x8000, .nBytesPerLine = 4}));
  auto image = Bootloader::ReadPacketImageFacts(one.Path());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->nLength, 9);
  EXPECT_EQ(image->ucCrc8, 0xA1);

  // Two records with a gap: the length is the extent and the CRC covers the
  // gap's 0xFF fill, as for a file that spells the fill out.
  const std::string szFile = SRecordLine('0', 0, {}) + "\n" +
                             SRecordLine('2', 0x100, {'1', '2', '3', '4'}) + "\n" +
                             SRecordLine('2', 0x104, {'5', '6', '7', '8', '9'}) + "\n" +
                             SRecordLine('3', 0x2000, {0x55}) + "\n";
  const TempFile two(szFile);
  image = Bootloader::ReadPacketImageFacts(two.Path());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->nLength, 0x2000 - 0x100 + 1);
  std::vector<std::uint8_t> filled(0x2000 - 0x100 + 1, 0xFF);
  std::copy(digits.begin(), digits.end(), filled.begin());
  filled.back() = 0x55;
  const TempFile spelled(SRecordFile(filled, {.nOrigin = 0x100}));
  const auto spelledImage = Bootloader::ReadPacketImageFacts(spelled.Path());
  ASSERT_TRUE(spelledImage);
  EXPECT_EQ(image->nLength, spelledImage->nLength);
  EXPECT_EQ(image->ucCrc8, spelledImage->ucCrc8);
}

TEST(BootloadImage, PacketLoaderRefusals) {
  const std::string szData = SRecordLine('2', 0, {1, 2, 3});
  const TempFile noHeader(szData + "\n");
  EXPECT_FALSE(Bootloader::ReadPacketImageFacts(noHeader.Path()));
  std::string szBad = SRecordLine('0', 0, {}) + "\n" + szData;
  szBad.back() = szBad.back() == '0' ? '1' : '0';  // a wrong checksum
  const TempFile badSum(szBad + "\n");
  EXPECT_FALSE(Bootloader::ReadPacketImageFacts(badSum.Path()));
  EXPECT_FALSE(Bootloader::ReadPacketImageFacts("/nonexistent/image.s19"));
  // Placed by full address from the first record: below it, or 2 MiB on.
  for (const std::string& szSecond :
       {SRecordLine('2', 0x0FFF, {4}), SRecordLine('3', 0x00201000, {4}),
        SRecordLine('1', 0x0800, {4})}) {
    const TempFile refused(SRecordLine('0', 0, {}) + "\n" + SRecordLine('2', 0x1000, {1}) + "\n" +
                           szSecond + "\n");
    EXPECT_FALSE(Bootloader::ReadPacketImageFacts(refused.Path())) << szSecond;
  }
}

TEST(BootloadClock, InstantClockOnlyMovesItsTimeForward) {
  Bootloader::ScaledClock clock(0.0);
  Bootloader::ManualResetEvent event;
  const auto start = std::chrono::steady_clock::now();
  clock.SleepMS(5000);
  EXPECT_EQ(clock.NowMS(), 5000);
  EXPECT_FALSE(clock.WaitMS(event, 8534));
  EXPECT_EQ(clock.NowMS(), 13534);
  event.Set();
  EXPECT_TRUE(clock.WaitMS(event, 1000));
  EXPECT_EQ(clock.NowMS(), 13534);
  clock.SleepMS(-3);
  EXPECT_EQ(clock.NowMS(), 13534);
  // None of it took real time worth the name.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// The progress display on a clock of the test's own.
TEST(BootloadConsole, ProgressShowsRateTimeLeftAndRetriesOnceASecondHasPassed) {
  std::int64_t nNowMS = 0;
  std::ostringstream lines;
  Console plain(lines, false, false, [&] { return nNowMS; });
  plain.BeginProgress(20480);
  plain.Progress(10, false);
  plain.CountRetry();
  nNowMS = 500;
  plain.Progress(20, false);  // under a second: no rate yet
  nNowMS = 2000;
  plain.Progress(30, false);
  plain.CountRetry();
  plain.Progress(35, false);  // the same decile: no line
  plain.EndProgress();
  EXPECT_EQ(lines.str(),
            "progress 10% (2048 of 20480 bytes)\n"
            "progress 20% (4096 of 20480 bytes, 1 retry)\n"
            "progress 30% (6144 of 20480 bytes, 2.0 KiB/s, 0:07 left, 1 retry)\n");

  std::ostringstream bar;
  nNowMS = 0;
  Console terminal(bar, true, false, [&] { return nNowMS; });
  terminal.BeginProgress(20480);
  terminal.Progress(10, false);
  nNowMS = 2000;
  terminal.CountRetry();
  terminal.CountRetry();
  terminal.Progress(30, false);
  terminal.EndProgress();
  EXPECT_NE(bar.str().find(" 30%  6.0 KiB of 20.0 KiB  2.0 KiB/s  0:07 left  2 retries"),
            std::string::npos)
      << bar.str();
}
