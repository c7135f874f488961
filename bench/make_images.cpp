// Writes the full benchmark image (2,031,615 data bytes, the image of
// SRecordGen.h) in the other formats into a folder: image_full.hex (Intel HEX),
// image_full.elf (one PT_LOAD segment) and image_full.bin (raw, loaded at 0).
#include "ImageGen.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool Write(const std::string& szPath, const char* pBytes, std::size_t nBytes) {
  std::ofstream out(szPath, std::ios::binary);
  out.write(pBytes, static_cast<std::streamsize>(nBytes));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", szPath.c_str());
    return false;
  }
  std::printf("%s: %zu bytes\n", szPath.c_str(), nBytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string szFolder = argv[1];
  constexpr std::size_t kBytes = BootloaderBench::kSizeFullImage;
  const std::string szHex = BootloaderBench::MakeIntelHexText(kBytes);
  const std::vector<std::uint8_t> elf = BootloaderBench::MakeElfFile(kBytes);
  const std::vector<std::uint8_t> bin = BootloaderBench::MakeImageBytes(kBytes);
  const bool bOk =
      Write(szFolder + "/image_full.hex", szHex.data(), szHex.size()) &&
      Write(szFolder + "/image_full.elf", reinterpret_cast<const char*>(elf.data()), elf.size()) &&
      Write(szFolder + "/image_full.bin", reinterpret_cast<const char*>(bin.data()), bin.size());
  return bOk ? 0 : 1;
}
