// Received bytes as the devices hand them over: a DataPacket is an ordered list
// of DataByte. It owns its bytes; copies are deep.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Kestrix::Communication {

// One received byte.
struct DataByte {
  std::uint8_t Data = 0;  // the byte's value
};

// The bytes of one received chunk, in order.
class DataPacket {
 public:
  // An empty packet.
  DataPacket() = default;
  // A packet of a copy of `data`.
  explicit DataPacket(const std::vector<DataByte>& data) : RawData(data) {}
  // Convenience for devices: wraps raw bytes without a per-byte conversion loop
  // in the caller.
  explicit DataPacket(std::span<const std::uint8_t> bytes);

  // All bytes, in order.
  [[nodiscard]] std::vector<std::uint8_t> GetBytes() const;
  // Appends a copy of `data` at the end.
  void PushData(const std::vector<DataByte>& data);
  // Drops every byte.
  void Clear() { RawData.clear(); }

  // The bytes, in order.
  std::vector<DataByte> RawData;
};

}  // namespace Kestrix::Communication
