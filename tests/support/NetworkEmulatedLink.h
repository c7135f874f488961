// NetworkEmulatedLink: an EmulatedLink behind a real UDPPort or
// AsynchronousNetworkClient on 127.0.0.1, for the host's network-device paths
// (only those exact classes count as network devices), still in virtual time.
// The host talks to Device(); each request it sends is taken from the peer
// socket at the host's next sleep or wait and fed to the link (a datagram, or
// a whole frame of the TCP stream). Each answer the link schedules is sent to
// the host when its virtual time comes, and the virtual time stands still
// until the device's reception thread has handed all of it to every
// subscriber.
//
// Header only, like EmulatedLink.
#pragma once

#include "support/EmulatedLink.h"
#include "support/LoopbackSocket.h"
#include "support/VirtualClock.h"

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/comms/UDPPort.h>
#include <bootloader/interface/Clock.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace BootloaderTest {

enum class ENetwork { eUdp, eTcp };

class NetworkEmulatedLink {
 public:
  // How long an answer may take to come through the device's reception thread.
  static constexpr std::chrono::milliseconds kHandOverAtMost{2000};
  // How long the rest of a frame the host sent may take on the TCP stream.
  static constexpr int kFrameRestAtMostMS = 2000;

  explicit NetworkEmulatedLink(ENetwork eNetwork = ENetwork::eUdp)
      : m_eNetwork(eNetwork),
        m_peer(eNetwork == ENetwork::eUdp ? LoopbackSocket::Kind::Datagram
                                          : LoopbackSocket::Kind::Listener),
        m_clock(*this),
        m_link(m_virtual) {
    if (eNetwork == ENetwork::eUdp) {
      m_pDevice = std::make_unique<Kestrix::Communication::UDPPort>("127.0.0.1", m_peer.Port());
    } else {
      m_pDevice = std::make_unique<Kestrix::AsynchronousNetworkClient>("127.0.0.1", m_peer.Port());
      if (!m_peer.Accept(static_cast<int>(kHandOverAtMost.count())))
        throw std::runtime_error("the client's connection did not come");
    }
    m_link.DeliverTo([this](const std::vector<std::uint8_t>& bytes) { HandOver(bytes); });
  }
  NetworkEmulatedLink(const NetworkEmulatedLink&) = delete;
  NetworkEmulatedLink& operator=(const NetworkEmulatedLink&) = delete;
  ~NetworkEmulatedLink() { m_pDevice.reset(); }

  [[nodiscard]] Kestrix::Communication::ICommunicationDevice* Device() { return m_pDevice.get(); }
  [[nodiscard]] Bootloader::Clock* Clock() { return &m_clock; }
  EmulatedLink& Link() { return m_link; }

 private:
  // The host's clock: every sleep and wait first takes what the host has sent.
  class PumpClock final : public Bootloader::Clock {
   public:
    explicit PumpClock(NetworkEmulatedLink& owner) : m_owner(owner) {}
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
    NetworkEmulatedLink& m_owner;
  };

  void Pump() {
    if (m_eNetwork == ENetwork::eUdp) {
      while (const auto datagram = m_peer.Receive(0, &m_nHostPort)) {
        m_bHostKnown = true;
        m_link.Transmit(*datagram);
      }
      return;
    }
    // The stream carries whole frames (AA BF, type, size, payload, CRC); each is one request.
    while (const auto bytes = m_peer.ReceiveStream(0)) {
      m_stream.insert(m_stream.end(), bytes->begin(), bytes->end());
    }
    while (m_stream.size() >= 5) {
      const std::size_t nFrame = 6 + (static_cast<std::size_t>(m_stream[3]) << 8) + m_stream[4];
      while (m_stream.size() < nFrame) {
        const auto rest = m_peer.ReceiveStream(kFrameRestAtMostMS);
        if (!rest) return;
        m_stream.insert(m_stream.end(), rest->begin(), rest->end());
      }
      const std::vector<std::uint8_t> frame(m_stream.begin(),
                                            m_stream.begin() + static_cast<std::ptrdiff_t>(nFrame));
      m_stream.erase(m_stream.begin(), m_stream.begin() + static_cast<std::ptrdiff_t>(nFrame));
      m_link.Transmit(frame);
    }
  }

  void HandOver(const std::vector<std::uint8_t>& bytes) {
    if (m_eNetwork == ENetwork::eUdp && !m_bHostKnown) return;
    std::size_t nArrived = 0;
    const auto sentinel = Kestrix::Communication::ReceiveData::FromFunction(
        [this, &nArrived](void*, const Kestrix::Communication::EventArgs& args) {
          const auto* pArgs =
              dynamic_cast<const Kestrix::Communication::ReceivedDataEventArgs*>(&args);
          std::lock_guard lock(m_mutex);
          nArrived += pArgs != nullptr ? pArgs->DataPkt.RawData.size() : 0;
          m_arrived.notify_all();
        });
    // Subscribed after the host, so it is called after the host's callback.
    m_pDevice->SubscribeForReception(sentinel);
    if (m_eNetwork == ENetwork::eUdp) {
      m_peer.SendTo(m_nHostPort, bytes);
    } else {
      m_peer.Send(bytes);
    }
    {
      std::unique_lock lock(m_mutex);
      m_arrived.wait_for(lock, kHandOverAtMost,
                         [&nArrived, &bytes] { return nArrived >= bytes.size(); });
    }
    m_pDevice->UnSubscribeForReception(sentinel);
  }

  ENetwork m_eNetwork;
  LoopbackSocket m_peer;
  VirtualClock m_virtual;
  PumpClock m_clock;
  EmulatedLink m_link;
  std::unique_ptr<Kestrix::Communication::ICommunicationDevice> m_pDevice;
  std::uint16_t m_nHostPort = 0;
  bool m_bHostKnown = false;
  std::vector<std::uint8_t> m_stream;
  std::mutex m_mutex;
  std::condition_variable m_arrived;
};

}  // namespace BootloaderTest
