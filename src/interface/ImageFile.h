// The one reader of image files: the whole file in memory as bytes, for the
// S-record loaders of every variant. The loaders themselves read no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Bootloader {

enum class ImageFileReadOutcome {
  Read,        // the whole file is in the text
  NoFile,      // nothing at the path
  NotRegular,  // a folder, a FIFO, a device: never opened, since it could
               // block for ever or hold no image
  Unreadable,  // a regular file (or so it seemed) that cannot be opened or read
};

struct ImageFileRead {
  ImageFileReadOutcome eOutcome = ImageFileReadOutcome::Unreadable;
  // The OS error (errno value) of an outcome other than Read: ENOENT for
  // NoFile, EISDIR or EINVAL for NotRegular, ENOMEM when the file does not fit
  // in memory.
  int nOsError = 0;

  [[nodiscard]] bool Ok() const { return eOutcome == ImageFileReadOutcome::Read; }
};

// The whole content of an image file, read once straight into a buffer of
// its own, which nothing fills before the read.
class ImageFileBytes {
 public:
  [[nodiscard]] std::span<const std::uint8_t> Bytes() const { return {m_data.get(), m_size}; }
  [[nodiscard]] std::string_view Text() const {
    return {reinterpret_cast<const char*>(m_data.get()), m_size};
  }
  void Clear() {
    m_data.reset();
    m_size = 0;
  }

  // The platform's large pages (Platform::AllocateLarge).
  using Buffer = std::unique_ptr<std::uint8_t[], void (*)(std::uint8_t*)>;

 private:
  friend ImageFileRead ReadImageFile(const std::string& szFileName, ImageFileBytes& content);
  Buffer m_data{nullptr, nullptr};
  std::size_t m_size = 0;
};

// Reads the whole file at `szFileName` into `content` (cleared first; empty
// unless the outcome is Read). Throws nothing; only regular files (or links to
// them) are read.
ImageFileRead ReadImageFile(const std::string& szFileName, ImageFileBytes& content);

// Reads the file as ReadImageFile does, but in pieces through one buffer of
// its own, never holding it whole: `piece` gets each run of whole lines from
// the file's start on, and bLast for the last (which may end without a line
// end), and may return false to stop the read there (the outcome is then
// Read). For a reader that takes the text once, front to back: the packet
// loader (ImageTextDecoder), the recognition of the format.
ImageFileRead ReadImageFileLines(const std::string& szFileName,
                                 const std::function<bool(std::string_view, bool)>& piece);

}  // namespace Bootloader
