// The floor of a whole process that reads an S-record file: the file mapped
// (no copy, no buffer to fill), every LF found with memchr and each line's
// first character touched. Prints the line count. Linux and other POSIX hosts.
// Usage: line_scan FILE
#include "SRecordGen.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    std::fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  const auto nBytes = static_cast<std::size_t>(st.st_size);
  void* pMap = ::mmap(nullptr, nBytes, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (pMap == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  unsigned nFirst = 0;
  const std::size_t nLines =
      BootloaderBench::ScanLines(std::string_view(static_cast<const char*>(pMap), nBytes), nFirst);
  ::munmap(pMap, nBytes);
  std::printf("%zu lines (%u)\n", nLines, nFirst);
  return 0;
}
