// Fixed values of the real devices. Those of the OS links themselves (chunk
// sizes, the transmit stall rule, flush bounds) stand in platform/PlatformConstants.h.
#pragma once

#include <cstdint>

namespace Kestrix::Communication {

// A TCP connection attempt that is neither accepted nor refused ends after this.
inline constexpr int kConnectTimeOutMS = 5000;
// Line speed of a device until one is set.
inline constexpr std::int32_t kDefaultBaudRate = 9600;

}  // namespace Kestrix::Communication
