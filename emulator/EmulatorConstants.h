// Fixed values of the emulated units and of their transport, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Bootloader::Emulator {

// Both protocols.
inline constexpr std::int32_t kMaxSlots = 4;
inline constexpr std::size_t kSlotFlashBytes = 2 * 1024 * 1024;

// Packet protocol (the frame layout and message types are the host's, in
// packet/PacketConstants.h).
inline constexpr std::size_t kSectorBytes = 65536;
inline constexpr std::size_t kMaxSectors = kSlotFlashBytes / kSectorBytes;
inline constexpr std::uint8_t kAckRejected = 0x01;
inline constexpr std::uint8_t kFlashErasedByte = 0xFF;

// Text protocol.
inline constexpr std::size_t kTextNameBytes = 52;
inline constexpr std::uint8_t kTextProbe = 0x05;
inline constexpr std::uint8_t kTextProbeAck = 0x06;
inline constexpr std::uint8_t kTextProbeNak = 0x15;
inline constexpr std::uint8_t kTextVersionQuery = '?';
inline constexpr std::uint8_t kTextActiveQuery = '!';
inline constexpr std::uint8_t kTextCrcQuery = 'S';
inline constexpr std::uint8_t kTextEraseFirst = 'a';
inline constexpr std::uint8_t kTextDownloadStart0 = 0x08;
inline constexpr std::uint8_t kTextDownloadStart1 = 0xAA;
inline constexpr std::size_t kTextBlockBytes = 128;
inline constexpr std::int32_t kTextCommandBaudRate = 9600;
// Longer than the host's pause after the first block of a sector (1000 ms plus
// one block time), shorter than its wait for the answer after the last block.
inline constexpr std::int32_t kTextQuietPauseMS = 1800;

// Transport.
inline constexpr const char* kLoopbackAddress = "127.0.0.1";
inline constexpr std::int32_t kUdpSilenceAfterCloseMS = 5000;
inline constexpr std::int32_t kPollSliceMS = 50;
inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kMaxDatagramBytes = 65536;

}  // namespace Bootloader::Emulator
