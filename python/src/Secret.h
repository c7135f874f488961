// Secret: the binding's own copy of an update access text. It is made once, in
// a buffer of its final size, from the caller's object or straight from the
// key file, so that no other copy of it is left behind in freed memory, and it
// is wiped when it goes, by a wipe that the optimiser may not drop.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace BootloaderPython {

namespace py = pybind11;

class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  // The bytes of a str (its UTF-8 form) or of bytes or a bytearray, read in
  // place. TypeError naming `szName` for any other type; the value is never
  // shown.
  void FromPython(const py::handle& value, const char* szName);
  // The first line of the file, without its line end, as the bootload tool
  // reads a key file; OSError when it cannot be opened.
  void FromFile(const py::object& path);

  [[nodiscard]] const std::string& Text() const { return m_text; }
  [[nodiscard]] std::string_view View() const { return m_text; }

 private:
  void Wipe();

  std::string m_text;
};

}  // namespace BootloaderPython
