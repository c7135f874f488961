// Builds Motorola S-record text for tests: single lines with correct counts and
// checksums, whole files from an image, and temporary files holding them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace BootloaderTest {

// One record line without its line end. `cType` is '0' to '9'; the address
// takes 2 bytes for types 0, 1, 5, 9, 3 bytes for 2, 6 and 8, 4 bytes for 3 and 7.
std::string SRecordLine(char cType, std::uint32_t nAddress, const std::vector<std::uint8_t>& data);
// Like SRecordLine, with the checksum byte replaced.
std::string SRecordLineWithChecksum(char cType, std::uint32_t nAddress,
                                    const std::vector<std::uint8_t>& data, std::uint8_t ucChecksum);

struct SRecordFileOptions {
  char cDataType = '2';            // '1', '2' or '3'
  std::uint32_t nOrigin = 0;       // address of the first byte
  std::size_t nBytesPerLine = 32;  // data bytes per record
  std::string szLineEnd = "\n";
  bool bHeader = true;       // an S0 record first
  bool bTermination = true;  // an S9/S8/S7 record last
};
// A whole file holding `image` in consecutive data records.
std::string SRecordFile(const std::vector<std::uint8_t>& image,
                        const SRecordFileOptions& options = {});

// A file in a fresh temporary folder, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& szContent, const std::string& szName = "image.s19");
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  [[nodiscard]] std::string Path() const { return m_path.string(); }
  // The folder of its own that holds it.
  [[nodiscard]] const std::filesystem::path& Folder() const { return m_dir; }

 private:
  std::filesystem::path m_dir;
  std::filesystem::path m_path;
};

// An image of `nLength` bytes: a version marker "@(#)" followed by `szVersion`
// at `nMarkerAt` (no marker when szVersion is empty), other bytes a pattern.
std::vector<std::uint8_t> MakeImage(std::size_t nLength, const std::string& szVersion = "",
                                    std::size_t nMarkerAt = 16);

}  // namespace BootloaderTest
