#include "interface/ImageFile.h"

#include <algorithm>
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

ImageFileRead Failed(ImageFileReadOutcome eOutcome, int nOsError, ImageFileBytes& content) {
  content.Clear();
  return {eOutcome, nOsError != 0 ? nOsError : EIO};
}

}  // namespace

ImageFileRead ReadImageFile(const std::string& szFileName, ImageFileBytes& content) {
  content.Clear();
  try {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(szFileName, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      return Failed(ImageFileReadOutcome::NoFile, ENOENT, content);
    }
    if (ec) return Failed(ImageFileReadOutcome::Unreadable, ec.value(), content);
    if (status.type() != std::filesystem::file_type::regular) {
      return Failed(ImageFileReadOutcome::NotRegular,
                    status.type() == std::filesystem::file_type::directory ? EISDIR : EINVAL,
                    content);
    }
    errno = 0;
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(szFileName.c_str(), "rb"));
    if (!file) return Failed(ImageFileReadOutcome::Unreadable, errno, content);
    // Unbuffered: each read goes from the OS straight into the content's place.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    // The size is a hint only: a file that grows or shrinks meanwhile is read
    // to its end as it then stands. One byte more than the hint tells growth.
    const std::uintmax_t nHint = std::filesystem::file_size(szFileName, ec);
    std::size_t nCapacity = (ec ? 64 * 1024 : static_cast<std::size_t>(nHint)) + 1;
    std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(nCapacity);
    std::size_t nSize = 0;
    for (;;) {
      nSize += std::fread(data.get() + nSize, 1, nCapacity - nSize, file.get());
      if (nSize < nCapacity) break;
      auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(2 * nCapacity);
      std::copy_n(data.get(), nSize, grown.get());
      data = std::move(grown);
      nCapacity *= 2;
    }
    if (std::ferror(file.get()) != 0) {
      return Failed(ImageFileReadOutcome::Unreadable, errno, content);
    }
    content.m_data = std::move(data);
    content.m_nSize = nSize;
    return {ImageFileReadOutcome::Read, 0};
  } catch (const std::bad_alloc&) {
    return Failed(ImageFileReadOutcome::Unreadable, ENOMEM, content);
  } catch (const std::exception&) {
    // A path the library cannot hold.
    return Failed(ImageFileReadOutcome::Unreadable, EINVAL, content);
  }
}

}  // namespace Bootloader
