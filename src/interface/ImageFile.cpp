/*
 * Pulls a regular file whole into a string with C stdio, after asking the filesystem library what
 * the path names, so that a folder or FIFO is turned away before any open. Failures, caught
 * exceptions included, leave through Failed, which empties the text, so a caller holds the
 * complete file or nothing.
 */
#include "interface/ImageFile.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

namespace Bootloader {

namespace {

struct FileCloser {
  void operator()(std::FILE* pFile) const { std::fclose(pFile); }
};

// An OS error of 0 becomes EIO, because C does not oblige fopen or fread to set errno and a
// failure must not carry the number of success.
ImageFileRead Failed(ImageFileReadOutcome eOutcome, int nOsError, std::string& szText) {
  szText.clear();
  return {eOutcome, nOsError != 0 ? nOsError : EIO};
}

}  // namespace

ImageFileRead ReadImageFile(const std::string& szFileName, std::string& szText) {
  szText.clear();
  try {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(szFileName, ec);
    // Tested before ec, since status() may also report a missing path through ec, which would turn
    // NoFile into Unreadable.
    if (status.type() == std::filesystem::file_type::not_found) {
      return Failed(ImageFileReadOutcome::NoFile, ENOENT, szText);
    }
    if (ec) return Failed(ImageFileReadOutcome::Unreadable, ec.value(), szText);
    if (status.type() != std::filesystem::file_type::regular) {
      return Failed(ImageFileReadOutcome::NotRegular,
                    status.type() == std::filesystem::file_type::directory ? EISDIR : EINVAL,
                    szText);
    }
    errno = 0;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(szFileName.c_str(), "rb"));
    if (!file) return Failed(ImageFileReadOutcome::Unreadable, errno, szText);
    // The size is a hint only: a file that grows or shrinks meanwhile is read
    // to its end as it then stands.
    const std::uintmax_t nSize = std::filesystem::file_size(szFileName, ec);
    if (!ec) szText.reserve(static_cast<std::size_t>(nSize));
    char buffer[64 * 1024];
    for (;;) {
      const std::size_t nRead = std::fread(buffer, 1, sizeof buffer, file.get());
      szText.append(buffer, nRead);
      // A short count means end or error, told apart by ferror below. A file of exactly 64 KiB
      // takes a second read, which returns 0.
      if (nRead < sizeof buffer) break;
    }
    if (std::ferror(file.get()) != 0) {
      return Failed(ImageFileReadOutcome::Unreadable, errno, szText);
    }
    return {ImageFileReadOutcome::Read, 0};
  } catch (const std::bad_alloc&) {
    return Failed(ImageFileReadOutcome::Unreadable, ENOMEM, szText);
  } catch (const std::exception&) {
    // A path the library cannot hold.
    return Failed(ImageFileReadOutcome::Unreadable, EINVAL, szText);
  }
}

}  // namespace Bootloader
