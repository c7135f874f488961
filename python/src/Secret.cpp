#include "Secret.h"

#include <cstdio>
#include <cstring>

namespace BootloaderPython {

namespace {

// An access text is 33 characters; a first line longer than this is no access
// text whatever follows, and stays refused when cut here.
constexpr std::size_t kKeyFileReadBytes = 4096;

void WipeBytes(char* p, std::size_t nBytes) {
#if defined(__GLIBC__)
  explicit_bzero(p, nBytes);
#else
  volatile char* pv = p;
  for (std::size_t i = 0; i < nBytes; ++i) pv[i] = 0;
#endif
}

}  // namespace

Secret::~Secret() { Wipe(); }

void Secret::Wipe() {
  // The whole buffer: a shorter text may have been cut from a longer read.
  m_text.resize(m_text.capacity());
  WipeBytes(m_text.data(), m_text.size());
  m_text.clear();
}

void Secret::FromPython(const py::handle& value, const char* szName) {
  const char* p = nullptr;
  Py_ssize_t nSize = 0;
  if (PyBytes_Check(value.ptr()) != 0) {
    p = PyBytes_AS_STRING(value.ptr());
    nSize = PyBytes_GET_SIZE(value.ptr());
  } else if (PyByteArray_Check(value.ptr()) != 0) {
    p = PyByteArray_AS_STRING(value.ptr());
    nSize = PyByteArray_GET_SIZE(value.ptr());
  } else if (PyUnicode_Check(value.ptr()) != 0) {
    // An ASCII str is its own UTF-8 form: no copy is made.
    p = PyUnicode_AsUTF8AndSize(value.ptr(), &nSize);
    if (!p) {
      // Lone surrogates: no text of letters and digits, so no key.
      PyErr_Clear();
      nSize = 0;
    }
  } else {
    throw py::type_error(std::string(szName) + " must be str or bytes");
  }
  Wipe();
  m_text.resize(static_cast<std::size_t>(nSize));
  // Byte by byte: a block copy passes the text through vector registers, which
  // a later register save (a signal, the dynamic linker) puts on the stack.
  const volatile char* pFrom = p;
  volatile char* pTo = m_text.data();
  for (std::size_t i = 0; i < m_text.size(); ++i) pTo[i] = pFrom[i];
}

void Secret::FromFile(const py::object& path) {
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
  const std::string szPath(encoded);
  std::FILE* pFile = std::fopen(szPath.c_str(), "rb");
  if (!pFile) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
  }
  // Unbuffered: the bytes go from the file straight into this buffer, not
  // through a stream buffer that is freed unwiped.
  std::setvbuf(pFile, nullptr, _IONBF, 0);
  Wipe();
  m_text.resize(kKeyFileReadBytes);
  std::size_t nRead = 0;
  {
    py::gil_scoped_release release;
    nRead = std::fread(m_text.data(), 1, m_text.size(), pFile);
  }
  std::fclose(pFile);
  std::size_t nLine = m_text.find('\n');
  if (nLine == std::string::npos || nLine > nRead) nLine = nRead;
  while (nLine > 0 && (m_text[nLine - 1] == '\r' || m_text[nLine - 1] == '\n')) --nLine;
  // Shortened in place: the bytes past the line stay in the buffer until the wipe.
  m_text.resize(nLine);
}

}  // namespace BootloaderPython
