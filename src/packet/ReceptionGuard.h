// Reception for the span of one public operation: subscribes on construction
// and unsubscribes on every way out, an exception included.
#pragma once

#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootloader {

class CQVDBootLoader::ReceptionGuard {
 public:
  explicit ReceptionGuard(CQVDBootLoader& owner) : m_owner(owner) {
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
