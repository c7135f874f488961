// Real devices with their peers for the comms tests: a SerialPort on the slave
// side of a pty pair (the test holds the master), and a UDPPort and an
// AsynchronousNetworkClient on 127.0.0.1 with a peer socket in the test. All
// waits are bounded, so a broken device fails a test instead of hanging it.
#pragma once

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace CommsTest {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::chrono::milliseconds kWaitLimit{3000};

Bytes CountingBytes(std::size_t nCount, std::uint8_t ucFirst = 0);
Bytes Text(const std::string& szText);

// Polls `predicate` until it holds or `limit` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds limit = kWaitLimit);

// CPU time the whole process spends while the caller sleeps for `window`: a
// reception thread that spins on a fault shows up here.
std::chrono::milliseconds CpuTimeWhileIdle(std::chrono::milliseconds window);

// Collects what a device delivers; Handler can be bound as a ReceiveData.
class Collector {
 public:
  Collector();
  void Handler(void* pSender, const Kestrix::Communication::EventArgs& args);
  // Waits until at least nCount bytes have come; returns all bytes so far.
  Bytes WaitForBytes(std::size_t nCount, std::chrono::milliseconds limit = kWaitLimit);
  [[nodiscard]] Bytes AllBytes() const;
  [[nodiscard]] std::vector<Bytes> Chunks() const;
  [[nodiscard]] void* LastSender() const;
  [[nodiscard]] const Kestrix::Communication::ReceiveData& Callback() const { return m_callback; }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Bytes> m_chunks;
  void* m_pLastSender = nullptr;
  Kestrix::Communication::ReceiveData m_callback;
};

// Keeps a callback subscribed for its scope. Declared after what the callback
// uses, so the callback is gone before that is destroyed.
class Subscription {
 public:
  Subscription(Kestrix::Communication::ICommunicationDevice& device,
               Kestrix::Communication::ReceiveData callback, bool bSubscribeNow = true);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { End(); }
  // Unsubscribes now (once); true when the callback was subscribed.
  bool End();

 private:
  Kestrix::Communication::ICommunicationDevice& m_device;
  Kestrix::Communication::ReceiveData m_callback;
  bool m_bEnded = false;
};

// One device under test with its peer.
class Rig {
 public:
  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  virtual ~Rig() = default;

  virtual Kestrix::Communication::ICommunicationDevice& Device() = 0;
  // Sends bytes from the peer to the device.
  virtual void PeerSend(const Bytes& bytes) = 0;
  // Reads nCount bytes at the peer (fewer when kWaitLimit passes).
  virtual Bytes PeerReceive(std::size_t nCount) = 0;
  // Returns once bytes sent by the peer wait in the device's input queue.
  virtual void WaitUntilQueued(std::size_t nCount) = 0;
  // Reconnects the device and lets the peer pick up the new connection.
  virtual void Reconnect() { Device().Reconnect(); }
};

class PtyRig : public Rig {
 public:
  PtyRig();
  ~PtyRig() override;
  Kestrix::Communication::ICommunicationDevice& Device() override { return *m_pPort; }
  Kestrix::Communication::SerialPort& Port() { return *m_pPort; }
  void PeerSend(const Bytes& bytes) override;
  Bytes PeerReceive(std::size_t nCount) override;
  void WaitUntilQueued(std::size_t nCount) override;
  // Closes the master: the line vanishes under the port.
  void CloseMaster();
  [[nodiscard]] int SlaveFd() const { return m_nSlaveFd; }
  [[nodiscard]] const std::string& SlavePath() const { return m_szSlavePath; }

 private:
  int m_nMasterFd = -1;
  int m_nSlaveFd = -1;
  std::string m_szSlavePath;
  std::unique_ptr<Kestrix::Communication::SerialPort> m_pPort;
};

class UdpRig : public Rig {
 public:
  UdpRig();
  ~UdpRig() override;
  Kestrix::Communication::ICommunicationDevice& Device() override { return *m_pPort; }
  Kestrix::Communication::UDPPort& Port() { return *m_pPort; }
  void PeerSend(const Bytes& bytes) override;
  Bytes PeerReceive(std::size_t nCount) override;
  void WaitUntilQueued(std::size_t nCount) override;
  // Closes the peer socket; ReopenPeer binds its port again.
  void ClosePeer();
  void ReopenPeer();
  [[nodiscard]] std::uint16_t PeerPort() const { return m_nPeerPort; }

 private:
  void OpenPeer(std::uint16_t nPort);
  int m_nPeerFd = -1;
  std::uint16_t m_nPeerPort = 0;
  std::unique_ptr<Kestrix::Communication::UDPPort> m_pPort;
};

class TcpRig : public Rig {
 public:
  TcpRig();
  ~TcpRig() override;
  Kestrix::Communication::ICommunicationDevice& Device() override { return *m_pClient; }
  void PeerSend(const Bytes& bytes) override;
  Bytes PeerReceive(std::size_t nCount) override;
  void WaitUntilQueued(std::size_t nCount) override;
  void Reconnect() override;
  // Closes the accepted connection; with bReset a RST is sent instead of a FIN.
  void ClosePeer(bool bReset);
  [[nodiscard]] std::uint16_t ListenPort() const { return m_nListenPort; }

 private:
  void Accept();
  int m_nListenFd = -1;
  int m_nPeerFd = -1;
  std::uint16_t m_nListenPort = 0;
  std::unique_ptr<Kestrix::AsynchronousNetworkClient> m_pClient;
};

// Binds a UDP or TCP socket on 127.0.0.1 at an ephemeral port; returns the fd.
int BindLoopback(int nType, std::uint16_t nPort, std::uint16_t& nBoundPort);

}  // namespace CommsTest
