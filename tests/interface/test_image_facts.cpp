// The image facts that a host checks a slot against come from the variants'
// own loaders, so they agree with what a download sends whatever the file's
// line ends; a file the loader refuses gives none.
#include "support/SRecordBuilder.h"

#include <bootloader/core/Crc16Word.h>
#include <bootloader/core/Frame.h>
#include <bootloader/core/Sha256.h>
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageFacts.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Bootloader;
using BootloaderTest::MakeImage;
using BootloaderTest::SRecordFile;
using BootloaderTest::SRecordFileOptions;
using BootloaderTest::SRecordLine;
using BootloaderTest::TempFile;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Bytes kImage = MakeImage(3000, "Facts 2.4");

// Each "\n" is replaced and all else copied, so szLf must hold plain LF ends. With "mixed", nLine
// cycles through the three: ends 0, 1, 2, 3 become LF, CR LF, CR, LF.
std::string WithLineEnds(const std::string& szLf, const std::string& szEnds) {
  std::string sz;
  std::size_t nLine = 0;
  for (const char c : szLf) {
    if (c != '\n') {
      sz += c;
      continue;
    }
    // "mixed": LF, CR LF and CR in turn.
    sz += szEnds == "mixed" ? std::vector<std::string>{"\n", "\r\n", "\r"}[nLine++ % 3] : szEnds;
  }
  return sz;
}

}  // namespace

TEST(ImageFacts, EveryLineEndGivesTheSameFacts) {
  SRecordFileOptions options;
  // 40 bytes a line makes 75 data records from 3000 bytes, so the mixed ends repeat many times.
  options.nBytesPerLine = 40;
  const std::string szLf = SRecordFile(kImage, options);
  const std::uint8_t ucCrc = Core::Crc8(Core::kCrc8Table, kImage);
  std::uint16_t uChecksum = 0;
  // Words are taken high byte first. The bound i + 1 < size would leave out an odd last byte; 3000
  // bytes give 1500 whole words, so the checksum covers the entire image.
  for (std::size_t i = 0; i + 1 < kImage.size(); i += 2)
    uChecksum =
        Core::Crc16Word(uChecksum, static_cast<std::uint16_t>(kImage[i] << 8 | kImage[i + 1]));
  for (const std::string szEnds : {"\n", "\r\n", "\r", "mixed"}) {
    SCOPED_TRACE(szEnds == "\n"     ? "LF"
                 : szEnds == "\r\n" ? "CR LF"
                 : szEnds == "\r"   ? "CR"
                                    : szEnds);
    const TempFile file(WithLineEnds(szLf, szEnds));
    const auto packet = ReadPacketImageFacts(file.Path());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->nLength, 3000);
    EXPECT_EQ(packet->nSectors, 1);
    EXPECT_EQ(packet->ucCrc8, ucCrc);
    // "Facts 2.4" is 9 characters, and only that prefix is compared, so whatever follows it in the
    // field isn't tested here.
    EXPECT_EQ(packet->szVersion.substr(0, 9), "Facts 2.4");
    EXPECT_EQ(packet->szSlotName.substr(0, 9), "Facts 2.4");
    const auto base = ReadBaseImageFacts(file.Path());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->image, kImage);
    EXPECT_EQ(base->uTextChecksum, uChecksum);
    EXPECT_EQ(base->szVersion, packet->szVersion);
  }
}

TEST(ImageFacts, ASparseFileIsItsExtentForThePacketLoaderAndRefusedByTheBaseReader) {
  const Bytes body = MakeImage(200, "Sparse 1.0");
  const Bytes tail{1, 2, 3, 4};
  // The body ends at 200 and the tail lies from 0x20000 to 0x20004, so the extent is 0x20004 bytes
  // although the file carries only 204.
  const std::string szFile = SRecordLine('0', 0, {'x'}) + "\n" + SRecordLine('2', 0, body) + "\n" +
                             SRecordLine('2', 0x20000, tail) + "\n";
  const TempFile file(szFile);
  const auto packet = ReadPacketImageFacts(file.Path());
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->nLength, 0x20004);
  EXPECT_EQ(packet->nSectors, 3);
  // The unit receives the gap as erased flash, and the entry's CRC covers it.
  Bytes expected(0x20004, 0xFF);
  std::copy(body.begin(), body.end(), expected.begin());
  std::copy(tail.begin(), tail.end(), expected.begin() + 0x20000);
  EXPECT_EQ(packet->ucCrc8, Core::Crc8(Core::kCrc8Table, expected));
  EXPECT_FALSE(ReadBaseImageFacts(file.Path()));  // a gap the text unit cannot receive
}

TEST(ImageFacts, FilesTheLoadersRefuseGiveNoFacts) {
  // Count 08 covers 3 address, 4 data and 1 checksum byte. 0x08 + 0x11 + 0x22 + 0x33 + 0x44 is
  // 0xB2, whose complement 0x4D would be right, so FF makes the record invalid.
  const TempFile wrongSum(SRecordLine('0', 0, {'x'}) + "\nS20800000011223344FF\n");
  const TempFile noHeader(SRecordLine('2', 0, MakeImage(100, "No header")) + "\n");
  for (const std::string& szPath : {wrongSum.Path(), noHeader.Path(), wrongSum.Path() + ".none"}) {
    SCOPED_TRACE(szPath);
    EXPECT_FALSE(ReadPacketImageFacts(szPath));
  }
  // noHeader is absent here: a missing S0 record is a fault for the packet loader, while the image
  // check finds such a file fit for the text protocol.
  EXPECT_FALSE(ReadBaseImageFacts(wrongSum.Path()));
  EXPECT_FALSE(ReadBaseImageFacts(wrongSum.Path() + ".none"));
}

// Hashing the file is work only a record of it asks for (the fleet's results).
TEST(FirmwareImage, TheFilesDigestOnlyWhenTheLoadAsksForIt) {
  const std::string szText = SRecordFile(MakeImage(3000, "App 1.2.3"));
  const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(szText.data()),
                                              szText.size());
  EXPECT_EQ(FirmwareImage::FromBytes(content).Sha256Hex(), "");
  Bootloader::ImageLoadOptions options;
  options.bSha256 = true;
  EXPECT_EQ(FirmwareImage::FromBytes(content, options).Sha256Hex(),
            Bootloader::Core::ToHex(Bootloader::Core::Sha256::Of(content)));
}
