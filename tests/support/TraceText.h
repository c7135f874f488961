// Reading a wire trace back in tests: the bytes of one direction as the dump
// lines give them, a marked byte as -1.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace BootloaderTest {

// The dumped bytes of direction szDirection ("TX" or "RX") in the trace text.
inline std::vector<int> TraceBytes(const std::string& szTrace, const std::string& szDirection) {
  std::vector<int> out;
  std::istringstream in(szTrace);
  std::string szLine;
  while (std::getline(in, szLine)) {
    std::istringstream words(szLine);
    std::string szTime, szDir, szOffset;
    words >> szTime >> szDir >> szOffset;
    // Dump lines: time, direction, "+" and a hex offset, then the bytes.
    if (szDir != szDirection || szOffset.size() < 2 || szOffset[0] != '+' ||
        szOffset.find_first_not_of("0123456789ABCDEF", 1) != std::string::npos) {
      continue;
    }
    std::string szByte;
    while (words >> szByte) {
      out.push_back(szByte == "**" ? -1
                                   : static_cast<int>(std::strtol(szByte.c_str(), nullptr, 16)));
    }
  }
  return out;
}

// The trace lines that contain szText.
inline std::vector<std::string> TraceLinesWith(const std::string& szTrace,
                                               const std::string& szText) {
  std::vector<std::string> out;
  std::istringstream in(szTrace);
  std::string szLine;
  while (std::getline(in, szLine)) {
    if (szLine.find(szText) != std::string::npos) out.push_back(szLine);
  }
  return out;
}

}  // namespace BootloaderTest
