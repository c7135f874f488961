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
#include "support/LoopbackSocket.h"
#include "support/VirtualClock.h"

#include <bootloader/comms/UDPPort.h>
#include <bootloader/interface/Clock.h>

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
    m_pPort = std::make_unique<Kestrix::Communication::UDPPort>("127.0.0.1", m_peer.Port());
    m_link.DeliverTo([this](const std::vector<std::uint8_t>& bytes) { HandOver(bytes); });
  }
  UdpEmulatedLink(const UdpEmulatedLink&) = delete;
  UdpEmulatedLink& operator=(const UdpEmulatedLink&) = delete;
  ~UdpEmulatedLink() { m_pPort.reset(); }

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
    while (const auto datagram = m_peer.Receive(0, &m_nHostPort)) {
      m_bHostKnown = true;
      m_link.Transmit(*datagram);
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
    m_peer.SendTo(m_nHostPort, bytes);
    {
      std::unique_lock lock(m_mutex);
      m_arrived.wait_for(lock, kHandOverAtMost, [&bArrived] { return bArrived; });
    }
    m_pPort->UnSubscribeForReception(sentinel);
  }

  VirtualClock m_virtual;
  PumpClock m_clock;
  EmulatedLink m_link;
  LoopbackSocket m_peer{LoopbackSocket::Kind::Datagram};
  std::unique_ptr<Kestrix::Communication::UDPPort> m_pPort;
  std::uint16_t m_nHostPort = 0;
  bool m_bHostKnown = false;
  std::mutex m_mutex;
  std::condition_variable m_arrived;
};

}  // namespace BootloaderTest
