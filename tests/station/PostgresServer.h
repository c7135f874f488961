// A real PostgreSQL server for a test: a cluster made by initdb in a folder of
// its own, served on a loopback port by an unprivileged user (the test's own,
// or nobody when the test runs as root, as CI does), with password
// authentication for the user "bootload". The server is a child of the test
// under `timeout`, so that it ends by itself whatever happens to the test;
// Stop and the destructor end it at once.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace StationTest {

// The folder of initdb and postgres; empty when PostgreSQL is not installed.
inline std::filesystem::path PostgresBin() {
  std::error_code ec;
  std::filesystem::path best;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (std::filesystem::exists(bin / "initdb") && std::filesystem::exists(bin / "postgres") &&
        bin > best) {
      best = bin;
    }
  }
  return best;
}

class PostgresServer {
 public:
  static constexpr const char* kUser = "bootload";
  // The server's whole life at most: it ends by itself after this.
  static constexpr int kLifeS = 240;

  // szPassword: the password of kUser.
  explicit PostgresServer(std::string szPassword) : m_password(std::move(szPassword)) {
    m_bin = PostgresBin();
    if (m_bin.empty()) return;
    char szTemplate[] = "/tmp/bootload-pg-XXXXXX";
    if (::mkdtemp(szTemplate) == nullptr) return;
    m_dir = szTemplate;
    m_port = FreePort();
    if (::geteuid() == 0) {
      const passwd* pNobody = ::getpwnam("nobody");
      if (pNobody == nullptr) return;
      m_uid = pNobody->pw_uid;
      m_gid = pNobody->pw_gid;
      ::chown(m_dir.c_str(), m_uid, m_gid);
    }
    const auto pwfile = m_dir / "pwfile";
    std::ofstream(pwfile) << m_password << "\n";
    ::chmod(pwfile.c_str(), 0644);
    if (::geteuid() == 0) ::chown(pwfile.c_str(), m_uid, m_gid);
    const int nInit = Wait(
        Spawn({(m_bin / "initdb").string(), "-D", (m_dir / "data").string(), "-U", kUser,
               "--auth=scram-sha-256", "--pwfile=" + pwfile.string(), "-E", "UTF8", "--no-sync"},
              m_dir / "initdb.log"));
    std::filesystem::remove(pwfile);
    if (nInit != 0) return;
    m_made = true;
    Start();
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }

  // Starts the server (again) on its port; true once it takes connections.
  bool Start() {
    if (!m_made || m_pid > 0) return m_pid > 0;
    m_pid =
        Spawn({"/usr/bin/timeout", std::to_string(kLifeS), (m_bin / "postgres").string(), "-D",
               (m_dir / "data").string(), "-p", std::to_string(m_port), "-k", m_dir.string(), "-c",
               "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "max_connections=40"},
              m_dir / "server.log");
    // Ready when its port answers; a server that has not come up in 30 s will not.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (PortAnswers()) return true;
      int nStatus = 0;
      if (::waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A fast shutdown: the sessions are ended at once, as a server that goes away.
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGINT);
    Wait(m_pid);
    m_pid = -1;
  }

  [[nodiscard]] bool Running() const { return m_pid > 0; }
  [[nodiscard]] std::string Url() const {
    return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(m_port) +
           "/postgres";
  }
  [[nodiscard]] std::string Log() const {
    std::ifstream file(m_dir / "server.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  static int FreePort() {
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    int nPort = 0;
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) == 0) {
      nPort = ntohs(address.sin_port);
    }
    ::close(nFd);
    return nPort;
  }

  [[nodiscard]] bool PortAnswers() const {
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    const bool bOk = ::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(nFd);
    return bOk;
  }

  // The program as the server's user (setpriv when the test is root), its
  // output into `log`.
  pid_t Spawn(std::vector<std::string> args, const std::filesystem::path& log) const {
    if (::geteuid() == 0) {
      args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                 "--regid=" + std::to_string(m_gid), "--clear-groups", "--"});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& sz : args) argv.push_back(sz.data());
    argv.push_back(nullptr);
    // The cluster's folder is the working one: nobody may not enter the test's.
    const std::string szCwd = m_dir.string();
    posix_spawn_file_actions_addchdir_np(&actions, szCwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static int Wait(pid_t pid) {
    if (pid <= 0) return -1;
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }

  std::string m_password;
  std::filesystem::path m_bin;
  std::filesystem::path m_dir;
  int m_port = 0;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_made = false;
  pid_t m_pid = -1;
};

}  // namespace StationTest
