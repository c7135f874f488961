#include "support/SRecordBuilder.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>

namespace BootloaderTest {

namespace {

int AddressBytes(char cType) {
  switch (cType) {
    case '2':
    case '6':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    default:
      return 2;
  }
}

std::string Hex2(unsigned v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", v & 0xFFU);
  return buf;
}

std::string Build(char cType, std::uint32_t nAddress, const std::vector<std::uint8_t>& data,
                  bool bOwnChecksum, std::uint8_t ucChecksum) {
  const int nAddr = AddressBytes(cType);
  // The count covers address, data and checksum. It is written as one byte, so the data may have
  // at most 252 bytes with a 2-byte address, 251 with 3 and 250 with 4.
  const unsigned nCount = static_cast<unsigned>(nAddr + data.size() + 1);
  std::string line = "S";
  line += cType;
  line += Hex2(nCount);
  unsigned nSum = nCount & 0xFFU;
  // Writes the address with its high byte first. Bits beyond the width of the type are dropped:
  // 0x12345 in an S1 record becomes 2345.
  for (int i = nAddr - 1; i >= 0; --i) {
    const unsigned b = (nAddress >> (8 * i)) & 0xFFU;
    nSum += b;
    line += Hex2(b);
  }
  for (std::uint8_t b : data) {
    nSum += b;
    line += Hex2(b);
  }
  // The checksum is the ones' complement of the low sum byte. For S1 at 0x1000 with data 01 02,
  // the sum is 05 + 10 + 00 + 01 + 02 = 18 and the checksum E7, so the line is "S10510000102E7".
  line += Hex2(bOwnChecksum ? ucChecksum : (0xFFU - (nSum & 0xFFU)));
  return line;
}

}  // namespace

std::string SRecordLine(char cType, std::uint32_t nAddress, const std::vector<std::uint8_t>& data) {
  return Build(cType, nAddress, data, false, 0);
}

std::string SRecordLineWithChecksum(char cType, std::uint32_t nAddress,
                                    const std::vector<std::uint8_t>& data,
                                    std::uint8_t ucChecksum) {
  return Build(cType, nAddress, data, true, ucChecksum);
}

std::string SRecordFile(const std::vector<std::uint8_t>& image, const SRecordFileOptions& o) {
  std::string out;
  if (o.bHeader) out += SRecordLine('0', 0, {'t', 'e', 's', 't'}) + o.szLineEnd;
  // nBytesPerLine must be above 0, or the offset never advances. An image of 70 bytes at 32 per
  // line gives records of 32, 32 and 6 bytes.
  for (std::size_t off = 0; off < image.size(); off += o.nBytesPerLine) {
    const std::size_t n = std::min(o.nBytesPerLine, image.size() - off);
    std::vector<std::uint8_t> data(image.begin() + static_cast<std::ptrdiff_t>(off),
                                   image.begin() + static_cast<std::ptrdiff_t>(off + n));
    out +=
        SRecordLine(o.cDataType, static_cast<std::uint32_t>(o.nOrigin + off), data) + o.szLineEnd;
  }
  if (o.bTermination) {
    const char cEnd = o.cDataType == '3' ? '7' : (o.cDataType == '2' ? '8' : '9');
    out += SRecordLine(cEnd, o.nOrigin, {}) + o.szLineEnd;
  }
  return out;
}

TempFile::TempFile(const std::string& szContent, const std::string& szName) {
  // A fresh folder of our own: create_directory fails on a name that exists,
  // so parallel tests never share one.
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::filesystem::path temp = std::filesystem::temp_directory_path();
  // m_dir stays empty until a folder has been created, which ends the loop. A taken name and a
  // file system error both lead to another random name, and after 100 failed tries the constructor
  // throws.
  for (int nTry = 0; m_dir.empty(); ++nTry) {
    if (nTry == 100) throw std::runtime_error("cannot create a temporary folder");
    const std::filesystem::path candidate = temp / ("bootloader-test-" + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) m_dir = candidate;
  }
  m_path = m_dir / szName;
  // Binary mode keeps the line ends as given; text mode on Windows would turn "\n" into "\r\n".
  std::ofstream out(m_path, std::ios::binary);
  out << szContent;
  if (!out) throw std::runtime_error("cannot write " + m_path.string());
}

TempFile::~TempFile() {
  // With an error code remove_all reports failure without throwing filesystem_error, which must
  // not leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

std::vector<std::uint8_t> MakeImage(std::size_t nLength, const std::string& szVersion,
                                    std::size_t nMarkerAt) {
  std::vector<std::uint8_t> image(nLength);
  for (std::size_t i = 0; i < nLength; ++i)
    image[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
  if (!szVersion.empty()) {
    const std::string text = "@(#)" + szVersion;
    // The marker overwrites the pattern and is cut at the end of the image: with nLength 20 and
    // nMarkerAt 16 only "@(#)" fits.
    for (std::size_t i = 0; i < text.size() && nMarkerAt + i < nLength; ++i) {
      image[nMarkerAt + i] = static_cast<std::uint8_t>(text[i]);
    }
  }
  return image;
}

}  // namespace BootloaderTest
