// Small senders for the text protocol's commands. A command that did not go
// out shows up as a missing answer; they say whether the device took it, for
// a link that is gone (interface/LinkGone.h).
#pragma once

#include <bootloader/comms/ICommunicationDevice.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace Bootloader::Legacy {

// A command byte or text as the bytes to send; they must outlive the use.
inline std::span<const std::uint8_t> ByteOf(const std::uint8_t& ucByte) {
  return std::span<const std::uint8_t>(&ucByte, 1);
}

inline std::span<const std::uint8_t> BytesOf(std::string_view szText) {
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(szText.data()),
                                       szText.size());
}

inline bool TransmitBytes(Kestrix::Communication::ICommunicationDevice& device,
                          std::span<const std::uint8_t> bytes) {
  return device.Transmit(bytes);
}

inline bool TransmitByte(Kestrix::Communication::ICommunicationDevice& device,
                         std::uint8_t ucByte) {
  return TransmitBytes(device, ByteOf(ucByte));
}

}  // namespace Bootloader::Legacy
