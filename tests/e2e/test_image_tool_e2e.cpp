// Image files as users have them, through the bootload tool: a file that can be
// sent faithfully reaches the unit byte for byte, gaps as erased flash; one that
// cannot (a record wrapping past the image, a character that is no hex digit, a
// wrong record checksum, and for the text protocol's reader a gap or an overlap)
// is refused before anything is programmed, with exit 1 and a status that says
// why, by the library itself when the tool's own check is skipped (--force). The packet unit is
// bootload-unit on a pty; the base reader is the simulated unit's.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "ToolProcesses.h"
#include "support/SRecordBuilder.h"

#include <bootloader/core/Sha256.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using BootloaderTest::MakeImage;
using BootloaderTest::SRecordLine;
using BootloaderTest::TempFile;
using BootloaderTest::Tool;
using BootloaderTest::ToolRun;
using BootloaderTest::UnitProcess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBodyBytes = 1000;
const Bytes kBody = MakeImage(kBodyBytes, "Image cases 1.0");
const Bytes kTail(64, 0x5A);

// A header, then the records, one per line, and an end record.
std::string File(const std::vector<std::string>& records) {
  std::string sz = SRecordLine('0', 0, {'i', 'm', 'g'}) + "\n";
  for (const std::string& r : records) sz += r + "\n";
  return sz + SRecordLine('8', 0, {}) + "\n";
}

// The body at 0 in 32-byte S2 records.
std::vector<std::string> Body(std::uint32_t nAt = 0) {
  std::vector<std::string> records;
  for (std::size_t i = 0; i < kBody.size(); i += 32) {
    records.push_back(SRecordLine(
        '2', static_cast<std::uint32_t>(nAt + i),
        Bytes(kBody.begin() + static_cast<std::ptrdiff_t>(i),
              kBody.begin() + static_cast<std::ptrdiff_t>(std::min(i + 32, kBody.size())))));
  }
  return records;
}

std::vector<std::string> With(std::vector<std::string> records, const std::string& szMore) {
  records.push_back(szMore);
  return records;
}

