// The same content as S-record, Intel HEX, ELF and raw binary: a loaded image
// of each format puts into the emulated unit exactly what the path-taking
// download of the S-record file puts there (slot flash, announced and
// committed sectors, table entry; the text unit's image and checksum; the
// bootloader update's image).
#include "emulator/PacketUnit.h"
#include "emulator/TextUnit.h"
#include "support/EmulatedLink.h"
#include "support/ImageWriters.h"
#include "support/SRecordBuilder.h"
#include "support/VirtualClock.h"

#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace E = Bootloader::Emulator;
using Bootloader::FirmwareImage;
using Bootloader::ImageFormat;
using BootloaderTest::Run;
using Bytes = std::vector<std::uint8_t>;

constexpr char kAccessText[] = "Tq7Vn2Lp9Xc4Rb8Hs1Md6Wk3Jf5Zg0YaE";
// EveryFormat loads the raw binary at this base even for tests whose run starts at 0 or 0x1000, so
// those comparisons also show that the base leaves the unit's content unchanged.
constexpr std::uint32_t kFlashBase = 0x08004000;

// Copies taken out of the unit before RunPacket returns, because the unit, link and clock are
// local to that call.
struct PacketResult {
  bool bResult = false;
  Bytes flash;
  std::size_t nAnnounced = 0;
  std::size_t nCommitted = 0;
  Bootloader::Core::AppStruct entry;
  Bytes boot;
};

// One download (or update) against a fresh packet unit in virtual time.
PacketResult RunPacket(const std::function<bool(Bootloader::CQVDBootLoader&,
                                                Kestrix::Communication::ICommunicationDevice*)>& op,
                       std::size_t nFlashBytes) {
  // Declared first because the link and the loader refer to it, so it must be destroyed after
  // them.
  BootloaderTest::VirtualClock clock;
  BootloaderTest::EmulatedLink link(clock);
  E::PacketUnitConfig config;
  config.nVersionWord = {2, 1, 0, 7};
  E::PacketUnit unit(config);
  link.Attach(unit);
  Bootloader::CQVDBootLoader loader(true, &link, false, 300, false, &clock);
  loader.Settings().SetUpdateAccessText(kAccessText);
  link.Arm();
  PacketResult result;
  // The callback has to work on slot 1: the flash, sector counts and table entry below are read
  // from that slot, whatever the operation did.
  result.bResult = op(loader, &link);
  const auto flash = unit.SlotFlash(1);
  // Clamped to the flash the unit really has, so the end iterator stays inside it. A request for 0
  // bytes leaves the copy empty, which suits the bootloader updates.
  result.flash.assign(flash.begin(), flash.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(flash.size(), nFlashBytes)));
  result.nAnnounced = unit.AnnouncedSectors(1);
  result.nCommitted = unit.CommittedSectors(1);
  result.entry = unit.SlotRecord(1);
  const auto boot = unit.BootloaderImage();
  result.boot.assign(boot.begin(), boot.end());
  return result;
}

// Both members must describe the same content: HEX, ELF and binary are made from the runs, while
// the S-record text is built separately by each test.
struct Formats {
  std::vector<Run> runs;
  std::string szSRecord;
};

// A body at the flash base and a second run 0x11000 bytes on: two sectors
// with a gap of erased flash between the runs.
Formats SparseContent() {
  Formats f;
  f.runs.push_back({kFlashBase, BootloaderTest::MakeImage(3000, "App 7.1.0 formats")});
  Bytes tail(200);
  // Multiplying by 7 modulo 256 gives 200 different values (37 gives 259, stored as 3), so a
  // shifted or repeated byte shows up in the comparison.
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(i * 7);
  f.runs.push_back({kFlashBase + 0x11000, tail});
  BootloaderTest::SRecordFileOptions options;
  // S3 records carry a 32-bit address, which 0x08004000 needs; their file ends in an S7 record,
  // the mark searched for below.
  options.cDataType = '3';
  options.nOrigin = kFlashBase;
  f.szSRecord = BootloaderTest::SRecordFile(f.runs[0].data, options);
  // The second run's records before the termination record.
  BootloaderTest::SRecordFileOptions tailOptions = options;
  tailOptions.nOrigin = kFlashBase + 0x11000;
  tailOptions.bHeader = false;
  const std::string szTail = BootloaderTest::SRecordFile(f.runs[1].data, tailOptions);
  // Record contents are hex digits, so an S can only start a record and the last "S7" is the
  // termination record.
  const std::size_t nTermination = f.szSRecord.rfind("S7");
  // The tail's own termination record is cut off before the insertion, which leaves one S7 at the
  // very end of the joined file.
  f.szSRecord.insert(nTermination, szTail.substr(0, szTail.rfind("S7")));
  return f;
}

