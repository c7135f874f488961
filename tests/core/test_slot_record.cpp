/*
 * Checks the 64-byte slot record in both directions and the clean-up of its name field. The round
 * trip also compares the encoded bytes with a literal hex dump, so an encoder and a decoder that
 * share the same wrong byte order still fail. The name cases run through one parameterised test,
 * which looks at the returned text and at the array, since CleanSlotName edits its argument in
 * place.
 */
#include "support/ScriptedDevice.h"

#include <bootloader/core/SlotRecord.h>

#include <gtest/gtest.h>

#include <string>

using namespace Bootloader;
using namespace Bootloader::Core;
using BootloaderTest::Bytes;
using BootloaderTest::HexBytes;
using BootloaderTest::ToHex;

TEST(SlotRecord, EncodesBigEndianAndDecodesBack) {
  AppStruct app;
  app.nAppLength = 0x00012345;
  app.nAppLengthInverse = ~0x00012345U;
  app.nActive = 1;
  app.nAppCRC = 0xA5;
  app.szAppName.fill(0);
  app.szAppName[0] = 'A';
  // The name follows 4 + 4 + 2 + 2 = 12 bytes of numbers, so its last byte lands at record offset
  // 12 + 51 = 63.
  app.szAppName[51] = 'Z';
  Bytes record(kSlotRecordBytes);
  EncodeSlotRecord(app, std::span<std::uint8_t, kSlotRecordBytes>(record.data(), kSlotRecordBytes));
  EXPECT_EQ(ToHex(Bytes(record.begin(), record.begin() + 13)),
            "00 01 23 45 FF FE DC BA 00 01 00 A5 41");
  EXPECT_EQ(record[63], 'Z');
  const AppStruct back = DecodeSlotRecord(
      std::span<const std::uint8_t, kSlotRecordBytes>(record.data(), kSlotRecordBytes));
  EXPECT_EQ(back.nAppLength, app.nAppLength);
  EXPECT_EQ(back.nAppLengthInverse, app.nAppLengthInverse);
  EXPECT_EQ(back.nActive, 1);
  EXPECT_EQ(back.nAppCRC, 0xA5);
  EXPECT_EQ(back.szAppName, app.szAppName);
}

TEST(SlotRecord, SignedFieldsFromErasedFlash) {
  const Bytes record(kSlotRecordBytes, 0xFF);
  const AppStruct app = DecodeSlotRecord(
      std::span<const std::uint8_t, kSlotRecordBytes>(record.data(), kSlotRecordBytes));
  // Fields with all bits set must come out signed: 0xFFFF reads as -1, not 65535.
  EXPECT_EQ(app.nAppLength, -1);
  EXPECT_EQ(app.nActive, -1);
  EXPECT_EQ(app.nAppCRC, -1);
}

struct NameCase {
  const char* szName;
  std::string szStored;  // padded with NUL to 52 bytes
  std::string szText;
  std::string szCleaned;  // the bytes left in the table
};
[[maybe_unused]] void PrintTo(const NameCase& c, std::ostream* os) { *os << c.szName; }

class CleanSlotNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(CleanSlotNameTest, Cleans) {
  const NameCase& c = GetParam();
  std::array<std::uint8_t, kSlotNameBytes> name{};
  // A short szStored leaves the zeros of name{} behind it, which are the NUL padding.
  for (std::size_t i = 0; i < c.szStored.size() && i < name.size(); ++i)
    name[i] = static_cast<std::uint8_t>(c.szStored[i]);
  EXPECT_EQ(CleanSlotName(name), c.szText);
  EXPECT_EQ(std::string(name.begin(), name.end()), c.szCleaned);
}

// The first unprintable byte blanks everything from there on: a tab at index 5 leaves "Appli" and
// 47 spaces. Two letters are too few for a name, three are enough. FiftySpaces gets the
// replacement text although its array stays unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, CleanSlotNameTest,
    ::testing::Values(
        NameCase{"AllFF", std::string(52, '\xFF'), "Application Slot Empty", std::string(52, ' ')},
        NameCase{"TwoLetters", "AB", "Application Slot Empty", "AB" + std::string(50, ' ')},
        NameCase{"ThreeLetters", "ABC", "ABC" + std::string(49, ' '), "ABC" + std::string(49, ' ')},
        NameCase{"TabAtPosFive", "Appli\tcation v1.00" + std::string(34, 'y'),
                 "Appli" + std::string(47, ' '), "Appli" + std::string(47, ' ')},
        NameCase{"FiftySpaces", std::string(50, ' ') + "ab", "Application Slot Empty",
                 std::string(50, ' ') + "ab"},
        NameCase{"FullPrintable", std::string(52, 'v'), std::string(52, 'v'), std::string(52, 'v')},
        NameCase{"HighByte", "abc\x80" + std::string(48, 'd'), "abc" + std::string(49, ' '),
                 "abc" + std::string(49, ' ')}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.szName); });
