/*
 * Builds real devices with a test-side peer for each, plus helpers that wait, collect received
 * bytes and manage subscriptions. Each rig opens the peer end first, because the device needs its
 * path or port, and destroys the device before closing the descriptors. Bytes from PeerSend travel
 * through the operating system to the device, whose callback can feed a Collector; PeerReceive
 * reads what the device transmitted. Collector guards its chunks with a mutex, since delivery and
 * the test's reads may be on different threads. Peer descriptors are set to -1 once closed, which
 * keeps the destructors from closing them twice.
 */
#include "DeviceRigs.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace CommsTest {

using Kestrix::Communication::EventArgs;
using Kestrix::Communication::ReceiveData;
using Kestrix::Communication::ReceivedDataEventArgs;

// Values wrap at 256: with ucFirst 5, index 250 holds 255 and index 251 holds 0.
Bytes CountingBytes(std::size_t nCount, std::uint8_t ucFirst) {
  Bytes bytes(nCount);
  for (std::size_t i = 0; i < nCount; ++i) bytes[i] = static_cast<std::uint8_t>(ucFirst + i);
  return bytes;
}

Bytes Text(const std::string& szText) { return Bytes(szText.begin(), szText.end()); }

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    // The predicate is asked once more after the deadline, so a condition that became true during
    // the last sleep still counts.
    if (std::chrono::steady_clock::now() > end) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::chrono::milliseconds CpuTimeWhileIdle(std::chrono::milliseconds window) {
  // Adds user and system time of all threads in the process, each cut to whole milliseconds, so
  // work in unrelated threads counts too.
  auto cpuMS = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto toMS = [](const timeval& tv) {
      return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    };
    return toMS(usage.ru_utime) + toMS(usage.ru_stime);
  };
  const auto start = cpuMS();
  std::this_thread::sleep_for(window);
  return cpuMS() - start;
}

// The callback is bound to this object's address, so the Collector must outlive every subscription
// that uses it.
Collector::Collector() : m_callback(this, &Collector::Handler) {}

void Collector::Handler(void* pSender, const EventArgs& args) {
  // A reference cast throws std::bad_cast when the event carries some other argument type.
  const auto& received = dynamic_cast<const ReceivedDataEventArgs&>(args);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_chunks.push_back(received.DataPkt.GetBytes());
    m_pLastSender = pSender;
  }
  m_cv.notify_all();
}

Bytes Collector::WaitForBytes(std::size_t nCount, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto count = [this] {
    std::size_t n = 0;
    for (const Bytes& chunk : m_chunks) n += chunk.size();
    return n;
  };
  // The predicate runs with the mutex held, so count() can walk the chunks. On a timeout the bytes
  // so far are returned, and the caller's comparison shows what is lacking. Nothing is consumed:
  // after "a" and then "b", a wait for 2 bytes returns "ab".
  m_cv.wait_for(lock, limit, [&] { return count() >= nCount; });
  Bytes all;
  for (const Bytes& chunk : m_chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  return all;
}

Bytes Collector::AllBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  Bytes all;
  for (const Bytes& chunk : m_chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  return all;
}

std::vector<Bytes> Collector::Chunks() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_chunks;
}

void* Collector::LastSender() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pLastSender;
}

// With bSubscribeNow false nothing is subscribed here, yet End still unsubscribes; this suits a
// callback that is subscribed later by other code. The device is held by reference and must
// outlive this object.
Subscription::Subscription(Kestrix::Communication::ICommunicationDevice& device,
                           ReceiveData callback, bool bSubscribeNow)
    : m_device(device), m_callback(std::move(callback)) {
  if (bSubscribeNow) m_device.SubscribeForReception(m_callback);
}

bool Subscription::End() {
  if (m_bEnded) return false;
  // Set before the call, so the destructor does not unsubscribe again after an explicit End.
  m_bEnded = true;
  return m_device.UnSubscribeForReception(m_callback);
}

namespace {

// Loops because write may take only part of the bytes. The ASSERT needs a void function and leaves
// only this one; the calling test goes on with the failure recorded.
void WriteAllOrFail(int fd, const Bytes& bytes) {
  std::size_t nDone = 0;
  while (nDone < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + nDone, bytes.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "peer write failed: " << std::generic_category().message(errno);
    nDone += static_cast<std::size_t>(n);
  }
}

Bytes ReadBounded(int fd, std::size_t nCount) {
  Bytes bytes;
  const auto end = std::chrono::steady_clock::now() + kWaitLimit;
  // Large enough for a whole UDP datagram, whose excess bytes a smaller read would drop. A read
  // can also return more than nCount asks for, so surplus bytes show up in the caller's
  // comparison.
  std::uint8_t ucBuffer[65536];
  while (bytes.size() < nCount && std::chrono::steady_clock::now() < end) {
    pollfd pfd{fd, POLLIN, 0};
    // Short poll slices let the loop look at the deadline again even when nothing arrives.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, ucBuffer, sizeof(ucBuffer));
    // End of stream, a read error or an empty datagram ends the wait early with what has been
    // read.
    if (n <= 0) break;
    bytes.insert(bytes.end(), ucBuffer, ucBuffer + n);
  }
  return bytes;
}

sockaddr_in Loopback(std::uint16_t nPort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(nPort);
  return address;
}

}  // namespace

