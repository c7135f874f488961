// The bootload tool's OS pieces on POSIX: termios, poll, getaddrinfo and a
// descriptor synced after each row.
#include "os/ToolOs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Bootload::Os {

// Holds the full terminal settings from before the change, so the destructor puts back exactly
// what was there.
struct EchoOff::Saved {
  termios tio{};
};

EchoOff::EchoOff(int nFd) : m_fd(nFd), m_saved(std::make_unique<Saved>()) {
  // A pipe or file as input leaves m_active false, so nothing is changed and the destructor
  // restores nothing.
  if (m_fd < 0 || ::isatty(m_fd) != 1 || ::tcgetattr(m_fd, &m_saved->tio) != 0) return;
  termios quiet = m_saved->tio;
  // Only ECHO is cleared; line editing and Ctrl-C keep working as the terminal had them.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  m_active = ::tcsetattr(m_fd, TCSANOW, &quiet) == 0;
}

EchoOff::~EchoOff() {
  if (m_active) ::tcsetattr(m_fd, TCSANOW, &m_saved->tio);
}

// A pipe used purely as a wake-up: Stop() writes to fds[1], and Next() polls fds[0] beside the
// watched descriptor. Ends still at -1 were never opened and are not closed.
struct InterruptPipe::Stopper {
  int fds[2] = {-1, -1};
  ~Stopper() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

InterruptPipe::InterruptPipe(int nFd) : m_fd(nFd), m_stop(std::make_unique<Stopper>()) {
  m_usable = m_fd >= 0 && ::pipe(m_stop->fds) == 0;
}

// Defined here because unique_ptr needs the complete Stopper to delete it.
InterruptPipe::~InterruptPipe() = default;

// Blocks without a timeout until a byte arrives, Stop() is called or the watched descriptor fails;
// the last two give nullopt.
std::optional<char> InterruptPipe::Next() {
  if (!m_usable) return std::nullopt;
  const int nStopFd = m_stop->fds[0];
  for (;;) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {nStopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      // A signal that interrupts poll is no result, so the wait starts again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked first, so a stop wins over a byte that arrived at the same time. The stop byte is
    // never read: the pipe stays readable, and later calls return nullopt at once too.
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return std::nullopt;
    if ((fds[0].revents & POLLIN) == 0) continue;
    char c = 0;
    if (::read(m_fd, &c, 1) == 1) return c;
  }
}

void InterruptPipe::Stop() {
  if (!m_usable) return;
  const char c = 0;
  [[maybe_unused]] const auto n = ::write(m_stop->fds[1], &c, 1);
}

bool TerminalSize(int nFd, std::size_t& nRows, std::size_t& nColumns) {
  winsize size{};
  // Some terminals report zero rows when their size is unknown; the outputs then stay untouched.
  if (nFd < 0 || ::ioctl(nFd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0) return false;
  nRows = size.ws_row;
  nColumns = size.ws_col;
  return true;
}

// Lifts the soft limit to the hard one, which needs no privilege. A failure is ignored and the old
// limit stays.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string HostName() {
  char szName[256] = {};
  // One byte is held back so that a truncated name still ends in a zero.
  if (::gethostname(szName, sizeof szName - 1) != 0) return {};
  return szName;
}

std::vector<std::string> ResolveHost(const std::string& szHost) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* pList = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(szHost.c_str(), nullptr, &hints, &pList) != 0) return addresses;
  for (const addrinfo* p = pList; p != nullptr; p = p->ai_next) {
    char szAddress[NI_MAXHOST] = {};
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, szAddress, sizeof szAddress, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
      continue;
    }
    // Drops repeats but keeps the resolver's order: A, B, A gives A, B.
    if (std::find(addresses.begin(), addresses.end(), szAddress) == addresses.end()) {
      addresses.emplace_back(szAddress);
    }
  }
  ::freeaddrinfo(pList);
  return addresses;
}

struct RowFile::Handle {
  int nFd = -1;
  ~Handle() {
    if (nFd >= 0) ::close(nFd);
  }
};

RowFile::RowFile() : m_handle(std::make_unique<Handle>()) {}

RowFile::~RowFile() = default;

// An existing file is emptied, not appended to.
bool RowFile::Open(const std::string& szPath, std::string& szError) {
  m_path = szPath;
  m_handle->nFd = ::open(szPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_handle->nFd >= 0) return true;
  szError = "cannot create results file '" + szPath + "': " + std::strerror(errno);
  return false;
}

// Returns true only once all bytes are written and synced, or the target cannot sync.
bool RowFile::Append(std::string_view szBytes, std::string& szError) {
  while (!szBytes.empty()) {
    const auto n = ::write(m_handle->nFd, szBytes.data(), szBytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      szError = "cannot write results file '" + m_path + "': " + std::strerror(errno);
      return false;
    }
    // A write may take only part: if 60 of 100 bytes go out, the next round sends the remaining
    // 40.
    szBytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A character device (/dev/stdout, a terminal) has no disk to sync to.
  if (::fdatasync(m_handle->nFd) != 0 && errno != EINVAL && errno != EROFS) {
    szError = "cannot write results file '" + m_path + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string ProgramPath() {
  // Linux names it in /proc; elsewhere the tool finds no module beside itself.
  std::string szPath(4096, '\0');
  const ssize_t nLength = ::readlink("/proc/self/exe", szPath.data(), szPath.size());
  // readlink adds no terminator and cuts silently, so a result that fills all 4096 bytes may be
  // incomplete and counts as unknown.
  if (nLength <= 0 || static_cast<std::size_t>(nLength) >= szPath.size()) return {};
  szPath.resize(static_cast<std::size_t>(nLength));
  return szPath;
}

SharedLibrary::SharedLibrary(const std::string& szFileName, std::string& szError)
    : m_handle(::dlopen(szFileName.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
  if (m_handle == nullptr) {
    const char* szWhy = ::dlerror();
    szError = szWhy != nullptr ? szWhy : "cannot be loaded";
  }
}

SharedLibrary::~SharedLibrary() {
  if (m_handle != nullptr) ::dlclose(m_handle);
}

void* SharedLibrary::Symbol(const char* szName) const {
  return m_handle != nullptr ? ::dlsym(m_handle, szName) : nullptr;
}

}  // namespace Bootload::Os
