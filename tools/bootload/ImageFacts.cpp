/*
 * Reads S-record text line by line and works out what a unit would hold after a download. The byte
 * count for the progress line skips a malformed record, while the packet image reader returns
 * nothing at the first record it refuses. That reader places S2 and S3 data in a buffer of 0xFF,
 * checks each sum, then runs a CRC-8 over the extent written. The text checksum and the slot name
 * work on data passed in.
 */
#include "ImageFacts.h"

#include <algorithm>
#include <array>
#include <fstream>

namespace Bootload {

namespace {

constexpr std::size_t kPacketImageBytes = 0x1FFFFF;
constexpr std::size_t kSlotNameBytes = 52;
constexpr int kEmptyNameThreshold = 50;

// Digit value as the packet unit's loader reads it: upper-case hexadecimal.
unsigned PacketDigit(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Other characters are not refused but give odd values: 'a' (97) gives 42, not 10. The mask
  // makes a character below '0' wrap to a large number, so it cannot pass for a digit.
  const unsigned nDigit = (u - 0x30U) & 0xFFFFU;
  return nDigit <= 9 ? nDigit : ((u - 55U) & 0xFFFFU);
}

// The caller must make sure that nAt + 1 is inside the line. "1A" gives 16 * 1 + 10 = 26.
unsigned PacketPair(const std::string& szLine, std::size_t nAt) {
  return (16U * PacketDigit(szLine[nAt]) + PacketDigit(szLine[nAt + 1])) & 0xFFFFU;
}

int LenientDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::array<std::uint8_t, 256> Crc8Table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    // 0x8C is the polynomial 0x31 with its bits reversed, as this CRC takes the low bit first;
    // entry 1 becomes 0x5E.
    for (int b = 0; b < 8; ++b) c = (c & 1U) ? (c >> 1) ^ 0x8CU : c >> 1;
    table[i] = static_cast<std::uint8_t>(c);
  }
  return table;
}

void StripLineEnd(std::string& szLine) {
  while (!szLine.empty() && (szLine.back() == '\r' || szLine.back() == '\n')) szLine.pop_back();
}

}  // namespace

std::int64_t CountDataBytes(const std::string& szPath) {
  std::ifstream file(szPath, std::ios::binary);
  std::int64_t nTotal = 0;
  std::string szLine;
  while (std::getline(file, szLine)) {
    StripLineEnd(szLine);
    if (szLine.size() < 4 || (szLine[0] != 'S' && szLine[0] != 's')) continue;
    const int nHigh = LenientDigit(szLine[2]);
    const int nLow = LenientDigit(szLine[3]);
    if (nHigh < 0 || nLow < 0) continue;
    const int nCount = 16 * nHigh + nLow;
    // The count covers address, data and checksum, so S2 loses 3 + 1 bytes and S3 4 + 1: an S3
    // count of 0x15 (21) means 16 data bytes.
    if (szLine[1] == '2') nTotal += std::max(nCount - 4, 0);
    if (szLine[1] == '3') nTotal += std::max(nCount - 5, 0);
  }
  return nTotal;
}

