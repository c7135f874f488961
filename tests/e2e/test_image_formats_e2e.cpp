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

#include <bootloader/core/Sha256.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
    // What was compared: all the unit's table keeps of an image.
    EXPECT_NE(verify.szOut.find("\"compared\":[\"length\",\"CRC-8\",\"name\"],\"matches\":true"),
              std::string::npos)
        << verify.szOut;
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

const std::filesystem::path kCorpus = BOOTLOADER_CORPUS_DIR;

std::string Corpus(const char* szFile) { return (kCorpus / szFile).string(); }

// `bootload szArgs` with stderr, which a person reads the notes on.
ToolRun ToolWithStderr(const std::string& szArgs) {
  const TempFile err("", "stderr.txt");
  ToolRun run = Tool(szArgs + " 2>" + err.Path() + " #");
  run.szOut += ReadText(err.Path());
  return run;
}

// Real toolchain files over a pty, as a user sends them: the slot holds
// objcopy's flash image of the ELF, byte for byte.
TEST(ImageFormatsE2e, ToolchainFilesLandAsObjcopysFlashImage) {
  const struct {
    const char* szFile;
    const char* szOptions;
  } cases[] = {
      {"cm-flash08-200/fw.elf", ""}, {"cm-flash08/fw-stripped.elf", ""},
      {"cm-two-sector/cat.s19", ""}, {"avr-eemem/fw.hex", ""},
      {"cm-flash08/cat.s37", ""},    {"cm-flash0/fw.bin", "--base 0 "},
  };
  std::vector<std::string> szArgs;
  for (const auto& c : cases)
    szArgs.push_back(std::string(c.szOptions) + "download 1 " + Corpus(c.szFile));
  const std::vector<std::string> states = DownloadEach(szArgs);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string szCase = std::filesystem::path(cases[i].szFile).parent_path().string();
    const std::string szBin = ReadText(Corpus((szCase + "/fw.bin").c_str()));
    const Bytes flash(szBin.begin(), szBin.end());
    EXPECT_NE(SlotOneState(states[i]).find(
                  "\"length\": " + std::to_string(flash.size()) + ", \"sha256\": \"" +
                  Bootloader::Core::ToHex(Bootloader::Core::Sha256::Of(flash)) + "\""),
              std::string::npos)
        << cases[i].szFile << ": " << SlotOneState(states[i]);
  }
}

