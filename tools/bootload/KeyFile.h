// The update access text as the tool reads it, for `bootload update-bootloader`
// (--key-file or standard input) and a fleet unit's key_file alike: the first
// line, without its line end. The text is a secret: it is read without a
// stream buffer into room that never moves, and every copy is wiped
// (Core::SecureWipe); a caller holds a CoreDumpGuard while it has one.
#pragma once

#include <istream>
#include <string>
#include <utility>

namespace Bootload {

// Overwrites the text's whole buffer and leaves it empty.
void WipeText(std::string& szText);

// The key of a key file; empty with nOsError set when it cannot be opened,
// empty with bOpened when it holds no key. Wiped when it goes.
struct KeyFileText {
  KeyFileText() = default;
  KeyFileText(KeyFileText&& other) noexcept
      : szKey(std::move(other.szKey)), bOpened(other.bOpened), nOsError(other.nOsError) {
    WipeText(other.szKey);
  }
  KeyFileText(const KeyFileText&) = delete;
  KeyFileText& operator=(const KeyFileText&) = delete;
  KeyFileText& operator=(KeyFileText&&) = delete;
  ~KeyFileText() { WipeText(szKey); }

  std::string szKey;
  bool bOpened = false;
  int nOsError = 0;  // errno of the failed open
};

// Reads the key from the file at szPath (which may be a pipe: the read waits
// for its writer).
[[nodiscard]] KeyFileText ReadKeyFile(const std::string& szPath);

// Reads the key from `in` (a terminal or a pipe): its first line.
[[nodiscard]] std::string ReadKeyLine(std::istream& in);

}  // namespace Bootload