std::string ReadText(const std::string& szPath) {
  std::ifstream in(szPath);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Hex(const Bytes& bytes) {
  return Bootloader::Core::ToHex(Bootloader::Core::Sha256::Of(bytes));
}

TEST(ImageToolE2e, ASparseImageReachesThePacketUnitWithItsGapErased) {
  // A small body, then 64 bytes at 0x20000: three sectors, the gap 0xFF.
  const TempFile file(File(With(Body(), SRecordLine('2', 0x20000, kTail))));
  Bytes expected(0x20000 + kTail.size(), 0xFF);
  std::copy(kBody.begin(), kBody.end(), expected.begin());
  std::copy(kTail.begin(), kTail.end(), expected.begin() + 0x20000);
  const TempFile state("", "state.json");
  {
    UnitProcess unit({"--pty", "--slots", "2", "--state", state.Path(), "--exit-after-s", "60"});
    ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
    const ToolRun run =
        Tool("--serial " + unit.FirstLine().substr(5) + " --json download 1 " + file.Path());
    EXPECT_EQ(run.nExit, 0) << run.szOut;
    EXPECT_EQ(unit.Stop(), 0);
  }
  const std::string szState = ReadText(state.Path());
  EXPECT_NE(szState.find("\"length\": " + std::to_string(expected.size()) + ", \"sha256\": \"" +
                         Hex(expected) + "\""),
            std::string::npos)
      << szState;
  EXPECT_NE(szState.find("\"slot\": 1, \"sectorsAnnounced\": 3"), std::string::npos) << szState;
}

TEST(ImageToolE2e, VerifyAgreesWithTheDownloadWhateverTheLineEnds) {
  // Downloaded from a file with LF line ends, checked against the same image
  // written with CR, CR LF and mixed line ends: the same length, CRC and name.
  std::string szLf = File(With(Body(), SRecordLine('2', 0x20000, kTail)));
  const auto withEnds = [&szLf](const std::vector<std::string>& ends) {
    std::string sz;
    std::size_t nLine = 0;
    for (const char c : szLf) sz += c == '\n' ? ends[nLine++ % ends.size()] : std::string(1, c);
    return sz;
  };
  const TempFile lf(szLf);
  UnitProcess unit({"--pty", "--slots", "2", "--exit-after-s", "60"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  const std::string szDevice = "--serial " + unit.FirstLine().substr(5) + " --json ";
  const ToolRun download = Tool(szDevice + "download 1 " + lf.Path());
  ASSERT_EQ(download.nExit, 0) << download.szOut;
  const std::vector<std::vector<std::string>> styles = {
      {"\n"}, {"\r"}, {"\r\n"}, {"\n", "\r\n", "\r"}};
  for (const auto& ends : styles) {
    const TempFile file(withEnds(ends));
    const ToolRun verify = Tool(szDevice + "verify 1 " + file.Path());
    EXPECT_EQ(verify.nExit, 0) << verify.szOut;
    EXPECT_EQ(verify.szOut.find("\"match\":false"), std::string::npos) << verify.szOut;
  }
}

struct RefusedCase {
  const char* szName;
  std::vector<std::string> records;
  const char* szDevice;  // "pty": the packet unit; otherwise the tool's options
  const char* szStatus;  // the beginning of the status text that says why
  const char* szReason = "image-invalid";
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.szName; }

class RefusedImage : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedImage, NothingIsProgrammedAndTheToolSaysWhy) {
  const RefusedCase& c = GetParam();
  const TempFile file(File(c.records));
  const TempFile state("", "state.json");
  ToolRun run;
  if (std::string(c.szDevice) == "pty") {
    UnitProcess unit({"--pty", "--slots", "2", "--state", state.Path(), "--exit-after-s", "60"});
    ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
    run = Tool("--serial " + unit.FirstLine().substr(5) + " --json download --force 1 " +
               file.Path());
    EXPECT_EQ(unit.Stop(), 0);
    EXPECT_NE(ReadText(state.Path()).find("{\"slot\": 1, \"programmed\": false"),
              std::string::npos);
  } else {
    run = Tool(std::string(c.szDevice) + " --json download --force 0 " + file.Path());
  }
  EXPECT_EQ(run.nExit, 4) << run.szOut;  // image-invalid or image-too-large
  EXPECT_NE(run.szOut.find("\"ok\":false,\"reason\":\"" + std::string(c.szReason) + "\""),
            std::string::npos)
      << run.szOut;
  EXPECT_NE(run.szOut.find(c.szStatus), std::string::npos) << run.szOut;
}

std::string FlippedDigit(std::string szRecord) {
  szRecord[12] = szRecord[12] == '0' ? '1' : '0';
  return szRecord;
}

// The record with character nAt replaced by c.
std::string WithCharacter(std::string szRecord, std::size_t nAt, char c) {
  szRecord[nAt] = c;
  return szRecord;
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedImage,
    ::testing::Values(
        RefusedCase{"PacketRecordPastTheImage", With(Body(), SRecordLine('3', 0x200000, kTail)),
                    "pty", "Error - Record on line 34 ends past the", "image-too-large"},
        // Its true reason: once read as an address past the image.
        RefusedCase{"PacketNulInTheAddress",
                    With(Body(), WithCharacter(SRecordLine('2', 0x400, kTail), 5, '\0')), "pty",
                    "Error - Record on line 34 holds a character that is no "
                    "hexadecimal digit"},
        RefusedCase{"PacketWrongChecksum",
                    With(Body(), FlippedDigit(SRecordLine('2', 0x400, kTail))), "pty",
                    "Checksum error, ending file load"},
        RefusedCase{"BaseReaderGap", With(Body(), SRecordLine('2', 0x2000, kTail)), "--sim-instant",
                    "Error - Record on line 34 starts at 0x"},
        RefusedCase{"BaseReaderOverlap", With(Body(), SRecordLine('2', 0x100, kTail)),
                    "--sim-instant", "Error - Record on line 34 starts at 0x"},
        RefusedCase{"BaseReaderWrongChecksum",
                    With(Body(), FlippedDigit(SRecordLine('2', 0x3E8, kTail))), "--sim-instant",
                    "Checksum error in the record on line 34"},
        // Once passed over without a word, the image sent without it.
        RefusedCase{"BaseReaderBadAddressDigit",
                    With(Body(), WithCharacter(SRecordLine('2', 0x3E8, kTail), 6, 'G')),
                    "--sim-instant",
                    "Error - Record on line 34 holds a character that is no "
                    "hexadecimal digit"}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST(ImageToolE2e, AContiguousFileStillDownloadsThroughTheBaseReader) {
  const TempFile file(File(With(Body(), SRecordLine('2', 0x3E8, kTail))));
  const ToolRun run = Tool("--sim-instant --json download 0 " + file.Path());
  EXPECT_EQ(run.nExit, 0) << run.szOut;
}

}  // namespace

#endif
