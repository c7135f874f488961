// Received bytes as the devices hand them over: a DataPacket is an ordered list
// of DataByte. It owns its bytes; copies are deep.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Kestrix::Communication {

struct DataByte {
  std::uint8_t Data = 0;
};

class DataPacket {
 public:
  DataPacket() = default;
  explicit DataPacket(const std::vector<DataByte>& data) : RawData(data) {}
  // Convenience for devices: wraps raw bytes without a per-byte conversion loop
  // in the caller.
  explicit DataPacket(std::span<const std::uint8_t> bytes);

  // All bytes, in order.
  [[nodiscard]] std::vector<std::uint8_t> GetBytes() const;
  // Appends a copy of `data` at the end.
  void PushData(const std::vector<DataByte>& data);
  void Clear() { RawData.clear(); }

  std::vector<DataByte> RawData;
};

}  // namespace Kestrix::Communication
