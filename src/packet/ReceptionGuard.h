// Reception for the span of one public operation: subscribes on construction
// and unsubscribes on every way out, an exception included. The operation
// starts with the reply time-out of its own device's transport, whatever an
// earlier operation on another device left.
#pragma once

#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootloader {

class CQVDBootLoader::ReceptionGuard {
 public:
  explicit ReceptionGuard(CQVDBootLoader& owner) : m_owner(owner) {
    m_owner.m_PacketTimeOutMS = m_owner.DefaultPacketTimeOutMS();
    try {
      m_owner.SubscribeForReceptionOnDevice();
    } catch (...) {
      m_owner.UnSubscribeForReceptionOnDevice();
      throw;
    }
  }
  ~ReceptionGuard() { m_owner.UnSubscribeForReceptionOnDevice(); }
  ReceptionGuard(const ReceptionGuard&) = delete;
  ReceptionGuard& operator=(const ReceptionGuard&) = delete;

 private:
  CQVDBootLoader& m_owner;
};

}  // namespace Bootloader