// Needs at least one run, in ascending order without overlap, since the size is the last run's end
// less the first run's start. For the sparse content that is 0x11000 + 200 = 69832 bytes, of which
// 3000 to 69631 stay 0xFF.
Bytes Flat(const std::vector<Run>& runs) {
  Bytes flat(runs.back().nAddress + runs.back().data.size() - runs.front().nAddress, 0xFF);
  for (const Run& run : runs)
    std::copy(run.data.begin(), run.data.end(), flat.begin() + (run.nAddress - runs[0].nAddress));
  return flat;
}

// The order is fixed as S-record, HEX, ELF, binary; some tests pick the HEX image by index 1.
std::vector<FirmwareImage> EveryFormat(const Formats& f) {
  const std::string szHex = BootloaderTest::IntelHexFile(f.runs, "\r\n");
  const Bytes elf = BootloaderTest::ElfFile(f.runs);
  const Bytes bin = Flat(f.runs);
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // A raw binary carries no addresses and no signature, so its format and base must be given; the
  // other three are loaded with default options.
  Bootloader::ImageLoadOptions binOptions;
  binOptions.eFormat = ImageFormat::Binary;
  binOptions.nBase = kFlashBase;
  return {FirmwareImage::FromBytes(bytes(f.szSRecord), {}, "fw.s28"),
          FirmwareImage::FromBytes(bytes(szHex), {}, "fw.hex"),
          FirmwareImage::FromBytes(elf, {}, "fw.elf"),
          FirmwareImage::FromBytes(bin, binOptions, "fw.bin")};
}

TEST(ImageEquivalence, EveryFormatPutsTheSameSlotImageAndEntryIntoThePacketUnit) {
  const Formats f = SparseContent();
  const BootloaderTest::TempFile file(f.szSRecord, "fw.s28");
  const std::size_t nExtent = Flat(f.runs).size();
  // The path-taking download is the reference. The window of two 65536-byte sectors takes in the
  // gap, so its erased bytes are compared too.
  const PacketResult expected = RunPacket(
      [&](auto& loader, auto* dev) { return loader.DownloadApplication(1, file.Path(), dev); },
      2 * 65536);
  // Asserted, not just expected: if the reference had failed, equally failing images would compare
  // equal and prove nothing.
  ASSERT_TRUE(expected.bResult);
  // The length in the entry spans the gap: 69832 bytes, not the 3200 that the two runs hold
  // together.
  ASSERT_EQ(expected.entry.nAppLength, static_cast<std::int32_t>(nExtent));
  ASSERT_EQ(expected.nCommitted, 2U);

  for (const FirmwareImage& image : EveryFormat(f)) {
    SCOPED_TRACE(image.Name());
    ASSERT_TRUE(image.Ok()) << image.Error();
    // A binary holds the gap as erased bytes: one range.
    EXPECT_EQ(image.Ranges().size(), image.Format() == ImageFormat::Binary ? 1U : 2U);
    const PacketResult got = RunPacket(
        [&](auto& loader, auto* dev) { return loader.DownloadApplication(1, image, dev); },
        2 * 65536);
    EXPECT_TRUE(got.bResult);
    EXPECT_EQ(got.flash, expected.flash);
    EXPECT_EQ(got.nAnnounced, expected.nAnnounced);
    EXPECT_EQ(got.nCommitted, expected.nCommitted);
    EXPECT_EQ(got.entry.nAppLength, expected.entry.nAppLength);
    EXPECT_EQ(got.entry.nAppCRC, expected.entry.nAppCRC);
    EXPECT_EQ(got.entry.szAppName, expected.entry.szAppName);
    // Checked against 1 itself, so the running flag must be set and not merely match the
    // reference.
    EXPECT_EQ(got.entry.nActive, 1);
  }
}

TEST(ImageEquivalence, BootloaderUpdateFromALoadedImageSendsWhatTheFileSends) {
  Formats f;
  f.runs.push_back({0, BootloaderTest::MakeImage(4000, "Boot 3.1.0")});
  f.szSRecord = BootloaderTest::SRecordFile(f.runs[0].data);
  const BootloaderTest::TempFile file(f.szSRecord, "boot.s19");
  // No slot flash is asked for; an update is judged by the bootloader image alone.
  const PacketResult expected =
      RunPacket([&](auto& loader,
                    auto* dev) { return loader.UpdateBootloader(kAccessText, file.Path(), dev); },
                0);
  ASSERT_TRUE(expected.bResult);
  for (const FirmwareImage& image : EveryFormat(f)) {
    SCOPED_TRACE(image.Name());
    const PacketResult got = RunPacket(
        [&](auto& loader, auto* dev) { return loader.UpdateBootloader(kAccessText, image, dev); },
        0);
    EXPECT_TRUE(got.bResult);
    EXPECT_EQ(got.boot, expected.boot);
  }
}

