// RawPtyPeer: the unit side of a pty pair, played by a function of the
// received bytes that may write to the master. It polls the master every
// `nPollMS` and calls the function after each poll, with what arrived (maybe
// nothing), on its own thread until destroyed.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace BootloaderE2e {

inline void WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t nDone = 0;
  while (nDone < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + nDone, bytes.size() - nDone);
    if (n <= 0) return;
    nDone += static_cast<std::size_t>(n);
  }
}

class RawPtyPeer {
 public:
  using Play = std::function<void(int nMasterFd, const std::vector<std::uint8_t>& received)>;

  explicit RawPtyPeer(Play play, int nPollMS = 10) : m_play(std::move(play)), m_nPollMS(nPollMS) {
    char szName[256] = {};
    if (::openpty(&m_nMaster, &m_nSlave, szName, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    m_szPath = szName;
    m_thread = std::thread([this] { Run(); });
  }
  RawPtyPeer(const RawPtyPeer&) = delete;
  RawPtyPeer& operator=(const RawPtyPeer&) = delete;
  ~RawPtyPeer() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_nMaster >= 0) ::close(m_nMaster);
    if (m_nSlave >= 0) ::close(m_nSlave);
  }
  [[nodiscard]] const std::string& Path() const { return m_szPath; }

 private:
  void Run() {
    while (!m_bStop) {
      pollfd fd{m_nMaster, POLLIN, 0};
      std::vector<std::uint8_t> received;
      if (::poll(&fd, 1, m_nPollMS) > 0 && (fd.revents & POLLIN) != 0) {
        std::uint8_t buffer[4096];
        const ssize_t n = ::read(m_nMaster, buffer, sizeof buffer);
        if (n > 0) received.assign(buffer, buffer + n);
      }
      m_play(m_nMaster, received);
    }
  }

  Play m_play;
  int m_nPollMS;
  int m_nMaster = -1;
  int m_nSlave = -1;
  std::string m_szPath;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace BootloaderE2e
