// Reach into CQVDBootLoader's internals, and small helpers of the packet tests:
// a status/progress recorder and a UDP peer on 127.0.0.1.
#pragma once

#include "packet/Exchange.h"
#include "packet/PacketConstants.h"
#include "support/LoopbackSocket.h"
#include "support/ScriptedDevice.h"
#include "support/VirtualClock.h"

#include <bootloader/core/Frame.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Bootloader {

class CQVDBootLoaderTestAccess {
 public:
  explicit CQVDBootLoaderTestAccess(CQVDBootLoader& bootloader) : m(bootloader) {}

  // The steps run in the exchange of the device in m_CommsInterface, with the
  // reply time-out in m_PacketTimeOutMS, as an operation would give them.
  bool GetPacket() { return m.GetPacket(X(), CQVDBootLoader::Delivery::Sent, m.m_PacketTimeOutMS); }
  bool ReceiveAck() {
    return m.ReceiveAck(X(), CQVDBootLoader::Delivery::Sent, m.m_PacketTimeOutMS).IsAccepted();
  }
  // Without a device there is no exchange, and so no wake-up.
  void SendSerialBreak() {
    if (m.m_CommsInterface != nullptr) m.SendSerialBreak(X());
  }
  void Subscribe() { m.SubscribeForReceptionOnDevice(X()); }
  void UnSubscribe() { m.UnSubscribeForReceptionOnDevice(X()); }
  void SendProgressMessage(const std::string& s) { m.SendProgressMessage(s); }
  void SendProgressMessage(std::int32_t n, std::int32_t outof) { m.SendProgressMessage(n, outof); }
  void SendErrorProgressMessage() { m.SendErrorProgressMessage(); }
  std::uint8_t Crc8Step(std::uint8_t ucCrc, std::uint8_t ucByte) const {
    return m.CRC8_SingleByte(ucCrc, ucByte);
  }
  std::int32_t SendProgInitPacket(std::int32_t nApp, std::int32_t nSectors) {
    return One(m.SendProgInitPacket(X(), nApp, nSectors));
  }
  std::int32_t SendDownLoadPacket(std::uint32_t nAddress, const std::vector<std::uint8_t>& data) {
    return One(m.SendDownLoadPacket(X(), nAddress, data));
  }
  std::int32_t SendCommitPacket(std::uint8_t nSector, std::uint8_t ucCrc) {
    return One(m.SendCommitPacket(X(), nSector, ucCrc));
  }
  std::int32_t SendExtendedBootloadCommitPacket(std::uint8_t nSector, std::uint8_t ucCrc,
                                                std::uint8_t ucUnlock) {
    return One(m.SendExtendedBootloadCommitPacket(X(), nSector, ucCrc, ucUnlock));
  }
  std::int32_t SetBaudRate(std::int32_t nBaudRate) { return One(m.SetBaudRate(X(), nBaudRate)); }
  std::int32_t StartDataPhaseSpeed() { return m.ChooseDataPhaseSpeed(X()) ? 1 : 0; }
  std::int32_t GetBootloaderVersionInternal(SFirmwareVersionDetails* p) {
    return One(m.GetBootloaderVersionInternal(X(), p));
  }
  bool ReadSlotTable() { return m.GetApplicationDetails(X()).IsAccepted(); }
  std::int32_t SetAppDetails() { return One(m.SetAppDetails(X(), m.m_PacketTimeOutMS)); }
  bool LoadFileForProgramming(const std::string& szFileName) {
    if (m.m_CommsInterface == nullptr) return m.LoadFileForProgramming(szFileName, nullptr);
    const CQVDBootLoader::Exchange x = X();
    return m.LoadFileForProgramming(szFileName, &x);
  }
  std::string LoadedFileVersion() { return m.GetFileVersion(); }
  // The engine over the image loaded last: (true, false) seals with the
  // Commit, (true, true) with the Extended bootload commit, (false, false)
  // not at all.
  bool DownLoadApplicationInternal(bool bCommit, bool bBootLoader, std::uint8_t ucUnlock) {
    const CQVDBootLoader::Transfer transfer{.image = ProgData(),
                                            .nSizeOfProgFile = m.m_nSizeOfProgFile,
                                            .szVersion = {},
                                            .nDataPhaseBaudRate = m.m_DownloadBaudRate};
    const CQVDBootLoader::SectorSeal seal =
        !bCommit      ? CQVDBootLoader::SectorSeal::None()
        : bBootLoader ? CQVDBootLoader::SectorSeal::ExtendedBootloadCommit(ucUnlock)
                      : CQVDBootLoader::SectorSeal::Commit();
    return m.DownLoadApplicationInternal(X(), transfer, seal).IsAccepted();
  }
  std::int32_t SendBootloaderUpdateInitPacket(std::uint8_t* pucUnlock) {
    return One(m.SendBootloaderUpdateInitPacket(X(), pucUnlock));
  }
  std::int32_t SendBootloderUpdateCommit(std::uint8_t ucCrc, std::uint8_t ucUnlock) {
    return One(m.SendBootloderUpdateCommit(X(), ucCrc, ucUnlock));
  }

