#include "Devices.h"

#include <bootloader/Bootloader.h>
#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootload {

namespace KC = Kestrix::Communication;

DeviceAddress ParseDeviceText(const std::string& szText) {
  if (szText.starts_with("udp:")) return {DeviceKind::Udp, szText.substr(4)};
  if (szText.starts_with("tcp:")) return {DeviceKind::Tcp, szText.substr(4)};
  return {DeviceKind::Serial, szText};
}

std::string DeviceText(const DeviceAddress& address) {
  switch (address.eKind) {
    case DeviceKind::Udp:
      return "udp:" + address.szWhere;
    case DeviceKind::Tcp:
      return "tcp:" + address.szWhere;
    case DeviceKind::Serial:
      break;
  }
  return address.szWhere;
}

std::unique_ptr<KC::ICommunicationDevice> OpenDevice(const DeviceAddress& address,
                                                     const char* szOption) {
  switch (address.eKind) {
    case DeviceKind::Serial:
      return std::make_unique<KC::SerialPort>(address.szWhere);
    case DeviceKind::Udp: {
      const auto [szHost, nPort] = SplitHostPort(address.szWhere, szOption);
      return std::make_unique<KC::UDPPort>(szHost, nPort);
    }
    case DeviceKind::Tcp: {
      const auto [szHost, nPort] = SplitHostPort(address.szWhere, szOption);
      return std::make_unique<Kestrix::AsynchronousNetworkClient>(szHost, nPort);
    }
  }
  return nullptr;
}

std::unique_ptr<Bootloader::IBootloader> MakeDeviceBootloader(Variant eVariant,
                                                              KC::ICommunicationDevice* pDevice,
                                                              const PacketWake& wake) {
  if (eVariant == Variant::Text) return std::make_unique<Bootloader::LegacyBootloader>();
  if (pDevice != nullptr) {
    return std::make_unique<Bootloader::CQVDBootLoader>(wake.bBreak, pDevice, wake.bBrenvik,
                                                        wake.nBreakMS, wake.bUnlock);
  }
  return std::make_unique<Bootloader::CQVDBootLoader>(wake.bBreak, wake.bUnlock);
}

}  // namespace Bootload
