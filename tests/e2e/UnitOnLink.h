// An emulated unit served on a real link (pty, UDP or TCP on 127.0.0.1) from a
// thread of its own, for the end-to-end tests. Stop() joins the thread; the
// unit may be inspected only after it, so that the test thread never reads the
// unit while the serving thread may touch it.
#pragma once

#include "emulator/EmulatedUnit.h"
#include "emulator/Transport.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace BootloaderE2e {

enum class ELink { ePty, eUdp, eTcp };

inline void PrintTo(ELink e, std::ostream* os) {
  *os << (e == ELink::ePty ? "pty" : e == ELink::eUdp ? "udp" : "tcp");
}

// Each test stops by itself within this time even if the host hangs.
inline constexpr std::int64_t kServeAtMostMS = 120000;

class UnitOnLink {
 public:
  UnitOnLink(Bootloader::Emulator::EmulatedUnit& unit, ELink eLink) : m_server(unit) {
    std::string szError;
    bool bOpened = false;
    switch (eLink) {
      case ELink::ePty:
        bOpened = m_server.OpenPty(szError);
        break;
      case ELink::eUdp:
        bOpened = m_server.OpenUdp(0, szError);
        break;
      case ELink::eTcp:
        bOpened = m_server.OpenTcp(0, szError);
        break;
    }
    EXPECT_TRUE(bOpened) << szError;
    m_szPath = m_server.SlavePath();
    m_server.OnPtyReopened([this](const std::string& szPath) {
      std::lock_guard lock(m_mutex);
      m_szPath = szPath;
    });
    m_thread = std::thread([this] { m_server.Run(kServeAtMostMS); });
  }
  UnitOnLink(const UnitOnLink&) = delete;
  UnitOnLink& operator=(const UnitOnLink&) = delete;
  ~UnitOnLink() { Stop(); }

  void Stop() {
    if (!m_thread.joinable()) return;
    m_server.Stop();
    m_thread.join();
  }
  // The pty's slave path; a new one after the unit closed the link.
  std::string Path() {
    std::lock_guard lock(m_mutex);
    return m_szPath;
  }
  [[nodiscard]] std::uint16_t Port() const { return m_server.Port(); }

 private:
  Bootloader::Emulator::UnitServer m_server;
  std::mutex m_mutex;
  std::string m_szPath;
  std::thread m_thread;
};

// The host's device for the unit's link: a SerialPort on the pty, a UDPPort
// or a TCP client on 127.0.0.1.
inline std::unique_ptr<Kestrix::Communication::ICommunicationDevice> OpenDevice(ELink eLink,
                                                                                UnitOnLink& link) {
  switch (eLink) {
    case ELink::ePty:
      return std::make_unique<Kestrix::Communication::SerialPort>(link.Path());
    case ELink::eUdp:
      return std::make_unique<Kestrix::Communication::UDPPort>("127.0.0.1", link.Port());
    case ELink::eTcp:
      return std::make_unique<Kestrix::AsynchronousNetworkClient>("127.0.0.1", link.Port());
  }
  return nullptr;
}

}  // namespace BootloaderE2e
