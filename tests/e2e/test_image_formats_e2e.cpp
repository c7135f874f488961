// The four image formats through the bootload tool against bootload-unit on a
// pty: the same content as an S-record file, as Intel HEX and raw binary made
// from it by srec_cat (an outside program, used only as an oracle), and as
// ELF (srec_cat writes none; the test's own writer makes it) puts
// byte-for-byte the same slot image and table entry into the unit. And the
// tool's pre-flight check refuses unfit files before the unit is touched.
#if defined(BOOTLOAD_UNIT_PATH) && defined(BOOTLOAD_TOOL_PATH)

#include "ToolProcesses.h"
#include "support/CraftedImages.h"
#include "support/SRecordBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

namespace {

using BootloaderTest::ElfSegment;
using BootloaderTest::ElfWithSegments;
using BootloaderTest::HexRecord;
using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::SRecordLine;
using BootloaderTest::TempFile;
using BootloaderTest::Tool;
using BootloaderTest::ToolRun;
using BootloaderTest::UnitProcess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFlashBase = 0x08004000;
const Bytes kContent = MakeImage(3000, "Formats e2e 4.2");

std::string ReadText(const std::string& szPath) {
  std::ifstream in(szPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state file's lines that describe slot 1: its table entry, its image
// (length and SHA-256) and its sector counts.
std::string SlotOneState(const std::string& szState) {
  std::string sz;
  std::istringstream lines(szState);
  for (std::string szLine; std::getline(lines, szLine);) {
    if (szLine.find("{\"slot\": 1,") != std::string::npos) sz += szLine + "\n";
  }
  return sz;
}

bool HaveSrecCat() { return std::system("srec_cat -version >/dev/null 2>&1") == 0; }

// srec_cat with arguments the test makes (temporary paths and numbers only).
void SrecCat(const std::string& szArgs) {
  ASSERT_EQ(std::system(("srec_cat " + szArgs + " 2>/dev/null").c_str()), 0) << szArgs;
}

// Downloads each file into slot 1 of its own fresh unit, all at once; the
// state each unit wrote at its end.
std::vector<std::string> DownloadEach(const std::vector<std::string>& szToolArgs) {
  std::vector<std::string> szStates;
  std::vector<std::unique_ptr<TempFile>> states;
  std::vector<std::unique_ptr<UnitProcess>> units;
  std::vector<std::future<ToolRun>> runs;
  for (const std::string& szArgs : szToolArgs) {
    states.push_back(std::make_unique<TempFile>("", "state.json"));
    units.push_back(std::make_unique<UnitProcess>(std::vector<std::string>{
        "--pty", "--slots", "2", "--state", states.back()->Path(), "--exit-after-s", "60"}));
    const std::string szPty = units.back()->FirstLine();
    EXPECT_EQ(szPty.rfind("pty: ", 0), 0U) << szPty;
    runs.push_back(std::async(std::launch::async, [szArgs, szPty] {
      return Tool("--serial " + szPty.substr(5) + " --json " + szArgs);
    }));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const ToolRun run = runs[i].get();
    EXPECT_EQ(run.nExit, 0) << szToolArgs[i] << ": " << run.szOut;
    EXPECT_EQ(units[i]->Stop(), 0);
    szStates.push_back(ReadText(states[i]->Path()));
  }
  return szStates;
}

TEST(ImageFormatsE2e, EveryFormatPutsTheSameImageAndEntryIntoTheUnit) {
  if (!HaveSrecCat()) GTEST_SKIP() << "srec_cat (Debian srecord) is not installed";
  BootloaderTest::SRecordFileOptions options;
  options.cDataType = '3';
  options.nOrigin = kFlashBase;
  // Named for another format: the format comes from the content.
  const TempFile srec(SRecordFile(kContent, options), "fw.hex");
  const TempFile hex("", "fw.hex");
  const TempFile bin("", "fw.bin");
  SrecCat(srec.Path() + " -o " + hex.Path() + " -intel");
  SrecCat(srec.Path() + " -offset -" + std::to_string(kFlashBase) + " -o " + bin.Path() +
          " -binary");
  ASSERT_EQ(ReadText(hex.Path()).rfind(":020000040800F2", 0), 0U);
  ASSERT_EQ(ReadText(bin.Path()), std::string(kContent.begin(), kContent.end()));
  const Bytes elfBytes = ElfWithSegments({ElfSegment{1, kFlashBase, 0x20000000, kContent, 0},
                                          ElfSegment{1, 0x20000000, 0x20000000, {}, 512}});
  const TempFile elf(std::string(elfBytes.begin(), elfBytes.end()), "fw.elf");

  const std::vector<std::string> states =
      DownloadEach({"download 1 " + srec.Path(), "download 1 " + hex.Path(),
                    "--base " + std::to_string(kFlashBase) + " download 1 " + bin.Path(),
                    "--format elf download 1 " + elf.Path()});
  const std::string szExpected = SlotOneState(states[0]);
  ASSERT_NE(szExpected.find("\"programmed\": true"), std::string::npos) << states[0];
  ASSERT_NE(szExpected.find("\"nAppLength\": 3000"), std::string::npos) << szExpected;
  for (std::size_t i = 1; i < states.size(); ++i) {
    EXPECT_EQ(SlotOneState(states[i]), szExpected) << "file " << i;
  }
}

TEST(ImageFormatsE2e, VerifyAndFileVersionTakeEveryFormat) {
  const TempFile srec(SRecordFile(kContent));
  const Bytes elfBytes = ElfWithSegments({ElfSegment{1, 0, 0, kContent, 0}}, true, true);
  const TempFile elf(std::string(elfBytes.begin(), elfBytes.end()), "fw.elf");
  const TempFile bin(std::string(kContent.begin(), kContent.end()), "fw.bin");
  UnitProcess unit({"--pty", "--slots", "2", "--exit-after-s", "60"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  const std::string szDevice = "--serial " + unit.FirstLine().substr(5) + " --json ";
  ASSERT_EQ(Tool(szDevice + "download 1 " + elf.Path()).nExit, 0);
  for (const TempFile* pFile : {&srec, &elf, &bin}) {
    const ToolRun verify = Tool(szDevice + "verify 1 " + pFile->Path());
    EXPECT_EQ(verify.nExit, 0) << verify.szOut;
    const ToolRun version = Tool(szDevice + "file-version " + pFile->Path());
    EXPECT_NE(version.szOut.find("\"version\":\"Formats e2e 4.2"), std::string::npos)
        << version.szOut;
  }
}

struct Unfit {
  const char* szName;
  std::string szContent;
  const char* szOptions;  // before the command
  const char* szReason;   // in the tool's error
};

// The file (without its end record) with one more record, and the end record.
std::string WithLine(std::string szFile, const std::string& szLine) {
  return szFile + szLine + "\n" + SRecordLine('8', 0, {}) + "\n";
}

TEST(ImageFormatsE2e, PreFlightRefusesUnfitFilesBeforeTheUnitIsTouched) {
  const std::string szSRecords = SRecordFile(kContent, {.bTermination = false});
  std::string szBadSum = SRecordLine('2', 0x2000, Bytes(16, 7));
  szBadSum.back() = szBadSum.back() == '0' ? '1' : '0';
  const Bytes noLoad = ElfWithSegments({ElfSegment{4, 0, 0, kContent, 0}});
  const std::vector<Unfit> cases = {
      {"ChecksumError", WithLine(szSRecords, szBadSum), "", "line 96: bad checksum"},
      {"Overlap", WithLine(szSRecords, SRecordLine('2', 0x100, Bytes(16, 7))), "",
       "line 96: record overlaps 16 bytes given before at 0x100"},
      {"DataBeyondTheLimit", WithLine(szSRecords, SRecordLine('2', 0x1F0000, Bytes(16, 7))), "",
       "a download takes at most 2031615"},
      {"NoVersionText", SRecordFile(MakeImage(500)), "", "no version text"},
      {"NonHexCharacter", HexRecord(0, 0, {1, 2, 3}).replace(9, 1, "x") + "\n", "",
       "line 1, column 10: not a hex digit"},
      {"ElfWithoutLoadableSegment", std::string(noLoad.begin(), noLoad.end()), "",
       "no loadable segment"},
      {"GapForTheTextProtocol", WithLine(szSRecords, SRecordLine('2', 0x2000, Bytes(16, 7))),
       "--protocol text", "would close the gap up"},
  };
  const TempFile state("", "state.json");
  UnitProcess unit({"--pty", "--slots", "2", "--state", state.Path(), "--exit-after-s", "60"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  for (const Unfit& c : cases) {
    SCOPED_TRACE(c.szName);
    const TempFile file(c.szContent, "fw.img");
    const ToolRun run = Tool(std::string(c.szOptions) + " --serial " + unit.FirstLine().substr(5) +
                             " --json download 1 " + file.Path());
    // As the library's own refusal of an image exits: image-invalid or image-too-large.
    EXPECT_EQ(run.nExit, 4) << run.szOut;
    EXPECT_NE(run.szOut.find("\"ok\":false,\"reason\":\"image-"), std::string::npos) << run.szOut;
    EXPECT_NE(run.szOut.find("not fit to send: "), std::string::npos) << run.szOut;
    EXPECT_NE(run.szOut.find(c.szReason), std::string::npos) << run.szOut;
    // The check's own words, with the whole report to be had from check.
    const ToolRun check = Tool(std::string(c.szOptions) + " --serial " +
                               unit.FirstLine().substr(5) + " --json check " + file.Path());
    EXPECT_EQ(check.nExit, 1) << check.szOut;  // check's own status for an unfit file
    EXPECT_NE(check.szOut.find(c.szReason), std::string::npos) << check.szOut;
  }
  EXPECT_EQ(unit.Stop(), 0);
  const std::string szState = ReadText(state.Path());
  // Nothing reached the unit: no slot programmed, no sector announced.
  EXPECT_EQ(szState.find("\"programmed\": true"), std::string::npos) << szState;
  EXPECT_EQ(szState.find("\"sectorsAnnounced\": 1"), std::string::npos) << szState;
}

}  // namespace

#endif
