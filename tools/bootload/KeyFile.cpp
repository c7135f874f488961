#include "KeyFile.h"

#include <bootloader/core/SecureWipe.h>

#include <cerrno>
#include <fstream>

namespace Bootload {

namespace {

// Room enough that reading never moves the text and leaves a copy behind.
constexpr std::size_t kKeyReadBytes = 4096;

}  // namespace

void WipeText(std::string& szText) { Bootloader::Core::SecureWipe(szText); }

std::string ReadKeyLine(std::istream& in) {
  std::string szKey;
  szKey.reserve(kKeyReadBytes);
  std::getline(in, szKey);
  // A line end of "\r\n", and a key file written on Windows, end at the '\r'.
  const std::size_t nEnd = szKey.find_first_of("\r\n");
  if (nEnd != std::string::npos) {
    Bootloader::Core::SecureWipe(szKey.data() + nEnd, szKey.size() - nEnd);
    szKey.resize(nEnd);
  }
  return szKey;
}

KeyFileText ReadKeyFile(const std::string& szPath) {
  KeyFileText text;
  // Unbuffered: no stream buffer holds a copy of the text.
  std::ifstream file;
  file.rdbuf()->pubsetbuf(nullptr, 0);
  file.open(szPath, std::ios::binary);
  if (!file) {
    text.nOsError = errno;
    return text;
  }
  text.bOpened = true;
  text.szKey = ReadKeyLine(file);
  return text;
}

}  // namespace Bootload