  ICommunicationDevice*& CommsInterface() { return m.m_CommsInterface; }
  ICommunicationDevice* DeviceForDestructor() const { return m.m_commsdeviceForDestructor; }
  std::int32_t& PacketTimeOutMS() { return m.m_PacketTimeOutMS; }
  bool& NewStyle() { return m.m_bNewStyleBootloading; }
  bool& BreakTempDisable() { return m.m_bBreakTempDisable; }
  bool Brenvik() const { return m.m_bBrenvik; }
  bool EnableBreak() const { return m.m_bEnableBreak; }
  bool EnableUNLKBreak() const { return m.m_bEnableUNLKBreak; }
  std::int32_t BreakLength() const { return m.m_nBreakLength; }
  std::int32_t& SystemDefinedApplications() { return m.m_nSystemDefinedApplications; }
  bool& GotAppDetails() { return m.m_bGotAppdetailsPriorToDownload; }
  std::int32_t SelectedApp() const { return m.m_SelectedApp; }
  std::int32_t SizeOfProgFile() const { return m.m_nSizeOfProgFile; }
  std::int32_t DownloadPacketSize() const { return m.mDownloadPacketSize; }
  std::int32_t DownloadBaudRate() const { return m.m_DownloadBaudRate; }
  bool RequestCancel() const { return m.m_RequestCancel.load(); }
  // The object's image buffer; empty until a file was loaded.
  std::span<const std::uint8_t> ProgData() const {
    return m.m_pProgData
               ? std::span<const std::uint8_t>(m.m_pProgData.get(), Packet::kProgDataBytes)
               : std::span<const std::uint8_t>();
  }
  const std::string& BootLoaderVersion() const { return m.m_BootLoaderVersion; }
  const std::array<std::uint8_t, 256>& Crc8Table() const { return m.m_ucCRC8Table; }
  std::array<AppStruct, 4>& AppDetails() { return m.sAppDetails; }
  const std::vector<std::uint8_t>& PacketData() const { return m.m_PacketData; }
  std::int32_t PacketSize() const { return m.m_PacketSize; }
  std::int32_t PacketState() {
    std::lock_guard<std::mutex> lock(m.m_parserMutex);
    return m.m_parser->State();
  }
  bool PacketReady() {
    std::lock_guard<std::mutex> lock(m.m_parserMutex);
    return m.m_bPacketReady;
  }

 private:
  CQVDBootLoader::Exchange X() const {
    return {*m.m_CommsInterface, Packet::IsNetworkDevice(m.m_CommsInterface)};
  }
  static std::int32_t One(const CQVDBootLoader::StepResult& result) {
    return result.IsAccepted() ? 1 : 0;
  }

  CQVDBootLoader& m;
};

}  // namespace Bootloader

