/*
 * Converts a slot's record between AppStruct and its fixed big-endian byte layout, judges whether
 * it describes an image, and makes its name fit to show. The encoder and decoder share the offsets
 * below, so a field moved there moves for both. Neither checks what it copies; HoldsImage does
 * that on the decoded struct.
 */
#include <bootloader/core/SlotRecord.h>

#include <algorithm>

namespace Bootloader::Core {

namespace {

void PutBig32(std::uint8_t* pOut, std::uint32_t nValue) {
  pOut[0] = static_cast<std::uint8_t>(nValue >> 24);
  pOut[1] = static_cast<std::uint8_t>(nValue >> 16);
  pOut[2] = static_cast<std::uint8_t>(nValue >> 8);
  pOut[3] = static_cast<std::uint8_t>(nValue);
}

void PutBig16(std::uint8_t* pOut, std::uint16_t nValue) {
  pOut[0] = static_cast<std::uint8_t>(nValue >> 8);
  pOut[1] = static_cast<std::uint8_t>(nValue);
}

std::uint32_t GetBig32(const std::uint8_t* pIn) {
  return (static_cast<std::uint32_t>(pIn[0]) << 24) | (static_cast<std::uint32_t>(pIn[1]) << 16) |
         (static_cast<std::uint32_t>(pIn[2]) << 8) | pIn[3];
}

std::uint16_t GetBig16(const std::uint8_t* pIn) {
  return static_cast<std::uint16_t>((pIn[0] << 8) | pIn[1]);
}

// Fields lie back to back: two 4-byte lengths, two 2-byte values, then the name from byte 12.
constexpr std::size_t kLengthOffset = 0;
constexpr std::size_t kLengthInverseOffset = 4;
constexpr std::size_t kActiveOffset = 8;
constexpr std::size_t kCrcOffset = 10;
constexpr std::size_t kNameOffset = 12;

}  // namespace

// The length must match its stored complement: 0x00001000 goes with 0xFFFFEFFF. A length of all
// ones is refused first, even if its complement 0 is stored beside it.
bool HoldsImage(const AppStruct& app) {
  const auto nLength = static_cast<std::uint32_t>(app.nAppLength);
  return nLength != 0xFFFFFFFFU && app.nAppLengthInverse == ~nLength;
}

void EncodeSlotRecord(const AppStruct& app, std::span<std::uint8_t, kSlotRecordBytes> out) {
  std::uint8_t* p = out.data();
  PutBig32(p + kLengthOffset, static_cast<std::uint32_t>(app.nAppLength));
  PutBig32(p + kLengthInverseOffset, app.nAppLengthInverse);
  PutBig16(p + kActiveOffset, static_cast<std::uint16_t>(app.nActive));
  PutBig16(p + kCrcOffset, static_cast<std::uint16_t>(app.nAppCRC));
  std::copy(app.szAppName.begin(), app.szAppName.end(), p + kNameOffset);
}

AppStruct DecodeSlotRecord(std::span<const std::uint8_t, kSlotRecordBytes> in) {
  const std::uint8_t* p = in.data();
  AppStruct app;
  app.nAppLength = static_cast<std::int32_t>(GetBig32(p + kLengthOffset));
  app.nAppLengthInverse = GetBig32(p + kLengthInverseOffset);
  app.nActive = static_cast<std::int16_t>(GetBig16(p + kActiveOffset));
  app.nAppCRC = static_cast<std::int16_t>(GetBig16(p + kCrcOffset));
  std::copy(p + kNameOffset, p + kNameOffset + kSlotNameBytes, app.szAppName.begin());
  return app;
}

// Blanks the first unprintable byte and everything after it, in the caller's buffer as well as in
// the result.
std::string CleanSlotName(std::span<std::uint8_t, kSlotNameBytes> name) {
  int nBad = 0;
  int nSpaces = 0;
  std::string szText;
  szText.reserve(kSlotNameBytes);
  for (std::uint8_t& ucByte : name) {
    const bool bPrintable = ucByte >= 32 && ucByte <= 126;
    if (!bPrintable) ++nBad;
    // Counts blanks as they came in, before the line below writes its own, so a letter blanked
    // after a bad byte raises neither count.
    if (ucByte == ' ') ++nSpaces;
    if (nBad > 0) ucByte = ' ';
    szText += static_cast<char>(ucByte);
  }
  if (nBad >= kSlotEmptyThreshold || nSpaces >= kSlotEmptyThreshold) return kApplicationSlotEmpty;
  return szText;
}

}  // namespace Bootloader::Core
