#include "KeyFile.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace Bootload {

void WipeText(std::string& szText) {
  std::fill(szText.begin(), szText.end(), '\0');
  szText.clear();
}

std::string ReadKeyLine(std::istream& in) {
  std::string szLine;
  std::getline(in, szLine);
  // A line end of "\r\n", and a key file written on Windows, end at the '\r'.
  const std::size_t nEnd = szLine.find_first_of("\r\n");
  std::string szKey = szLine.substr(0, nEnd);
  WipeText(szLine);
  return szKey;
}

KeyFileText ReadKeyFile(const std::string& szPath) {
  KeyFileText text;
  std::ifstream file(szPath, std::ios::binary);
  if (!file) {
    text.nOsError = errno;
    return text;
  }
  text.bOpened = true;
  text.szKey = ReadKeyLine(file);
  return text;
}

}  // namespace Bootload
