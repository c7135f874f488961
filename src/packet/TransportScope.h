// Transport settings for the span of one step: each guard sets its value on
// construction and puts the given one back on every way out, an exception
// included, so that no step's setting reaches the next operation.
#pragma once

#include <bootloader/packet/CQVDBootLoader.h>

#include <cstdint>

namespace Bootloader {

// The reply time-out of the waits in the scope; nRestoreMS afterwards.
class CQVDBootLoader::ScopedPacketTimeOut {
 public:
  ScopedPacketTimeOut(CQVDBootLoader& owner, std::int32_t nTimeOutMS, std::int32_t nRestoreMS)
      : m_owner(owner), m_nRestoreMS(nRestoreMS) {
    m_owner.m_PacketTimeOutMS = nTimeOutMS;
  }
  ~ScopedPacketTimeOut() { m_owner.m_PacketTimeOutMS = m_nRestoreMS; }
  ScopedPacketTimeOut(const ScopedPacketTimeOut&) = delete;
  ScopedPacketTimeOut& operator=(const ScopedPacketTimeOut&) = delete;

 private:
  CQVDBootLoader& m_owner;
  std::int32_t m_nRestoreMS;
};

// The configured download speed, back on every way out of an operation whose
// automatic choice tried other speeds in its place.
class CQVDBootLoader::ScopedDownloadBaudRate {
 public:
  explicit ScopedDownloadBaudRate(CQVDBootLoader& owner)
      : m_owner(owner), m_nConfigured(owner.m_DownloadBaudRate) {}
  ~ScopedDownloadBaudRate() { m_owner.m_DownloadBaudRate = m_nConfigured; }
  ScopedDownloadBaudRate(const ScopedDownloadBaudRate&) = delete;
  ScopedDownloadBaudRate& operator=(const ScopedDownloadBaudRate&) = delete;

 private:
  CQVDBootLoader& m_owner;
  std::int32_t m_nConfigured;
};

// No wake-up sequence in the scope: a read-back within the exchange that a
// table write opened, still at the download speed.
class CQVDBootLoader::ScopedWakeUpSuppression {
 public:
  explicit ScopedWakeUpSuppression(CQVDBootLoader& owner)
      : m_owner(owner), m_bPrevious(owner.m_bBreakTempDisable) {
    m_owner.m_bBreakTempDisable = true;
  }
  ~ScopedWakeUpSuppression() { m_owner.m_bBreakTempDisable = m_bPrevious; }
  ScopedWakeUpSuppression(const ScopedWakeUpSuppression&) = delete;
  ScopedWakeUpSuppression& operator=(const ScopedWakeUpSuppression&) = delete;

 private:
  CQVDBootLoader& m_owner;
  bool m_bPrevious;
};

}  // namespace Bootloader
