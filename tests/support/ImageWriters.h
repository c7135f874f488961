// Writes the same address image as Intel HEX, ELF and raw binary files for
// tests: small, well-formed files, so that a test can compare what a unit
// receives from each format with what it receives from the S-record file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace BootloaderTest {

// One run of bytes at an address.
struct Run {
  std::uint32_t nAddress = 0;
  std::vector<std::uint8_t> data;
};

// Intel HEX: type 04 records for the upper address half, 16 data bytes a
// record, an end record; lines end with szLineEnd.
std::string IntelHexFile(const std::vector<Run>& runs, const std::string& szLineEnd = "\n");
// ELF32, little endian, one PT_LOAD segment a run at its physical address
// (the virtual address is set elsewhere, so that only the physical one can
// place it).
std::vector<std::uint8_t> ElfFile(const std::vector<Run>& runs);

}  // namespace BootloaderTest
