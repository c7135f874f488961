// Small senders for the text protocol's commands. Their results are not
// looked at: a command that did not go out shows up as a missing answer.
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace Bootloader::Legacy {

inline void TransmitBytes(Kestrix::Communication::ICommunicationDevice& device,
                          std::span<const std::uint8_t> bytes) {
  device.Transmit(bytes);
}

inline void TransmitByte(Kestrix::Communication::ICommunicationDevice& device,
                         std::uint8_t ucByte) {
  TransmitBytes(device, std::span<const std::uint8_t>(&ucByte, 1));
}

inline void TransmitText(Kestrix::Communication::ICommunicationDevice& device,
                         std::string_view szText) {
  TransmitBytes(device, std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(szText.data()), szText.size()));
}

}  // namespace Bootloader::Legacy