std::optional<PacketImage> ReadPacketImage(const std::string& szPath) {
  std::ifstream file(szPath, std::ios::binary);
  std::string szLine;
  if (!std::getline(file, szLine) || szLine.rfind("S0", 0) != 0) return std::nullopt;

  std::vector<std::uint8_t> image(kPacketImageBytes, 0xFF);
  std::int64_t nLength = 0;
  std::optional<std::uint32_t> nOrigin;
  bool bS1Data = false;
  while (std::getline(file, szLine)) {
    StripLineEnd(szLine);
    // The loader refuses 16-bit address data beside 24/32-bit ones.
    if (szLine.rfind("S1", 0) == 0 && szLine.size() >= 4 && PacketPair(szLine, 2) > 3) {
      // The first S2 or S3 record sets the origin, so this catches S1 data after one; bS1Data
      // catches the other order.
      if (nOrigin) return std::nullopt;
      bS1Data = true;
    }
    const bool bS3 = szLine.rfind("S3", 0) == 0;
    if (!bS3 && szLine.rfind("S2", 0) != 0) continue;
    if (bS1Data) return std::nullopt;
    if (szLine.size() < 4) return std::nullopt;
    const unsigned nCount = PacketPair(szLine, 2);
    const std::size_t nAddressPairs = bS3 ? 4 : 3;
    const int nData = static_cast<int>(nCount) - static_cast<int>(nAddressPairs) - 1;
    // An S3 record with count 0x15 needs 4 + 8 + 32 + 2 = 46 characters. The check below keeps the
    // later PacketPair calls inside the line.
    const std::size_t nNeeded =
        4 + 2 * nAddressPairs + 2 * static_cast<std::size_t>(std::max(nData, 0)) + 2;
    if (nData < 0 || szLine.size() < nNeeded) return std::nullopt;

    unsigned nSum = nCount;
    std::uint32_t nAddress = 0;
    for (std::size_t i = 0; i < nAddressPairs; ++i) {
      const unsigned nPair = PacketPair(szLine, 4 + 2 * i);
      nAddress = (nAddress << 8) | (nPair & 0xFFU);
      nSum += nPair;
    }
    // Placed by the full address from the first record's, as the loader does;
    // a record below that or past the image is refused there.
    if (!nOrigin) nOrigin = nAddress;
    // Signed 64-bit, so that an address below the origin gives a negative offset instead of
    // wrapping round.
    const std::int64_t nOffset = static_cast<std::int64_t>(nAddress) - *nOrigin;
    if (nOffset < 0 || nOffset + std::max(nData, 0) > static_cast<std::int64_t>(image.size())) {
      return std::nullopt;
    }
    if (nData > 0) nLength = std::max(nLength, nOffset + nData);
    std::size_t nAt = 4 + 2 * nAddressPairs;
    for (int i = 0; i < nData; ++i, nAt += 2) {
      const auto ucByte = static_cast<std::uint8_t>(PacketPair(szLine, nAt));
      image[static_cast<std::size_t>(nOffset + i)] = ucByte;
      nSum += ucByte;
    }
    // nAt now stands on the checksum, the ones' complement of the sum's low byte: S20500001020CA
    // sums to 0x35 and ends in 0xCA.
    if (0xFFU - (nSum & 0xFFU) != PacketPair(szLine, nAt)) return std::nullopt;
  }

  const auto table = Crc8Table();
  std::uint8_t ucCrc = 0;
  const std::int64_t nEnd =
      std::min<std::int64_t>(nLength, static_cast<std::int64_t>(image.size()));
  for (std::int64_t i = 0; i < nEnd; ++i) ucCrc = table[ucCrc ^ image[static_cast<std::size_t>(i)]];
  return PacketImage{static_cast<std::int32_t>(nLength), ucCrc};
}

std::uint16_t TextImageChecksum(const std::vector<std::uint8_t>& image) {
  std::uint16_t nCrc = 0;
  for (std::size_t i = 0; i + 1 < image.size(); i += 2) {
    nCrc = static_cast<std::uint16_t>(nCrc ^ ((image[i] << 8) | image[i + 1]));
    // Eight shifts follow a whole 16-bit word, so a byte-wise CRC-16 routine cannot stand in for
    // this: the bytes 01 00 give 0x0001.
    for (int b = 0; b < 8; ++b) {
      const bool bLow = (nCrc & 1U) != 0;
      nCrc = static_cast<std::uint16_t>(nCrc >> 1);
      if (bLow) nCrc = static_cast<std::uint16_t>(nCrc ^ 0xA001U);
    }
  }
  return nCrc;
}

std::string PacketSlotName(const std::string& szVersion) {
  std::string szName = szVersion.substr(0, kSlotNameBytes);
  // The padding counts as bytes outside 32 to 126: "V1" gets 50 of them and reads as an empty
  // slot, while "V1.2" gets 48 and keeps its name.
  szName.resize(kSlotNameBytes, '\0');
  int nBad = 0;
  int nSpaces = 0;
  for (char& c : szName) {
    const auto uc = static_cast<unsigned char>(c);
    if (uc < 32 || uc > 126) ++nBad;
    if (uc == ' ') ++nSpaces;
    if (nBad > 0) c = ' ';
  }
  if (nBad >= kEmptyNameThreshold || nSpaces >= kEmptyNameThreshold)
    return "Application Slot Empty";
  return szName;
}

}  // namespace Bootload
