// The few things the bootload tool asks of the operating system besides the
// library's devices: the access text typed without echo, the wait on the
// interrupt pipe, a host name's addresses, this machine's name and a file of
// rows kept on disk. One implementation per OS, in os/posix/ and os/win32/;
// the program's main (signals or console control events) lives there too.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Bootload::Os {

// Switches off the echo of a terminal on descriptor nFd for as long as it
// lives; does nothing (Active() false) when nFd is no terminal.
class EchoOff {
 public:
  explicit EchoOff(int nFd);
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff();

  [[nodiscard]] bool Active() const { return m_active; }

 private:
  struct Saved;  // the OS's terminal state from before
  int m_fd;
  bool m_active = false;
  std::unique_ptr<Saved> m_saved;
};

// The read end of the interrupt pipe, waited on by one thread and ended by
// another.
class InterruptPipe {
 public:
  explicit InterruptPipe(int nFd);
  InterruptPipe(const InterruptPipe&) = delete;
  InterruptPipe& operator=(const InterruptPipe&) = delete;
  ~InterruptPipe();

  // False when there is no pipe or the wait cannot be set up.
  [[nodiscard]] bool Usable() const { return m_usable; }
  // The next byte; nothing once Stop was called or the pipe is closed.
  std::optional<char> Next();
  void Stop();

 private:
  struct Stopper;  // what Stop signals: a pipe or an event
  int m_fd;
  bool m_usable = false;
  std::unique_ptr<Stopper> m_stop;
};

// The rows and columns of the terminal on descriptor nFd; false when it is
// none or does not say.
bool TerminalSize(int nFd, std::size_t& nRows, std::size_t& nColumns);

// Raises the limit of open descriptors (handles) to the most this process may
// have: each unit of a fleet holds a few, and hundreds of units pass the usual
// soft limit of 1024. Does nothing where there is no such limit.
void RaiseDescriptorLimit();

// The numeric addresses (IPv4 and IPv6) that szHost resolves to, each once;
// empty when it does not resolve.
[[nodiscard]] std::vector<std::string> ResolveHost(const std::string& szHost);

// This machine's name, as a station's records name it; empty when the OS
// does not say.
[[nodiscard]] std::string HostName();

// A file created (or emptied) for rows that are appended one at a time, each
// written whole and on the disk before Append returns, so that a kill or a
// power cut at any moment leaves every row appended before it.
class RowFile {
 public:
  RowFile();
  RowFile(const RowFile&) = delete;
  RowFile& operator=(const RowFile&) = delete;
  ~RowFile();

  // false, with szError naming the file and the OS's reason, when it cannot
  // be created.
  bool Open(const std::string& szPath, std::string& szError);
  // false, with szError naming the file and the OS's reason, when the bytes
  // did not all reach the disk.
  bool Append(std::string_view szBytes, std::string& szError);

 private:
  struct Handle;  // the OS's open file
  std::string m_path;
  std::unique_ptr<Handle> m_handle;
};

// The path of this program's executable file; empty where the OS does not say.
[[nodiscard]] std::string ProgramPath();

// A shared library loaded when a run first needs it: a client library and what it pulls in cost
// every process start milliseconds, so only a run that uses one pays for it.
// Once loaded it stays for the rest of the process, as client libraries
// expect: they keep state of their own (TLS, caches) past their last use.
class SharedLibrary {
 public:
  // szFileName is a bare name (the OS's search path) or a path. Loaded()
  // false, with szError the OS's reason, when it cannot be loaded.
  SharedLibrary(const std::string& szFileName, std::string& szError);
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  [[nodiscard]] bool Loaded() const { return m_handle != nullptr; }
  // The address of the function szName; null when the library has none.
  [[nodiscard]] void* Symbol(const char* szName) const;
  // Sets function to the library's function szName; false when it has none.
  template <typename Function>
  [[nodiscard]] bool Bind(const char* szName, Function& function) const {
    void* pSymbol = Symbol(szName);
    if (pSymbol == nullptr) return false;
    // An object pointer to a function pointer: by its bytes, as POSIX has it.
    static_assert(sizeof function == sizeof pSymbol);
    std::memcpy(&function, &pSymbol, sizeof function);
    return true;
  }

 private:
  void* m_handle = nullptr;
};

}  // namespace Bootload::Os
