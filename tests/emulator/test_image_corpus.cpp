// Real toolchain output (tests/corpus/, made by scripts/make-image-corpus.sh):
// every format of every case lands in the emulated unit's slot exactly as
// `objcopy -O binary` made its flash image, for the packet unit (by path and
// as a loaded image) and the text unit; what is no firmware, or cannot be
// told, is refused with its reason and sends nothing.
#include "emulator/PacketUnit.h"
#include "emulator/TextUnit.h"
#include "support/EmulatedLink.h"
#include "support/VirtualClock.h"

#include <bootloader/core/Frame.h>
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageCheck.h>
#include <bootloader/interface/ImageFacts.h>
#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
using Bootloader::FirmwareImage;
using Bootloader::ImageFormat;
using Bytes = std::vector<std::uint8_t>;

const std::filesystem::path kCorpus = BOOTLOADER_CORPUS_DIR;

Bytes ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct CorpusCase {
  std::string szName;
  std::uint64_t nOrigin = 0;
};

// The cases the script made, with their flash origins.
std::vector<CorpusCase> Cases() {
  std::vector<CorpusCase> cases;
  std::ifstream in(kCorpus / "cases.txt");
  for (std::string szName, szOrigin; in >> szName >> szOrigin;) {
    cases.push_back({szName, std::stoull(szOrigin, nullptr, 16)});
  }
  return cases;
}

// Every form a user's build hands the tool, where the case has it.
const char* const kForms[] = {
    "fw.elf",  "fw-stripped.elf", "fw-nosections.elf", "fw-flash.elf", "fw.srec", "fw.hex",
    "cat.s19", "cat.s28",         "cat.s37",           "cat.hex",      "fw.bin"};

// The files that are no flash image as they stand, and a part of why.
struct Refusal {
  const char* szFile;
  const char* szWhy;
};
const Refusal kRefused[] = {
    // ld put the headers into the first segment; without the section headers
    // the padding after them cannot be told from data.
    {"cm-flash08-200/fw-nosections.elf",
     "offset 0x34: the segment holds the ELF and program headers and the section headers are "
     "gone"},
    {"avr-eemem/fw.elf",
     "the data span 8454148 bytes from 0x0 (gaps included), past the 2097151-byte image; section "
     ".eeprom at 0x810000 (4 bytes) is AVR EEPROM, not flash: leave it out (objcopy -R .eeprom)"},
    {"avr-eemem/fw-nosections.elf",
     "segment 3 at 0x810000 (4 bytes) is AVR EEPROM, not flash: leave it out (objcopy -R "
     ".eeprom, from the ELF file with its section headers)"},
};

const char* RefusalOf(const std::string& szFile) {
  for (const Refusal& r : kRefused) {
    if (szFile == r.szFile) return r.szWhy;
  }
  return nullptr;
}

struct PacketSlot {
  bool bResult = false;
  Bytes image;
  std::size_t nAnnounced = 0;
  Bootloader::Core::AppStruct entry;
};

PacketSlot DownloadToPacketUnit(
    const std::function<bool(Bootloader::CQVDBootLoader&,
                             Kestrix::Communication::ICommunicationDevice*)>& download) {
  BootloaderTest::VirtualClock clock;
  BootloaderTest::EmulatedLink link(clock);
  E::PacketUnit unit{E::PacketUnitConfig{}};
  link.Attach(unit);
  Bootloader::CQVDBootLoader loader(true, &link, false, 300, false, &clock);
  link.Arm();
  PacketSlot slot;
  slot.bResult = download(loader, &link);
  const auto image = unit.SlotImage(1);
  slot.image.assign(image.begin(), image.end());
  slot.nAnnounced = unit.AnnouncedSectors(1);
  slot.entry = unit.SlotRecord(1);
  return slot;
}

Bytes DownloadToTextUnit(const FirmwareImage& image, std::size_t nExpected) {
  BootloaderTest::VirtualClock clock;
  BootloaderTest::EmulatedLink link(clock);
  Bootloader::LegacyBootloader loader(&clock);
  E::TextUnitConfig config = E::TextUnitConfig::FromSettings(loader.Settings());
  config.nExpectedImageLength = nExpected;
  E::TextUnit unit(config);
  link.Attach(unit);
  link.Arm();
  if (!loader.DownloadApplication(1, image, &link)) return {};
  return unit.SlotAt(1).image;
}

