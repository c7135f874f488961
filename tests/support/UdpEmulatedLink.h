// UdpEmulatedLink: an EmulatedLink behind a real UDPPort on 127.0.0.1, for the
// host's network-device paths (only that exact class counts as a network
// device), still in virtual time. The host talks to Device(); each datagram it
// sends is taken from the peer socket at the host's next sleep or wait and fed
// to the link. Each answer the link schedules is sent to the host's port when
// its virtual time comes, and the virtual time stands still until the port's
// reception thread has handed it to every subscriber.
//
// Header only, like EmulatedLink.
#pragma once

#include "support/EmulatedLink.h"
#include "support/VirtualClock.h"

#include <bootloader/comms/UDPPort.h>
#include <bootloader/interface/Clock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace BootloaderTest {

class UdpEmulatedLink {
 public:
  // How long a datagram may take to come through the port's reception thread.
  static constexpr std::chrono::milliseconds kHandOverAtMost{2000};

  UdpEmulatedLink() : m_clock(*this), m_link(m_virtual) {
    m_nPeerFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_nPeerFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    socklen_t nLength = sizeof addr;
    ::getsockname(m_nPeerFd, reinterpret_cast<sockaddr*>(&addr), &nLength);
    m_pPort = std::make_unique<Kestrix::Communication::UDPPort>("127.0.0.1", ntohs(addr.sin_port));
    m_link.DeliverTo([this](const std::vector<std::uint8_t>& bytes) { HandOver(bytes); });
  }
  UdpEmulatedLink(const UdpEmulatedLink&) = delete;
  UdpEmulatedLink& operator=(const UdpEmulatedLink&) = delete;
  ~UdpEmulatedLink() {
    m_pPort.reset();
    if (m_nPeerFd >= 0) ::close(m_nPeerFd);
  }

  [[nodiscard]] Kestrix::Communication::ICommunicationDevice* Device() { return m_pPort.get(); }
  [[nodiscard]] Bootloader::Clock* Clock() { return &m_clock; }
  EmulatedLink& Link() { return m_link; }

 private:
  // The host's clock: every sleep and wait first takes what the host has sent.
  class PumpClock final : public Bootloader::Clock {
   public:
    explicit PumpClock(UdpEmulatedLink& owner) : m_owner(owner) {}
    void SleepMS(std::int64_t nMS) override {
      m_owner.Pump();
      m_owner.m_virtual.SleepMS(nMS);
    }
    bool WaitMS(Bootloader::WaitableEvent& event, std::int64_t nTimeOutMS) override {
      m_owner.Pump();
      return m_owner.m_virtual.WaitMS(event, nTimeOutMS);
    }
    std::int64_t NowMS() override { return m_owner.m_virtual.NowMS(); }

   private:
    UdpEmulatedLink& m_owner;
  };

  void Pump() {
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
      sockaddr_in from{};
      socklen_t nLength = sizeof from;
      const ssize_t n = ::recvfrom(m_nPeerFd, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &nLength);
      if (n < 0) return;
      m_host = from;
      m_bHostKnown = true;
      m_link.Transmit(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
  }

  void HandOver(const std::vector<std::uint8_t>& bytes) {
    if (!m_bHostKnown) return;
    bool bArrived = false;
    const auto sentinel = Kestrix::Communication::ReceiveData::FromFunction(
        [this, &bArrived](void*, const Kestrix::Communication::EventArgs&) {
          std::lock_guard lock(m_mutex);
          bArrived = true;
          m_arrived.notify_all();
        });
    // Subscribed after the host, so it is called after the host's callback.
    m_pPort->SubscribeForReception(sentinel);
    ::sendto(m_nPeerFd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&m_host),
             sizeof m_host);
    {
      std::unique_lock lock(m_mutex);
      m_arrived.wait_for(lock, kHandOverAtMost, [&bArrived] { return bArrived; });
    }
    m_pPort->UnSubscribeForReception(sentinel);
  }

  VirtualClock m_virtual;
  PumpClock m_clock;
  EmulatedLink m_link;
  int m_nPeerFd = -1;
  std::unique_ptr<Kestrix::Communication::UDPPort> m_pPort;
  sockaddr_in m_host{};
  bool m_bHostKnown = false;
  std::mutex m_mutex;
  std::condition_variable m_arrived;
};

}  // namespace BootloaderTest