// A half file is never sent: download, update-bootloader and verify refuse it
// before the device is opened, so the unit receives not one byte.
TEST(ImageFormatsE2e, HalfFilesAreRefusedBeforeTheDeviceIsOpened) {
  const std::string szSRecords = ReadText(Corpus("cm-flash0/fw.srec"));  // objcopy: ends with S9
  const std::string szCounted = ReadText(Corpus("cm-flash0/cat.s37"));   // srec_cat: ends with S5
  const std::string szHex = ReadText(Corpus("cm-flash0/fw.hex"));
  const auto cut = [](const std::string& sz, std::size_t nLines) {
    std::size_t nAt = 0;
    for (std::size_t i = 0; i < nLines; ++i) nAt = sz.find('\n', nAt) + 1;
    return sz.substr(0, nAt);
  };
  const auto withoutLastLine = [](const std::string& sz) {
    return sz.substr(0, sz.rfind('\n', sz.size() - 2) + 1);
  };
  std::string szCountMismatch = szCounted;
  szCountMismatch.replace(szCountMismatch.rfind("S5"), 10, SRecordLine('5', 7, {}));
  std::string szBadCount = szCounted;
  szBadCount[szBadCount.size() - 2] = szBadCount[szBadCount.size() - 2] == '0' ? '1' : '0';
  const struct {
    const char* szName;
    std::string szContent;
    const char* szReason;
  } cases[] = {
      {"CutAtALine", cut(szSRecords, 20),
       "after line 20: neither an end record nor a record count"},
      {"CutMidLine", cut(szSRecords, 20) + szSRecords.substr(cut(szSRecords, 20).size(), 18),
       "line 21: truncated record"},
      {"CountMismatch", szCountMismatch,
       "the record count does not match the data records before it"},
      {"BadCountChecksum", szBadCount, ": bad checksum"},
      {"NoEndRecord", withoutLastLine(szSRecords), "neither an end record nor a record count"},
      {"DataAfterTheEndRecord", szSRecords + SRecordLine('2', 0x4000, Bytes(4, 1)) + "\n",
       "data after the end-of-file record"},
      {"HexWithoutEndOfFile", withoutLastLine(szHex), "no end-of-file record"},
  };
  const TempFile key("Tq7Vn2Lp9Xc4Rb8Hs1Md6Wk3Jf5Zg0YaE\n", "key.txt");
  const TempFile rx("", "rx.bin");
  UnitProcess unit({"--pty", "--slots", "2", "--rx-log", rx.Path(), "--exit-after-s", "60"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  const std::string szDevice = "--serial " + unit.FirstLine().substr(5) + " --json ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName);
    const TempFile file(c.szContent, "fw.img");
    for (const std::string& szCommand : std::vector<std::string>{
             "download 1 ", "--key-file " + key.Path() + " update-bootloader ", "verify 1 "}) {
      const ToolRun run = Tool(szDevice + szCommand + file.Path());
      EXPECT_EQ(run.nExit, 4) << szCommand << run.szOut;
      EXPECT_NE(run.szOut.find("not fit to send: "), std::string::npos) << run.szOut;
      EXPECT_NE(run.szOut.find(c.szReason), std::string::npos) << run.szOut;
    }
    const ToolRun check = Tool(szDevice + "check " + file.Path());
    EXPECT_EQ(check.nExit, 1) << check.szOut;
    EXPECT_NE(check.szOut.find(c.szReason), std::string::npos) << check.szOut;
  }
  EXPECT_EQ(unit.Stop(), 0);
  EXPECT_EQ(ReadText(rx.Path()), "");
  // --force still sends what the library takes.
  const TempFile state("", "state.json");
  UnitProcess forced({"--pty", "--slots", "2", "--state", state.Path(), "--exit-after-s", "60"});
  const TempFile half(withoutLastLine(szSRecords), "half.srec");
  const ToolRun run = Tool("--serial " + forced.FirstLine().substr(5) +
                           " --json download --force 1 " + half.Path());
  EXPECT_EQ(run.nExit, 0) << run.szOut;
  EXPECT_EQ(forced.Stop(), 0);
  EXPECT_NE(SlotOneState(ReadText(state.Path())).find("\"programmed\": true"), std::string::npos);
}

// check names what it read: the ELF file's kind and sections, what it passed
// over, and why a file is no image for the unit.
TEST(ImageFormatsE2e, CheckSaysWhatTheFileIs) {
  UnitProcess unit({"--pty", "--slots", "2", "--exit-after-s", "60"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  const std::string szDevice = "--serial " + unit.FirstLine().substr(5) + " ";
  const TempFile commented("\xEF\xBB\xBF# built by make\n" + ReadText(Corpus("cm-flash0/fw.hex")),
                           "fw.hex");
  const TempFile notes("release notes for 1.2\nnothing else\n", "fw.s19");
  const struct {
    std::string szFile;
    int nExit;
    const char* szOut;
  } cases[] = {
      {Corpus("cm-flash08-200/fw.elf"), 0,
       "ELF: ELF32, executable for ARM\n  .isr_vector at 0x8000200 (64 bytes)\n"},
      {commented.Path(), 0,
       "skipped:\n  line 1: UTF-8 byte-order mark: skipped\n  line 1: text before the first "
       "record: skipped\n"},
      {Corpus("host/pie.elf"), 1,
       "ELF: ELF64, shared object or position-independent executable for x86-64"},
      {Corpus("cm-flash0/fw.o"), 1, "packet protocol: NOT FIT (chosen): a relocatable object"},
      {Corpus("avr-eemem/fw.elf"), 1, "(objcopy -R .eeprom)"},
      {notes.Path(), 1, "error: not an image format; --format bin sends it as raw bytes\n"},
  };
  for (const auto& c : cases) {
    const ToolRun run = Tool(szDevice + "check " + c.szFile);
    EXPECT_EQ(run.nExit, c.nExit) << c.szFile << ": " << run.szOut;
    EXPECT_NE(run.szOut.find(c.szOut), std::string::npos) << c.szFile << ": " << run.szOut;
  }
  // file-version says why a file gives no version, in the check's words.
  const ToolRun version = ToolWithStderr(szDevice + "file-version " + notes.Path());
  EXPECT_EQ(version.nExit, 4);
  EXPECT_NE(version.szOut.find("bootload: error: image-invalid: '" + notes.Path() +
                               "': not an image format; --format bin sends it as raw bytes"),
            std::string::npos)
      << version.szOut;
  EXPECT_EQ(unit.Stop(), 0);
}

// The text protocol never reads the version text: an image without one is
// sent, with a note, and the packet protocol still refuses it.
TEST(ImageFormatsE2e, TheTextProtocolSendsAnImageWithoutAVersionText) {
  const Bytes image = MakeImage(700);
  const TempFile file(SRecordFile(image), "fw.s28");
  const TempFile state("", "state.json");
  UnitProcess unit({"--protocol", "text", "--pty", "--image-length", std::to_string(image.size()),
                    "--state", state.Path(), "--exit-after-s", "60"});
  ASSERT_EQ(unit.FirstLine().rfind("pty: ", 0), 0U) << unit.FirstLine();
  // The emulated unit erases and prepares at once: its own pauses can be short.
  const ToolRun run = ToolWithStderr("--serial " + unit.FirstLine().substr(5) +
                                     " --protocol text --timeout-erase-ms 200 "
                                     "--timeout-init-ms 200 download 1 " +
                                     file.Path());
  EXPECT_EQ(run.nExit, 0) << run.szOut;
  EXPECT_NE(run.szOut.find("bootload: '" + file.Path() +
                           "': no version text (no \"@(#)\" marker) in the image; the text "
                           "protocol sends the image without one"),
            std::string::npos)
      << run.szOut;
  EXPECT_EQ(unit.Stop(), 0);
  EXPECT_NE(
      ReadText(state.Path()).find(Bootloader::Core::ToHex(Bootloader::Core::Sha256::Of(image))),
      std::string::npos);
}

}  // namespace

#endif