TEST(ImageCorpus, EveryFormatOfEveryCaseLandsAsObjcopysFlashImage) {
  const std::vector<CorpusCase> cases = Cases();
  ASSERT_EQ(cases.size(), 5U);
  std::size_t nLanded = 0;
  for (const CorpusCase& c : cases) {
    const Bytes expected = ReadBytes(kCorpus / c.szName / "fw.bin");
    ASSERT_FALSE(expected.empty()) << c.szName;
    const auto nLength = static_cast<std::int32_t>(expected.size());
    for (const char* szForm : kForms) {
      const std::filesystem::path path = kCorpus / c.szName / szForm;
      if (!std::filesystem::exists(path)) continue;
      const std::string szFile = c.szName + "/" + szForm;
      SCOPED_TRACE(szFile);
      Bootloader::ImageLoadOptions options;
      if (std::string(szForm) == "fw.bin") options.nBase = c.nOrigin;
      const FirmwareImage image = FirmwareImage::Load(path.string(), options);
      const Bootloader::ImageCheckReport check = Bootloader::CheckImageFile(path.string(), options);

      if (const char* szWhy = RefusalOf(szFile)) {
        EXPECT_FALSE(check.packet.Fit());
        EXPECT_NE(check.packet.szReason.find(szWhy), std::string::npos) << check.packet.szReason;
        EXPECT_NE(image.PacketView().szRefusal.find(szWhy), std::string::npos)
            << image.PacketView().szRefusal;
        const PacketSlot slot = DownloadToPacketUnit(
            [&](auto& loader, auto* dev) { return loader.DownloadApplication(1, image, dev); });
        EXPECT_FALSE(slot.bResult);
        EXPECT_EQ(slot.nAnnounced, 0U);
        continue;
      }

      ASSERT_TRUE(check.packet.Fit() && check.text.Fit())
          << check.packet.szReason << " / " << check.text.szReason;
      EXPECT_EQ(check.nOrigin, c.nOrigin);
      EXPECT_EQ(check.nLength, nLength);
      const PacketSlot slot = DownloadToPacketUnit(
          [&](auto& loader, auto* dev) { return loader.DownloadApplication(1, image, dev); });
      ASSERT_TRUE(slot.bResult);
      EXPECT_EQ(slot.image, expected);
      EXPECT_EQ(slot.nAnnounced, static_cast<std::size_t>(nLength / 65536 + 1));
      EXPECT_EQ(slot.entry.nAppLength, nLength);
      EXPECT_EQ(static_cast<std::uint8_t>(slot.entry.nAppCRC),
                Bootloader::Core::Crc8(Bootloader::Core::kCrc8Table, expected));
      if (image.Format() == ImageFormat::SRecord) {
        // The tool sends an S-record file by its path: the same slot.
        const PacketSlot byPath = DownloadToPacketUnit([&](auto& loader, auto* dev) {
          return loader.DownloadApplication(1, path.string(), dev);
        });
        EXPECT_TRUE(byPath.bResult);
        EXPECT_EQ(byPath.image, expected);
        EXPECT_EQ(byPath.entry.nAppCRC, slot.entry.nAppCRC);
        EXPECT_EQ(byPath.entry.szAppName, slot.entry.szAppName);
      }
      EXPECT_EQ(DownloadToTextUnit(image, expected.size()), expected);
      ++nLanded;
    }
  }
  // None passed over: ten forms at flash origin 0 (twice), eight at
  // 0x08000000 and at 0x08000200 (no 16- or 24-bit addresses there), eight
  // of AVR's ten, one at 0x08000200 refused.
  EXPECT_EQ(nLanded, 10U + 10U + 8U + 7U + 8U);
}

