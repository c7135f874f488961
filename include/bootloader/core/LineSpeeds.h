// The serial line speeds that the system knows, in bit/s: the one table that
// a serial line opens at, that the packet protocol's Set baud rate message
// numbers (its rate code is a speed's place here), and from which each
// variant's download speeds are taken.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace Bootloader::Core {

// Slowest first; the place of a speed is its rate code in the packet protocol.
inline constexpr std::array<std::int32_t, 7> kLineSpeeds = {2400,  4800,  9600,  19200,
                                                            38400, 57600, 115200};

// True for a speed of kLineSpeeds.
[[nodiscard]] constexpr bool IsLineSpeed(std::int32_t nBaudRate) {
  return std::find(kLineSpeeds.begin(), kLineSpeeds.end(), nBaudRate) != kLineSpeeds.end();
}

// The speeds of kLineSpeeds from nSlowest up (all of them for a speed below
// the slowest, none for one above the fastest).
[[nodiscard]] constexpr std::span<const std::int32_t> LineSpeedsFrom(std::int32_t nSlowest) {
  const auto first = std::lower_bound(kLineSpeeds.begin(), kLineSpeeds.end(), nSlowest);
  return {first, kLineSpeeds.end()};
}

// The packet protocol's rate code of a speed; empty for one outside kLineSpeeds.
[[nodiscard]] constexpr std::optional<std::uint8_t> LineSpeedCode(std::int32_t nBaudRate) {
  const auto* pSpeed = std::find(kLineSpeeds.begin(), kLineSpeeds.end(), nBaudRate);
  if (pSpeed == kLineSpeeds.end()) return std::nullopt;
  return static_cast<std::uint8_t>(pSpeed - kLineSpeeds.begin());
}

}  // namespace Bootloader::Core
