// Writes the benchmark image files into a folder:
//   srec_64k.s19, srec_512k.s19, srec_full.s19 (2,031,615 data bytes).
#include "SRecordGen.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string szFolder = argv[1];
  const struct {
    const char* szName;
    std::size_t nBytes;
  } kFiles[] = {{"srec_64k.s19", BootloaderBench::kSize64KiB},
                {"srec_512k.s19", BootloaderBench::kSize512KiB},
                {"srec_full.s19", BootloaderBench::kSizeFullImage}};
  // Files are written in table order. The first failure ends the run with 1 and leaves the earlier
  // files in place.
  for (const auto& file : kFiles) {
    const std::string szPath = szFolder + "/" + file.szName;
    // Binary mode keeps the newlines as generated, so the file size matches the character count
    // printed below on Windows too.
    std::ofstream out(szPath, std::ios::binary);
    const std::string szText = BootloaderBench::MakeSRecordText(file.nBytes);
    out.write(szText.data(), static_cast<std::streamsize>(szText.size()));
    // One test covers a failed open as well, because the stream stays in its failed state through
    // the write.
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", szPath.c_str());
      return 1;
    }
    std::printf("%s: %zu data bytes, %zu characters\n", szPath.c_str(), file.nBytes, szText.size());
  }
  return 0;
}
