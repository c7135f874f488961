// The wake-up of CQVDBootLoader: the break/unlock sequence that goes in front
// of the first request of an exchange on a serial line (a line BREAK, or the
// unlock texts, at 9600 baud, then the style's pause), and that ends every
// exchange that raised the line speed. A network device needs none.
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"

#include <bootloader/packet/CQVDBootLoader.h>

namespace Bootloader {

void CQVDBootLoader::SendSerialBreak(const Exchange& x) {
  if (x.bNetwork) return;
  ICommunicationDevice& device = x.device;
  if (!m_bBreakTempDisable) {
    device.BaudRate(Packet::kWakeBaudRate);
    if (m_bEnableBreak) {
      if (m_bEnableUNLKBreak) {
        const auto wake =
            std::span(reinterpret_cast<const std::uint8_t*>(Packet::kUnlockWakeText.data()),
                      Packet::kUnlockWakeText.size());
        const auto unlock =
            std::span(reinterpret_cast<const std::uint8_t*>(Packet::kUnlockCommandText.data()),
                      Packet::kUnlockCommandText.size());
        device.Transmit(wake);
        GetClock().SleepMS(Packet::kBetweenUnlockTextsMS);
        device.Transmit(unlock);
      } else {
        device.SendBreak(m_nBreakLength);
      }
      GetClock().SleepMS(m_bNewStyleBootloading ? Packet::kAfterWakeNewStyleMS
                                                : Packet::kAfterWakeOldStyleMS);
    }
    device.Flush();
  }
  GetClock().SleepMS(Packet::kAfterBreakSequenceMS);
}

}  // namespace Bootloader
