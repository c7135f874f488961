// UnitServer: serves an emulated unit over one link in real time: a pty pair
// (the host opens the slave side as a serial line), a UDP port or a TCP port on
// 127.0.0.1 (or ::1). It feeds the unit what arrives, tells it when the line went quiet,
// writes its answers after the delay that the fault plan chose, and closes the
// link when the unit asks for it (a pty is then opened anew, a TCP client is
// dropped and the next one accepted, a UDP port goes silent for a while).
//
// The server owns its descriptors; the unit belongs to the caller and is only
// touched from the thread that runs Run. Stop may come from any thread.
#pragma once

#include "EmulatedUnit.h"
#include "EmulatorConstants.h"
#include "os/LinkIo.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace Bootloader::Emulator {

class UnitServer {
 public:
  explicit UnitServer(EmulatedUnit& unit);
  UnitServer(const UnitServer&) = delete;
  UnitServer& operator=(const UnitServer&) = delete;
  ~UnitServer();

  // Opens the link; false with a reason in `szError`. The pty's slave path is
  // then SlavePath(); a port of 0 takes a free one, see Port().
  bool OpenPty(std::string& szError);
  // szAddress: the numeric local address served, 127.0.0.1 unless given
  // ("::1" for IPv6).
  bool OpenUdp(std::uint16_t nPort, std::string& szError,
               const std::string& szAddress = kLoopbackAddress);
  bool OpenTcp(std::uint16_t nPort, std::string& szError,
               const std::string& szAddress = kLoopbackAddress);

  [[nodiscard]] const std::string& SlavePath() const { return m_slavePath; }
  [[nodiscard]] std::uint16_t Port() const { return m_port; }
  // Called (on the serving thread) with the new slave path after a pty was reopened.
  void OnPtyReopened(std::function<void(const std::string&)> callback) {
    m_onPtyReopened = std::move(callback);
  }
  // Called (on the serving thread) with every chunk read from the link, before
  // the unit sees it: the unit's own record of what it received.
  void OnReceived(std::function<void(std::span<const std::uint8_t>)> callback) {
    m_onReceived = std::move(callback);
  }
  // A further descriptor whose readability ends Run (a signalfd, for example).
  void AddStopDescriptor(Os::Handle handle) { m_extraStopFd = handle; }

  // Serves until Stop, a stop descriptor, or `nRunForMS` (0: no limit).
  void Run(std::int64_t nRunForMS);
  void Stop();

 private:
  // A non-blocking socket bound to szAddress:nPort as the link.
  bool OpenLoopbackSocket(bool bStream, const std::string& szAddress, std::uint16_t nPort,
                          std::string& szError);
  enum class LinkKind { None, Pty, Udp, Tcp };
  struct PendingAnswer {
    std::int64_t nDueMS;
    std::vector<std::uint8_t> bytes;
    bool bRepeat = false;
  };

  void Emit(std::vector<std::uint8_t> bytes, std::int32_t nDelayMS, std::int64_t nNowMS,
            bool bRepeat = false);
  void Write(const std::vector<std::uint8_t>& bytes);
  void ReadLink(std::int64_t nNowMS);
  void CloseLink(std::int64_t nNowMS);
  bool ReopenPty(std::string* pError = nullptr);
  void CloseAll();

  Os::NetworkUse m_network;
  EmulatedUnit& m_unit;
  LinkKind m_link = LinkKind::None;
  Os::Handle m_linkFd = Os::kNone;    // pty master, UDP socket or TCP listening socket
  Os::Handle m_slaveFd = Os::kNone;   // kept open so that the master never sees a hang-up
  Os::Handle m_clientFd = Os::kNone;  // the TCP client being served
  Os::StopSignal m_stop;
  Os::Handle m_extraStopFd = Os::kNone;
  std::string m_slavePath;
  std::uint16_t m_port = 0;
  std::vector<std::uint8_t> m_udpPeer;  // sockaddr of the last UDP sender
  std::int64_t m_silentUntilMS = 0;
  std::deque<PendingAnswer> m_pending;
  std::int64_t m_lastReceiveMS = 0;
  bool m_quietTold = true;
  std::function<void(const std::string&)> m_onPtyReopened;
  std::function<void(std::span<const std::uint8_t>)> m_onReceived;
};

}  // namespace Bootloader::Emulator