// srec_cat writes S1 records below 64 KiB (and S2 past it): the same facts as
// the image written with 24- and 32-bit addresses, for both loaders.
TEST(ImageCorpus, AnS19FileIsTheSameImageAsItsS28AndS37) {
  for (const char* szCase : {"cm-flash0", "cm-two-sector", "avr-eemem"}) {
    SCOPED_TRACE(szCase);
    const auto facts = [&](const char* szForm) {
      return Bootloader::ReadPacketImageFacts((kCorpus / szCase / szForm).string());
    };
    const auto s19 = facts("cat.s19");
    ASSERT_TRUE(s19);
    EXPECT_EQ(s19->nLength,
              static_cast<std::int32_t>(ReadBytes(kCorpus / szCase / "fw.bin").size()));
    EXPECT_EQ(s19->szVersion.substr(0, 3),
              std::string(szCase).substr(0, 2) == "cm" ? "CM " : "AVR");
    const auto base19 = Bootloader::ReadBaseImageFacts((kCorpus / szCase / "cat.s19").string());
    ASSERT_TRUE(base19);
    for (const char* szForm : {"cat.s28", "cat.s37"}) {
      SCOPED_TRACE(szForm);
      const auto other = facts(szForm);
      ASSERT_TRUE(other);
      EXPECT_EQ(other->nLength, s19->nLength);
      EXPECT_EQ(other->nSectors, s19->nSectors);
      EXPECT_EQ(other->ucCrc8, s19->ucCrc8);
      EXPECT_EQ(other->szVersion, s19->szVersion);
      EXPECT_EQ(other->szSlotName, s19->szSlotName);
      const auto base = Bootloader::ReadBaseImageFacts((kCorpus / szCase / szForm).string());
      ASSERT_TRUE(base);
      EXPECT_EQ(base->image, base19->image);
      EXPECT_EQ(base->uTextChecksum, base19->uTextChecksum);
      EXPECT_EQ(base->szVersion, base19->szVersion);
    }
  }
  // The two-sector image is S1 up to 64 KiB and S2 past it.
  std::ifstream in(kCorpus / "cm-two-sector" / "cat.s19");
  const std::string szText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(szText.find("\nS1"), std::string::npos);
  EXPECT_NE(szText.find("\nS2"), std::string::npos);
}

// What kind of ELF file it is, and why it is no firmware where it is none;
// --force still sends what the library takes.
TEST(ImageCorpus, ElfFilesByMachineClassAndType) {
  const struct {
    const char* szFile;
    const char* szMachine;
    const char* szType;
    const char* szRefusal;  // empty: fit
  } cases[] = {
      {"cm-flash08/fw.elf", "ARM", "executable", ""},
      {"avr-eemem/fw-flash.elf", "AVR", "executable", ""},
      {"cm-flash0/fw.o", "ARM", "relocatable object",
       "a relocatable object (ELF type REL), not a linked program: link it for the unit's flash "
       "first"},
      {"host/pie.elf", "x86-64", "shared object or position-independent executable",
       "not firmware"},
      {"host/no-pie.elf", "x86-64", "executable", "not firmware"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szFile);
    const Bootloader::ImageCheckReport r =
        Bootloader::CheckImageFile((kCorpus / c.szFile).string());
    ASSERT_TRUE(r.bRead) << r.szError;
    EXPECT_EQ(r.szElfMachine, c.szMachine);
    EXPECT_EQ(r.szElfClass, std::string(c.szMachine) == "x86-64" ? "ELF64" : "ELF32");
    EXPECT_EQ(r.szElfType, c.szType);
    EXPECT_EQ(r.packet.Fit(), *c.szRefusal == '\0') << r.packet.szReason;
    EXPECT_NE(r.packet.szReason.find(c.szRefusal), std::string::npos) << r.packet.szReason;
    EXPECT_EQ(r.text.szReason, r.packet.szReason);
  }
#if defined(__x86_64__)
  EXPECT_NE(Bootloader::CheckImageFile((kCorpus / "host/no-pie.elf").string())
                .packet.szReason.find("a program for x86-64, the machine this tool runs on"),
            std::string::npos);
#endif
  // The sections at their load addresses: .data after the code in flash,
  // .bss and the headers nowhere.
  const Bootloader::ImageCheckReport r =
      Bootloader::CheckImageFile((kCorpus / "cm-flash08-200/fw.elf").string());
  ASSERT_EQ(r.sections.size(), 3U);
  EXPECT_EQ(r.sections[0].szName, ".isr_vector");
  EXPECT_EQ(r.sections[0].nAddress, 0x08000200U);
  EXPECT_EQ(r.sections[2].szName, ".data");
  EXPECT_EQ(r.sections[2].nAddress + r.sections[2].nBytes, 0x08000200U + r.nLength);
  // The host program still loads for --force, whose sender is the user.
  EXPECT_TRUE(FirmwareImage::Load((kCorpus / "host/no-pie.elf").string()).Ok());
}

}  // namespace
