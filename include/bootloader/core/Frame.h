// The frame layer of the packet protocol as pure code: the CRC-8 table and
// step, the frame builder and the frame parser. No I/O and no clock, so the
// emulator, the fuzzers and the benchmarks use the same code as the host.
//
// Frame: AA BF, type, payload size (big-endian 16 bits), payload, CRC-8 over
// type, size and payload. CRC-8 is the 1-Wire one: reflected polynomial 0x8C,
// initial value 0, no final XOR.
#pragma once

#include <bootloader/core/PacketProtocol.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Bootloader::Core {

// A CRC-8 lookup table: entry i is the CRC of the single byte i.
using Crc8Table = std::array<std::uint8_t, 256>;

// T[i] is the CRC-8 of the single byte i.
constexpr Crc8Table BuildCrc8Table() {
  Crc8Table table{};
  for (unsigned i = 0; i < table.size(); ++i) {
    auto ucCrc = static_cast<std::uint8_t>(i);
    for (int nBit = 0; nBit < 8; ++nBit) {
      ucCrc = (ucCrc & 1U) != 0 ? static_cast<std::uint8_t>((ucCrc >> 1) ^ 0x8CU)
                                : static_cast<std::uint8_t>(ucCrc >> 1);
    }
    table[i] = ucCrc;
  }
  return table;
}

// The table as a constant, for code that has no object of its own to keep one.
inline constexpr Crc8Table kCrc8Table = BuildCrc8Table();

// One CRC step over a byte.
constexpr std::uint8_t Crc8Step(const Crc8Table& table, std::uint8_t ucCrc, std::uint8_t ucByte) {
  return table[static_cast<std::uint8_t>(ucCrc ^ ucByte)];
}

// Tables for eight bytes a step: slice k holds the CRC-8 of each byte value
// followed by k zero bytes. The CRC is linear, so the CRC of eight bytes is the
// XOR of one lookup per byte, and only the first depends on the running CRC.
using Crc8Slices = std::array<Crc8Table, 8>;

// The eight slices of `table`, for Crc8Wide.
constexpr Crc8Slices BuildCrc8Slices(const Crc8Table& table) {
  Crc8Slices slices{};
  slices[0] = table;
  for (std::size_t k = 1; k < slices.size(); ++k) {
    for (std::size_t v = 0; v < table.size(); ++v) slices[k][v] = table[slices[k - 1][v]];
  }
  return slices;
}

// The slices of kCrc8Table, as a constant.
inline constexpr Crc8Slices kCrc8Slices = BuildCrc8Slices(kCrc8Table);

// The CRC-8 of `data`, continuing from `ucCrc`, with kCrc8Slices: the value of
// the byte step with kCrc8Table, at several times its speed on long buffers.
std::uint8_t Crc8Wide(std::span<const std::uint8_t> data, std::uint8_t ucCrc = 0);

// The CRC-8 of `data`, continuing from `ucCrc`. A long buffer with the CRC-8
// table itself goes the wide way; any other table is stepped byte by byte.
std::uint8_t Crc8(const Crc8Table& table, std::span<const std::uint8_t> data,
                  std::uint8_t ucCrc = 0);

// A whole frame of `ucType` around `payload`; empty when the payload does not
// fit the 16-bit size field.
std::vector<std::uint8_t> BuildFrame(const Crc8Table& table, std::uint8_t ucType,
                                     std::span<const std::uint8_t> payload);

// Bytes in, frames out. The state carries over between calls, so a frame may
// come split over any number of chunks. Feed stops after each completed frame
// and after each CRC mismatch, telling how many bytes it took; the caller
// decides what becomes of the rest (the host drops it after a frame).
//
// A size field of 0 makes a complete frame with an empty payload: the byte after
// the size field is its CRC.
class FrameParser {
 public:
  // Why Feed returned.
  enum class Stop {
    EndOfData,  // every byte was taken and no frame completed
    Frame,      // a frame completed with a good CRC: its payload is readable
    CrcError,   // a frame completed with a CRC that does not match
  };
  // What Feed did.
  struct Result {
    Stop eStop;             // why it returned
    std::size_t nConsumed;  // the bytes it took, from the start of the data
  };

  // The table must outlive the parser.
  explicit FrameParser(const Crc8Table& table) : m_table(&table), m_wideCrc(table == kCrc8Table) {}

  // Takes bytes until a frame completes, a CRC fails or the data ends.
  Result Feed(std::span<const std::uint8_t> data);

  // Abandons a partly received frame; the last payload stays readable.
  void Reset() { m_PacketState = kStateSync1; }

  // 0 sync 1, 1 sync 2, 2 type, 3 size high, 4 size low, 5 payload, 6 CRC.
  [[nodiscard]] std::int32_t State() const { return m_PacketState; }
  // Payload of the frame being received or last received, and its size field.
  //@{
  [[nodiscard]] std::span<const std::uint8_t> Payload() const { return m_PacketData; }
  [[nodiscard]] std::int32_t Size() const { return m_PacketSize; }
  //@}
  // Payload bytes still to come, and the bytes of it received so far.
  //@{
  [[nodiscard]] std::int32_t CountDown() const { return m_PacketCntDown; }
  [[nodiscard]] std::int32_t DataIndex() const { return m_PacketDataIndex; }
  //@}
  // The CRC over the frame's bytes so far (type, size, payload).
  [[nodiscard]] std::uint8_t RunningCrc() const { return m_PacketCRC; }

  // The values of State(), in the order of a frame's fields.
  //@{
  static constexpr std::int32_t kStateSync1 = 0;
  static constexpr std::int32_t kStateSync2 = 1;
  static constexpr std::int32_t kStateType = 2;
  static constexpr std::int32_t kStateSizeHigh = 3;
  static constexpr std::int32_t kStateSizeLow = 4;
  static constexpr std::int32_t kStatePayload = 5;
  static constexpr std::int32_t kStateCrc = 6;
  //@}

 private:
  const Crc8Table* m_table;
  bool m_wideCrc;  // the table is the CRC-8 table: payloads go the wide way
  std::int32_t m_PacketState = kStateSync1;
  std::uint8_t m_PacketCRC = 0;
  std::int32_t m_PacketSize = 0;
  std::int32_t m_PacketCntDown = 0;
  std::vector<std::uint8_t> m_PacketData;
  std::int32_t m_PacketDataIndex = 0;
};

}  // namespace Bootloader::Core
