// Crafted image files for the check's tests: single Intel HEX records (to be
// broken on purpose) and ELF files with any program headers, 32 or 64 bits,
// either byte order. Only what the tests need; the readers never use them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace BootloaderTest {

// One Intel HEX record without its line end, with a right checksum.
inline std::string HexRecord(std::uint8_t ucType, std::uint16_t nAddress,
                             const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(data.size()),
                                     static_cast<std::uint8_t>(nAddress >> 8),
                                     static_cast<std::uint8_t>(nAddress), ucType};
  bytes.insert(bytes.end(), data.begin(), data.end());
  std::uint8_t ucSum = 0;
  for (const std::uint8_t b : bytes) ucSum = static_cast<std::uint8_t>(ucSum + b);
  bytes.push_back(static_cast<std::uint8_t>(0x100 - ucSum));
  std::string sz = ":";
  char szPair[3];
  for (const std::uint8_t b : bytes) {
    std::snprintf(szPair, sizeof szPair, "%02X", b);
    sz += szPair;
  }
  return sz;
}

// `image` at nOrigin (below 4 GiB) in 16-byte data records, with an extended
// linear address record wherever the upper 16 bits change, and the end record.
inline std::string HexFile(const std::vector<std::uint8_t>& image, std::uint32_t nOrigin = 0,
                           const std::string& szLineEnd = "\n") {
  std::string sz;
  std::int64_t nUpper = -1;
  for (std::size_t i = 0; i < image.size(); i += 16) {
    const auto nAddress = static_cast<std::uint32_t>(nOrigin + i);
    if (static_cast<std::int64_t>(nAddress >> 16) != nUpper) {
      nUpper = nAddress >> 16;
      sz += HexRecord(4, 0,
                      {static_cast<std::uint8_t>(nUpper >> 8), static_cast<std::uint8_t>(nUpper)}) +
            szLineEnd;
    }
    const std::size_t nEnd = std::min(i + 16, image.size());
    sz += HexRecord(0, static_cast<std::uint16_t>(nAddress),
                    std::vector<std::uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(i),
                                              image.begin() + static_cast<std::ptrdiff_t>(nEnd))) +
          szLineEnd;
  }
  return sz + HexRecord(1, 0, {}) + szLineEnd;
}

struct ElfSegment {
  std::uint32_t nType = 1;  // PT_LOAD
  std::uint64_t nPhysAddress = 0;
  std::uint64_t nVirtAddress = 0;
  std::vector<std::uint8_t> data;  // the file bytes
  std::uint64_t nMemBytes = 0;     // 0: as many as data
};

// An executable ELF file holding the segments, each segment's bytes after the
// program header table in order.
inline std::vector<std::uint8_t> ElfWithSegments(const std::vector<ElfSegment>& segments,
                                                 bool b64 = false, bool bBigEndian = false) {
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint64_t nValue, int nBytes) {
    for (int i = 0; i < nBytes; ++i) {
      const int nShift = 8 * (bBigEndian ? nBytes - 1 - i : i);
      out.push_back(static_cast<std::uint8_t>(nValue >> nShift));
    }
  };
  const int nWord = b64 ? 8 : 4;
  const std::uint64_t nHeaderBytes = b64 ? 64 : 52;
  const std::uint64_t nEntryBytes = b64 ? 56 : 32;
  out = {0x7F,
         'E',
         'L',
         'F',
         static_cast<std::uint8_t>(b64 ? 2 : 1),
         static_cast<std::uint8_t>(bBigEndian ? 2 : 1),
         1,
         0};
  out.resize(16, 0);
  put(2, 2);                 // e_type: executable
  put(b64 ? 243 : 40, 2);    // e_machine: RISC-V or ARM, never the host's own
  put(1, 4);                 // e_version
  put(0, nWord);             // e_entry
  put(nHeaderBytes, nWord);  // e_phoff
  put(0, nWord);             // e_shoff
  put(0, 4);                 // e_flags
  put(nHeaderBytes, 2);
  put(nEntryBytes, 2);
  put(segments.size(), 2);
  put(0, 2);  // e_shentsize
  put(0, 2);  // e_shnum
  put(0, 2);  // e_shstrndx
  std::uint64_t nOffset = nHeaderBytes + nEntryBytes * segments.size();
  for (const ElfSegment& s : segments) {
    const std::uint64_t nMem = s.nMemBytes != 0 ? s.nMemBytes : s.data.size();
    put(s.nType, 4);
    if (b64) {
      put(5, 4);  // p_flags
      put(nOffset, 8);
      put(s.nVirtAddress, 8);
      put(s.nPhysAddress, 8);
      put(s.data.size(), 8);
      put(nMem, 8);
      put(4, 8);
    } else {
      put(nOffset, 4);
      put(s.nVirtAddress, 4);
      put(s.nPhysAddress, 4);
      put(s.data.size(), 4);
      put(nMem, 4);
      put(5, 4);  // p_flags
      put(4, 4);
    }
    nOffset += s.data.size();
  }
  for (const ElfSegment& s : segments) out.insert(out.end(), s.data.begin(), s.data.end());
  return out;
}

}  // namespace BootloaderTest
