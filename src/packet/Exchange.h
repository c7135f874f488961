// What the steps of one CQVDBootLoader operation share, passed down as
// arguments: the exchange with the unit (its device and transport), what a
// transfer sends, how the sector engine seals a sector, and what one request
// came to. The object's members keep only what outlives the operation.
#pragma once

#include "packet/NetworkDevice.h"

#include <bootloader/packet/CQVDBootLoader.h>

#include <cstdint>
#include <span>
#include <string>

namespace Bootloader {

// One operation's exchange, from subscribing to unsubscribing.
struct CQVDBootLoader::Exchange {
  ICommunicationDevice& device;
  // A UDPPort or AsynchronousNetworkClient: no wake-up, no speed change, a
  // pause after every frame taken.
  bool bNetwork = false;
};

// What became of one request: the unit accepted it, refused it (or answered
// with what is no acceptance), left it unanswered (so it may have landed), or
// the device refused it because its link is gone; Why() as the outcome says it.
class CQVDBootLoader::StepResult {
 public:
  static StepResult Accepted() { return StepResult(Outcome::Ok); }
  static StepResult Refused(Outcome eWhy = Outcome::UnitRejected) { return StepResult(eWhy); }
  // A step of several requests that failed for eWhy (eWhy not Ok).
  static StepResult Failed(Outcome eWhy) { return StepResult(eWhy); }
  // The answer that did not come: a time-out, or a link that is gone.
  static StepResult Missing(Delivery eSent) {
    return StepResult(eSent == Delivery::LinkGone ? Outcome::DeviceError : Outcome::NoAnswer);
  }

  [[nodiscard]] bool IsAccepted() const { return m_why == Outcome::Ok; }
  // No answer came to a request that the device took: it may have landed.
  [[nodiscard]] bool IsTimedOut() const { return m_why == Outcome::NoAnswer; }
  [[nodiscard]] bool IsLinkGone() const { return m_why == Outcome::DeviceError; }
  [[nodiscard]] Outcome Why() const { return m_why; }

 private:
  explicit StepResult(Outcome eWhy) : m_why(eWhy) {}
  Outcome m_why;
};

// What a download or bootloader update sends.
struct CQVDBootLoader::Transfer {
  // The image's bytes; bytes past them count as erased.
  std::span<const std::uint8_t> image;
  // Data bytes loaded (m_nSizeOfProgFile): the sector count and the image CRC follow it.
  std::int32_t nSizeOfProgFile = 0;
  std::string szVersion;
  // The line speed the data phase asked for (the download speed, or the
  // automatic choice).
  std::int32_t nDataPhaseBaudRate = 0;
};

// Where an operation's image comes from: a file to load, or a loaded image.
struct CQVDBootLoader::ImageSource {
  const std::string* pFileName = nullptr;
  const FirmwareImage* pImage = nullptr;
};

// How the sector engine seals each sector it has sent: not at all (an old
// style bootloader update, sealed once at its end), with the Commit (a
// download), or with the Extended bootload commit, which carries the unlock
// byte (a new style bootloader update).
struct CQVDBootLoader::SectorSeal {
  enum class Kind { None, Commit, ExtendedBootloadCommit };
  static SectorSeal None() { return {Kind::None, 0}; }
  static SectorSeal Commit() { return {Kind::Commit, 0}; }
  static SectorSeal ExtendedBootloadCommit(std::uint8_t cUnlock) {
    return {Kind::ExtendedBootloadCommit, cUnlock};
  }
  Kind eKind;
  std::uint8_t cUnlock;
};

// The exchange of one public operation: stores its device in m_CommsInterface,
// starts it at the reply time-out of its own transport (whatever an earlier
// operation on another device left), subscribes for reception, and
// unsubscribes on every way out, an exception included.
class CQVDBootLoader::ExchangeScope {
 public:
  ExchangeScope(CQVDBootLoader& owner, ICommunicationDevice& device)
      : m_owner(owner), m_exchange{device, Packet::IsNetworkDevice(&device)} {
    m_owner.m_CommsInterface = &device;
    m_owner.m_PacketTimeOutMS = m_owner.DefaultPacketTimeOutMS(m_exchange.bNetwork);
    try {
      m_owner.SubscribeForReceptionOnDevice(m_exchange);
    } catch (...) {
      m_owner.UnSubscribeForReceptionOnDevice(m_exchange);
      throw;
    }
  }
  ~ExchangeScope() { m_owner.UnSubscribeForReceptionOnDevice(m_exchange); }
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;

  [[nodiscard]] const Exchange& Get() const { return m_exchange; }

 private:
  CQVDBootLoader& m_owner;
  Exchange m_exchange;
};

// The reply time-out (m_PacketTimeOutMS) that the description gives one step,
// and the transport's default back on every way out.
class CQVDBootLoader::ScopedPacketTimeOut {
 public:
  ScopedPacketTimeOut(CQVDBootLoader& owner, std::int32_t nTimeOutMS, std::int32_t nRestoreMS)
      : m_owner(owner), m_restoreMS(nRestoreMS) {
    m_owner.m_PacketTimeOutMS = nTimeOutMS;
  }
  ~ScopedPacketTimeOut() { m_owner.m_PacketTimeOutMS = m_restoreMS; }
  ScopedPacketTimeOut(const ScopedPacketTimeOut&) = delete;
  ScopedPacketTimeOut& operator=(const ScopedPacketTimeOut&) = delete;

 private:
  CQVDBootLoader& m_owner;
  std::int32_t m_restoreMS;
};

// m_bBreakTempDisable for the span of a read-back within the exchange that a
// table write opened, still at the download speed; cleared on every way out.
class CQVDBootLoader::ScopedWakeUpSuppression {
 public:
  explicit ScopedWakeUpSuppression(CQVDBootLoader& owner)
      : m_owner(owner), m_previous(owner.m_bBreakTempDisable) {
    m_owner.m_bBreakTempDisable = true;
  }
  ~ScopedWakeUpSuppression() { m_owner.m_bBreakTempDisable = m_previous; }
  ScopedWakeUpSuppression(const ScopedWakeUpSuppression&) = delete;
  ScopedWakeUpSuppression& operator=(const ScopedWakeUpSuppression&) = delete;

 private:
  CQVDBootLoader& m_owner;
  bool m_previous;
};

}  // namespace Bootloader
