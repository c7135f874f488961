/*
 * Copies packets between plain bytes and DataByte elements as raw memory, which holds only while
 * DataByte is one byte wide.
 */
#include <bootloader/comms/DataPacket.h>

#include <cstring>

namespace Kestrix::Communication {

static_assert(sizeof(DataByte) == 1, "DataByte must stay one byte so packets copy as bytes");

DataPacket::DataPacket(std::span<const std::uint8_t> bytes) : RawData(bytes.size()) {
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!bytes.empty()) std::memcpy(RawData.data(), bytes.data(), bytes.size());
}

std::vector<std::uint8_t> DataPacket::GetBytes() const {
  std::vector<std::uint8_t> out(RawData.size());
  if (!out.empty()) std::memcpy(out.data(), RawData.data(), out.size());
  return out;
}

void DataPacket::PushData(const std::vector<DataByte>& data) {
  RawData.insert(RawData.end(), data.begin(), data.end());
}

}  // namespace Kestrix::Communication
