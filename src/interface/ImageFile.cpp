#include "interface/ImageFile.h"

#include "platform/Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for an unbuffered read (each read goes from the OS
// straight into the caller's buffer); Read with the file, else why not.
ImageFileRead OpenRegular(const std::string& szFileName, FilePointer& file) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(szFileName, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    return {ImageFileReadOutcome::NoFile, ENOENT};
  }
  if (ec) return {ImageFileReadOutcome::Unreadable, ec.value() != 0 ? ec.value() : EIO};
  if (status.type() != std::filesystem::file_type::regular) {
    return {ImageFileReadOutcome::NotRegular,
            status.type() == std::filesystem::file_type::directory ? EISDIR : EINVAL};
  }
  errno = 0;
  file.reset(std::fopen(szFileName.c_str(), "rb"));
  if (!file) return {ImageFileReadOutcome::Unreadable, errno != 0 ? errno : EIO};
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  return {ImageFileReadOutcome::Read, 0};
}

// The pieces' buffer: a line longer than it grows it.
constexpr std::size_t kPieceBytes = 256 * 1024;

}  // namespace

ImageFileRead ReadImageFileLines(const std::string& szFileName,
                                 const std::function<bool(std::string_view, bool)>& piece) {
  try {
    FilePointer file;
    const ImageFileRead opened = OpenRegular(szFileName, file);
    if (!opened.Ok()) return opened;
    std::size_t nCapacity = kPieceBytes;
    auto buffer = std::make_unique_for_overwrite<char[]>(nCapacity);
    std::size_t nHeld = 0;  // bytes of a line begun in the last read
    for (;;) {
      const std::size_t nRead = std::fread(buffer.get() + nHeld, 1, nCapacity - nHeld, file.get());
      if (std::ferror(file.get()) != 0)
        return {ImageFileReadOutcome::Unreadable, errno != 0 ? errno : EIO};
      const std::size_t nHave = nHeld + nRead;
      if (nRead == 0) {
        if (nHave > 0) piece(std::string_view(buffer.get(), nHave), true);
        return {ImageFileReadOutcome::Read, 0};
      }
      const std::string_view szHave(buffer.get(), nHave);
      const std::size_t nLastLf = szHave.rfind('\n');
      if (nLastLf == std::string_view::npos) {
        if (nHave == nCapacity) {
          // One line fills the buffer: room for more of it.
          auto grown = std::make_unique_for_overwrite<char[]>(2 * nCapacity);
          std::copy_n(buffer.get(), nHave, grown.get());
          buffer = std::move(grown);
          nCapacity *= 2;
        }
        nHeld = nHave;
        continue;
      }
      if (!piece(szHave.substr(0, nLastLf + 1), false)) return {ImageFileReadOutcome::Read, 0};
      nHeld = nHave - (nLastLf + 1);
      std::memmove(buffer.get(), buffer.get() + nLastLf + 1, nHeld);
    }
  } catch (const std::bad_alloc&) {
    return {ImageFileReadOutcome::Unreadable, ENOMEM};
  } catch (const std::exception&) {
    return {ImageFileReadOutcome::Unreadable, EINVAL};
  }
}

ImageFileRead ReadImageFile(const std::string& szFileName, ImageFileBytes& content) {
  content.Clear();
  try {
    FilePointer file;
    const ImageFileRead opened = OpenRegular(szFileName, file);
    if (!opened.Ok()) return Failed(opened.eOutcome, opened.nOsError, content);
    // The size is a hint only: a file that grows or shrinks meanwhile is read
    // to its end as it then stands. One byte more than the hint tells growth.
    std::error_code ec;
    const std::uintmax_t nHint = std::filesystem::file_size(szFileName, ec);
    std::size_t nCapacity = (ec ? 64 * 1024 : static_cast<std::size_t>(nHint)) + 1;
    // Large pages: a fresh buffer of megabytes would otherwise fault page by page.
    const auto allocate = [](std::size_t nBytes) {
      return ImageFileBytes::Buffer(Platform::AllocateLarge(nBytes), &Platform::FreeLarge);
    };
    ImageFileBytes::Buffer data = allocate(nCapacity);
    std::size_t nSize = 0;
    for (;;) {
      nSize += std::fread(data.get() + nSize, 1, nCapacity - nSize, file.get());
      if (nSize < nCapacity) break;
      ImageFileBytes::Buffer grown = allocate(2 * nCapacity);
      std::copy_n(data.get(), nSize, grown.get());
      data = std::move(grown);
      nCapacity *= 2;
    }
    if (std::ferror(file.get()) != 0) {
      return Failed(ImageFileReadOutcome::Unreadable, errno, content);
    }
    content.m_data = std::move(data);
    content.m_size = nSize;
    return {ImageFileReadOutcome::Read, 0};
  } catch (const std::bad_alloc&) {
    return Failed(ImageFileReadOutcome::Unreadable, ENOMEM, content);
  } catch (const std::exception&) {
    // A path the library cannot hold.
    return Failed(ImageFileReadOutcome::Unreadable, EINVAL, content);
  }
}

}  // namespace Bootloader