TEST(ImageEquivalence, TextUnitReceivesTheSameImageFromEveryFormatOfOneRun) {
  Formats f;
  // One run without a gap, because the text protocol cannot take the sparse content.
  f.runs.push_back({0x1000, BootloaderTest::MakeImage(700, "Old 1.0")});
  BootloaderTest::SRecordFileOptions options;
  options.nOrigin = 0x1000;
  f.szSRecord = BootloaderTest::SRecordFile(f.runs[0].data, options);
  for (const FirmwareImage& image : EveryFormat(f)) {
    SCOPED_TRACE(image.Name());
    BootloaderTest::VirtualClock clock;
    BootloaderTest::EmulatedLink link(clock);
    Bootloader::LegacyBootloader loader(&clock);
    // Built from the loader's own settings so that both ends agree on the protocol; the unit is
    // also told the image length of 700 bytes.
    E::TextUnitConfig config = E::TextUnitConfig::FromSettings(loader.Settings());
    config.nExpectedImageLength = f.runs[0].data.size();
    E::TextUnit unit(config);
    link.Attach(unit);
    link.Arm();
    EXPECT_TRUE(loader.DownloadApplication(1, image, &link));
    // Compares the length as well as the bytes, against the source run and not against another
    // download.
    EXPECT_EQ(unit.SlotAt(1).image, f.runs[0].data);
  }
}

TEST(ImageEquivalence, RefusedViewsSendNothingAndSayWhy) {
  // Two runs: the packet view keeps the gap erased, the text protocol cannot.
  const Formats f = SparseContent();
  const FirmwareImage hex = EveryFormat(f)[1];
  ASSERT_TRUE(hex.PacketView().Ok());
  EXPECT_FALSE(hex.BaseView().Ok());
  // The gap starts at 0x08004000 + 3000 = 0x08004BB8 and ends where the second run begins,
  // 0x08004000 + 0x11000 = 0x08015000.
  EXPECT_NE(hex.BaseView().szRefusal.find("gap from 0x08004BB8 to 0x08015000"), std::string::npos)
      << hex.BaseView().szRefusal;

  BootloaderTest::VirtualClock clock;
  BootloaderTest::EmulatedLink link(clock);
  Bootloader::LegacyBootloader loader(&clock);
  E::TextUnit unit(E::TextUnitConfig::FromSettings(loader.Settings()));
  link.Attach(unit);
  link.Arm();
  EXPECT_FALSE(loader.DownloadApplication(1, hex, &link));
  EXPECT_EQ(loader.LastOutcome(), Bootloader::Outcome::ImageInvalid);
  // The refusal must come before the first request, so that the unit is never touched.
  EXPECT_TRUE(link.Sent().empty());

  // An empty handle, and a HEX file with a bad checksum on line 2.
  const std::string szBad = ":020000040800F2\n:0100000000FE\n:00000001FF\n";
  // The first record's bytes sum to 0x0E, which F2 completes to zero. The second sums to 0x01 and
  // would need FF where it has FE.
  const FirmwareImage bad = FirmwareImage::FromBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(szBad.data()), szBad.size()), {}, "bad.hex");
  EXPECT_FALSE(bad.Ok());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // that names the file and the line.
  EXPECT_EQ(bad.Error().rfind("bad.hex: line 2", 0), 0U) << bad.Error();
  for (const FirmwareImage& image : {FirmwareImage(), bad}) {
    const PacketResult got = RunPacket(
        [&](auto& packet, auto* dev) { return packet.DownloadApplication(1, image, dev); }, 16);
    EXPECT_FALSE(got.bResult);
    EXPECT_EQ(got.nAnnounced, 0U);
  }
}

}  // namespace

namespace {

TEST(ImageEquivalence, AnAutomaticSpeedLeavesTheConfiguredSpeedAsItWas) {
  Formats f;
  f.runs.push_back({0, BootloaderTest::MakeImage(3000, "App speed 1.0")});
  f.szSRecord = BootloaderTest::SRecordFile(f.runs[0].data);
  const FirmwareImage image = EveryFormat(f)[1];
  BootloaderTest::VirtualClock clock;
  BootloaderTest::EmulatedLink link(clock);
  E::PacketUnitConfig config;
  // Below the configured speed, so a fixed speed must be refused while the automatic choice can
  // still come down to one the unit takes.
  config.nMaxBaudRate = 38400;
  E::PacketUnit unit(config);
  link.Attach(unit);
  Bootloader::CQVDBootLoader loader(true, &link, false, 300, false, &clock);
  link.Arm();
  loader.SetAutoBaudRate(true);
  ASSERT_TRUE(loader.DownloadApplication(1, image, &link));
  EXPECT_EQ(loader.DataPhaseBaudRate(), 38400);
  // The configured 57600 is tried again once the automatic speed is off: the
  // unit refuses it.
  loader.SetAutoBaudRate(false);
  // The same loader, link and unit are used again on purpose: a fresh loader could not show
  // whether the automatic download had changed the setting.
  EXPECT_FALSE(loader.DownloadApplication(1, image, &link));
  EXPECT_EQ(loader.LastOutcome(), Bootloader::Outcome::UnitRejected);
}

}  // namespace
