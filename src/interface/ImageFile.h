// The one reader of image files: the whole file in memory as bytes, for the
// S-record loaders of every variant. The loaders themselves read no files.
#pragma once

#include <string>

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

// Reads the whole file at `szFileName` into `szText` (cleared first; empty
// unless the outcome is Read). Throws nothing; only regular files (or links to
// them) are read.
ImageFileRead ReadImageFile(const std::string& szFileName, std::string& szText);

}  // namespace Bootloader
