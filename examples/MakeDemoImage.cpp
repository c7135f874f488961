// Writes the demo firmware image: a made-up application of 80 KiB as Motorola
// S-records (S0 header, S2 data records of 32 bytes, S8 end), with its version
// text behind the "@(#)" marker. Usage: make_demo_image OUTPUT.s19
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kImageBytes = 80 * 1024;
constexpr std::size_t kVersionAt = 0x400;
constexpr std::size_t kVersionField = 52;
constexpr std::size_t kBytesPerRecord = 32;
constexpr const char* kszVersion = "Demo Firmware v2.1.0 (2026-12-22)";

std::vector<std::uint8_t> DemoImage() {
  std::vector<std::uint8_t> image(kImageBytes);
  // A vector table: 64 little-endian handler addresses.
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t nHandler = 0x00000401U + 0x40U * static_cast<std::uint32_t>(i);
    for (std::size_t b = 0; b < 4; ++b)
      image[4 * i + b] = static_cast<std::uint8_t>(nHandler >> (8 * b));
  }
  // "Code": a fixed pseudo-random stream, so that every build writes the same file.
  std::uint32_t nState = 0x2545F491U;
  for (std::size_t i = 256; i < kImageBytes; ++i) {
    nState = nState * 1664525U + 1013904223U;
    image[i] = static_cast<std::uint8_t>(nState >> 24);
    // Keep stray marker bytes out, so that only the real marker is found.
    if (image[i] == '@') image[i] = 0x41;
  }
  const std::string szMarked = std::string("@(#)") + kszVersion;
  for (std::size_t i = 0; i < 4 + kVersionField; ++i) {
    image[kVersionAt + i] = i < szMarked.size() ? static_cast<std::uint8_t>(szMarked[i]) : 0;
  }
  return image;
}

std::string Record(char cType, std::uint32_t nAddress, std::size_t nAddressBytes,
                   const std::uint8_t* pData, std::size_t nData) {
  const auto nCount = static_cast<unsigned>(nAddressBytes + nData + 1);
  unsigned nSum = nCount;
  char sz[4];
  std::string szLine = std::string("S") + cType;
  std::snprintf(sz, sizeof sz, "%02X", nCount);
  szLine += sz;
  for (std::size_t i = nAddressBytes; i-- > 0;) {
    const unsigned b = (nAddress >> (8 * i)) & 0xFFU;
    nSum += b;
    std::snprintf(sz, sizeof sz, "%02X", b);
    szLine += sz;
  }
  for (std::size_t i = 0; i < nData; ++i) {
    nSum += pData[i];
    std::snprintf(sz, sizeof sz, "%02X", pData[i]);
    szLine += sz;
  }
  std::snprintf(sz, sizeof sz, "%02X", ~nSum & 0xFFU);
  return szLine + sz + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_demo_image OUTPUT.s19\n";
    return 2;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  if (!file) {
    std::cerr << "make_demo_image: cannot write " << argv[1] << "\n";
    return 2;
  }
  const std::string szHeader = "demo_firmware";
  file << Record('0', 0, 2, reinterpret_cast<const std::uint8_t*>(szHeader.data()),
                 szHeader.size());
  const std::vector<std::uint8_t> image = DemoImage();
  for (std::size_t nAt = 0; nAt < image.size(); nAt += kBytesPerRecord) {
    const std::size_t n = std::min(kBytesPerRecord, image.size() - nAt);
    file << Record('2', static_cast<std::uint32_t>(nAt), 3, image.data() + nAt, n);
  }
  file << Record('8', 0, 3, nullptr, 0);
  return file.good() ? 0 : 1;
}