int BindLoopback(int nType, std::uint16_t nPort, std::uint16_t& nBoundPort) {
  const int fd = ::socket(AF_INET, nType | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int nOn = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
  sockaddr_in address = Loopback(nPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // With nPort 0 the kernel picks a free port, and only getsockname tells which. The caller owns
  // the returned descriptor.
  socklen_t nLength = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &nLength);
  nBoundPort = ntohs(address.sin_port);
  return fd;
}

// ---- pty

PtyRig::PtyRig() {
  char szName[256] = {};
  // The rig keeps its own slave descriptor open next to the port's, so the pty pair stays usable
  // while the port is closed and reconnected.
  if (::openpty(&m_nMasterFd, &m_nSlaveFd, szName, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  m_szSlavePath = szName;
  m_pPort = std::make_unique<Kestrix::Communication::SerialPort>(m_szSlavePath, 9600);
}

PtyRig::~PtyRig() {
  // The port goes first, so it is not left working on a line whose master has been closed.
  m_pPort.reset();
  if (m_nMasterFd >= 0) ::close(m_nMasterFd);
  ::close(m_nSlaveFd);
}

void PtyRig::PeerSend(const Bytes& bytes) { WriteAllOrFail(m_nMasterFd, bytes); }

Bytes PtyRig::PeerReceive(std::size_t nCount) { return ReadBounded(m_nMasterFd, nCount); }

void PtyRig::WaitUntilQueued(std::size_t nCount) {
  ASSERT_TRUE(WaitUntil([&] {
    int nQueued = 0;
    // The input queue belongs to the terminal, not to one descriptor, so the rig's slave
    // descriptor shows what the port has yet to read.
    return ::ioctl(m_nSlaveFd, FIONREAD, &nQueued) == 0 &&
           static_cast<std::size_t>(nQueued) >= nCount;
  }));
}

void PtyRig::CloseMaster() {
  ::close(m_nMasterFd);
  m_nMasterFd = -1;
}

// ---- UDP

UdpRig::UdpRig() {
  OpenPeer(0);
  m_pPort = std::make_unique<Kestrix::Communication::UDPPort>("127.0.0.1", m_nPeerPort);
}

UdpRig::~UdpRig() {
  m_pPort.reset();
  if (m_nPeerFd >= 0) ::close(m_nPeerFd);
}

void UdpRig::OpenPeer(std::uint16_t nPort) {
  // The bound port is stored back, which lets ReopenPeer ask for the same number that the device
  // was given.
  m_nPeerFd = BindLoopback(SOCK_DGRAM, nPort, m_nPeerPort);
}

void UdpRig::ClosePeer() {
  ::close(m_nPeerFd);
  m_nPeerFd = -1;
}

void UdpRig::ReopenPeer() { OpenPeer(m_nPeerPort); }

void UdpRig::PeerSend(const Bytes& bytes) {
  // The local port is asked for on every send, so a change after a reconnect is followed. Each
  // call sends one datagram.
  const sockaddr_in device = Loopback(m_pPort->LocalPort());
  ASSERT_EQ(::sendto(m_nPeerFd, bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&device), sizeof(device)),
            static_cast<ssize_t>(bytes.size()));
}

Bytes UdpRig::PeerReceive(std::size_t nCount) { return ReadBounded(m_nPeerFd, nCount); }

void UdpRig::WaitUntilQueued(std::size_t /*nCount*/) {
  // Loopback hands a datagram over within the sendto call; a short pause covers
  // the rest without a view into the device's socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// ---- TCP

TcpRig::TcpRig() {
  m_nListenFd = BindLoopback(SOCK_STREAM, 0, m_nListenPort);
  ::listen(m_nListenFd, 4);
  // The kernel completes the connection from the listen queue, so the client can connect on this
  // same thread before Accept is called.
  m_pClient = std::make_unique<Kestrix::AsynchronousNetworkClient>("127.0.0.1", m_nListenPort);
  Accept();
}

TcpRig::~TcpRig() {
  m_pClient.reset();
  if (m_nPeerFd >= 0) ::close(m_nPeerFd);
  ::close(m_nListenFd);
}

void TcpRig::Accept() {
  pollfd pfd{m_nListenFd, POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(kWaitLimit.count())) != 1) {
    throw std::runtime_error("no connection to accept");
  }
  m_nPeerFd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
}

void TcpRig::Reconnect() {
  // The new connection waits in the listen queue while the old peer socket is closed; Accept then
  // makes it the current peer.
  m_pClient->Reconnect();
  if (m_nPeerFd >= 0) ::close(m_nPeerFd);
  Accept();
}

void TcpRig::ClosePeer(bool bReset) {
  if (bReset) {
    // Lingering switched on with a time of zero makes close discard unsent data and send a RST.
    const linger noLinger{1, 0};
    ::setsockopt(m_nPeerFd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
  }
  ::close(m_nPeerFd);
  m_nPeerFd = -1;
}

void TcpRig::PeerSend(const Bytes& bytes) { WriteAllOrFail(m_nPeerFd, bytes); }

Bytes TcpRig::PeerReceive(std::size_t nCount) { return ReadBounded(m_nPeerFd, nCount); }

void TcpRig::WaitUntilQueued(std::size_t /*nCount*/) {
  // The queue belongs to the client's own socket, for which the rig has no descriptor, so a fixed
  // pause stands in for a check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace CommsTest