namespace PacketTest {

// Collects status texts and progress values; safe to call from a reception thread.
class EventLog {
 public:
  void OnStatus(void* sender, const Kestrix::Communication::EventArgs& args) {
    const auto* p = dynamic_cast<const Bootloader::BootloaderStatusEventArgs*>(&args);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Events of another type give a null pointer from the cast; they add no text but still update
    // the sender and wake the waiters.
    if (p != nullptr) m_status.push_back(p->status);
    m_pLastSender = sender;
    m_cv.notify_all();
  }
  void OnProgress(void* sender, const Kestrix::Communication::EventArgs& args) {
    const auto* p = dynamic_cast<const Bootloader::BootloaderProgressEventArgs*>(&args);
    std::lock_guard<std::mutex> lock(m_mutex);
    // An error is stored as -1000 in place of its progress value, which keeps it in sequence with
    // the ordinary values and easy to tell from them.
    if (p != nullptr) m_progress.push_back(p->error ? -1000 : p->progress);
    m_pLastSender = sender;
  }
  // The handlers are bound to this object, so the log must exist for as long as the bootloader can
  // raise events.
  void Attach(Bootloader::IBootloader& b) {
    b.SubscribeForStatus(Kestrix::Communication::ReceiveData(this, &EventLog::OnStatus));
    b.SubscribeForProgress(Kestrix::Communication::ReceiveData(this, &EventLog::OnProgress));
  }
  // Returns a copy made under the lock, so the caller can compare it while further events arrive.
  std::vector<std::string> Status() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
  }
  std::vector<int> Progress() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
  }
  void* LastSender() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pLastSender;
  }
  // The last sender is kept; only the texts and progress values go.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status.clear();
    m_progress.clear();
  }
  // Waits in real time until `szText` was reported.
  bool WaitForStatus(const std::string& szText, std::chrono::milliseconds timeout) {
    // The condition variable has to release the mutex while it waits, or OnStatus could never add
    // the text; that takes a unique_lock.
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate runs before the first wait and searches the whole list, so a text reported
    // earlier counts at once. Call Clear first to wait for a new occurrence.
    return m_cv.wait_for(lock, timeout, [&] {
      for (const auto& s : m_status)
        if (s == szText) return true;
      return false;
    });
  }

 private:
  // Guards both lists and the last sender, which the handlers write and the test reads.
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_status;
  std::vector<int> m_progress;
  void* m_pLastSender = nullptr;
};

// A UDP socket on 127.0.0.1 that plays the unit's end of a UDPPort.
class UdpPeer {
 public:
  [[nodiscard]] std::uint16_t Port() const { return m_socket.Port(); }
  // Sends one datagram to 127.0.0.1:nToPort.
  void SendTo(std::uint16_t nToPort, const std::vector<std::uint8_t>& bytes) const;
  // Receives one datagram, waiting at most `timeout`; empty on time-out.
  std::vector<std::uint8_t> Receive(std::chrono::milliseconds timeout) const;

 private:
  BootloaderTest::LoopbackSocket m_socket{BootloaderTest::LoopbackSocket::Kind::Datagram};
};

// A frame as the unit sends it.
inline std::vector<std::uint8_t> UnitFrame(std::uint8_t ucType,
                                           const std::vector<std::uint8_t>& payload) {
  // The layout is AA BF, the type, two size bytes with the high one first, the payload and a CRC
  // byte. The bootloader's own requests have the same layout, so tests also use this to build
  // expected frames.
  return Bootloader::Core::BuildFrame(Bootloader::Core::kCrc8Table, ucType, payload);
}
// The recorded calls as "time Kind value" lines, e.g. "350 Flush", "0 Baud 9600".
inline std::vector<std::string> Timeline(const BootloaderTest::ScriptedDevice& dev) {
  using Kind = BootloaderTest::ScriptedDevice::CallKind;
  std::vector<std::string> lines;
  for (const auto& c : dev.Calls()) {
    std::string s = std::to_string(c.nAtMS) + " ";
    // There is no default branch: a kind without a case would show as its time alone.
    switch (c.kind) {
      case Kind::Transmit:
        // A request sent at 200 ms reads "200 Tx AA BF 06 00 01 05 F2".
        s += "Tx " + BootloaderTest::ToHex(c.bytes);
        break;
      case Kind::Flush:
        s += "Flush";
        break;
      case Kind::SendBreak:
        s += "Break " + std::to_string(c.nValue);
        break;
      case Kind::SetBaudRate:
        s += "Baud " + std::to_string(c.nValue);
        break;
      case Kind::SetBreakState:
        s += "BreakState " + std::to_string(c.nValue);
        break;
      case Kind::Close:
        s += "Close";
        break;
      case Kind::Reconnect:
        s += "Reconnect";
        break;
      case Kind::Subscribe:
        s += "Subscribe";
        break;
      case Kind::UnSubscribe:
        s += "UnSubscribe";
        break;
    }
    lines.push_back(s);
  }
  return lines;
}

// The single payload byte decides: 0 accepts the request and 1 refuses it. Type 0x01 is also the
// Programming init in the other direction, so the type alone does not identify an acknowledgement.
inline std::vector<std::uint8_t> AckFrame() { return UnitFrame(0x01, {0x00}); }
inline std::vector<std::uint8_t> NackFrame() { return UnitFrame(0x01, {0x01}); }

}  // namespace PacketTest
