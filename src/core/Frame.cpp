#include <bootloader/core/Frame.h>

#include <algorithm>
#include <cstring>

namespace Bootloader::Core {

namespace {

// Below this the byte step is as quick, and comparing a table costs more.
constexpr std::size_t kCrc8WideMinBytes = 64;
constexpr std::size_t kCrc8WideStepBytes = 8;

}  // namespace

// Gives the result of the byte step on s[0], but eight bytes at a time. Table s[k] serves the byte
// that has k more after it in the step, so the first byte uses s[7], and it alone takes in the
// running CRC.
std::uint8_t Crc8Wide(std::span<const std::uint8_t> data, std::uint8_t ucCrc) {
  const Crc8Slices& s = kCrc8Slices;
  const std::uint8_t* p = data.data();
  std::size_t nLeft = data.size();
  for (; nLeft >= kCrc8WideStepBytes; nLeft -= kCrc8WideStepBytes, p += kCrc8WideStepBytes) {
    ucCrc = static_cast<std::uint8_t>(s[7][ucCrc ^ p[0]] ^ s[6][p[1]] ^ s[5][p[2]] ^ s[4][p[3]] ^
                                      s[3][p[4]] ^ s[2][p[5]] ^ s[1][p[6]] ^ s[0][p[7]]);
  }
  for (; nLeft != 0; --nLeft, ++p) ucCrc = s[0][ucCrc ^ *p];
  return ucCrc;
}

std::uint8_t Crc8(const Crc8Table& table, std::span<const std::uint8_t> data, std::uint8_t ucCrc) {
  // The slices belong to one table, so any other must take the byte loop. The size is tested first
  // to spare short data the comparison.
  if (data.size() >= kCrc8WideMinBytes && table == kCrc8Table) return Crc8Wide(data, ucCrc);
  for (const std::uint8_t ucByte : data) ucCrc = table[ucCrc ^ ucByte];
  return ucCrc;
}

std::vector<std::uint8_t> BuildFrame(const Crc8Table& table, std::uint8_t ucType,
                                     std::span<const std::uint8_t> payload) {
  // An empty result means refused. It cannot be mistaken for an empty payload, which still yields
  // a frame of kFrameOverheadBytes.
  if (payload.size() > kMaxPayloadBytes) return {};
  const std::size_t nSize = payload.size();
  std::vector<std::uint8_t> frame(nSize + kFrameOverheadBytes);
  frame[0] = kSyncByte1;
  frame[1] = kSyncByte2;
  frame[2] = ucType;
  frame[3] = static_cast<std::uint8_t>(nSize >> 8);
  frame[4] = static_cast<std::uint8_t>(nSize & 0xFFU);
  if (nSize != 0) std::memcpy(frame.data() + kFrameHeaderBytes, payload.data(), nSize);
  // The sync bytes stay outside the CRC.
  frame[kFrameHeaderBytes + nSize] =
      Crc8(table, std::span<const std::uint8_t>(frame.data() + 2, nSize + 3));
  return frame;
}

FrameParser::Result FrameParser::Feed(std::span<const std::uint8_t> data) {
  const Crc8Table& table = *m_table;
  const std::uint8_t* const pData = data.data();
  const std::size_t nLength = data.size();
  std::size_t i = 0;
  while (i < nLength) {
    switch (m_PacketState) {
      case kStateSync1: {
        // Bytes outside a frame are skipped in one go.
        const void* pSync = std::memchr(pData + i, kSyncByte1, nLength - i);
        if (pSync == nullptr) return {Stop::EndOfData, nLength};
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(pSync) - pData) + 1;
        m_PacketState = kStateSync2;
        break;
      }
      case kStateSync2:
        // A second 0xAA here does not start a new frame.
        m_PacketState = pData[i++] == kSyncByte2 ? kStateType : kStateSync1;
        break;
      case kStateType:
        m_PacketCRC = table[pData[i++]];
        m_PacketState = kStateSizeHigh;
        break;
      case kStateSizeHigh: {
        const std::uint8_t ucByte = pData[i++];
        m_PacketSize = static_cast<std::int32_t>(ucByte) << 8;
        m_PacketCRC = table[m_PacketCRC ^ ucByte];
        m_PacketState = kStateSizeLow;
        break;
      }
      case kStateSizeLow: {
        const std::uint8_t ucByte = pData[i++];
        m_PacketSize |= ucByte;
        m_PacketCRC = table[m_PacketCRC ^ ucByte];
        m_PacketData.resize(static_cast<std::size_t>(m_PacketSize));
        m_PacketDataIndex = 0;
        m_PacketCntDown = m_PacketSize;
        m_PacketState = m_PacketSize == 0 ? kStateCrc : kStatePayload;
        break;
      }
      case kStatePayload: {
        const std::size_t nTake = std::min(nLength - i, static_cast<std::size_t>(m_PacketCntDown));
        std::uint8_t* pOut = m_PacketData.data() + m_PacketDataIndex;
        std::memcpy(pOut, pData + i, nTake);
        if (m_wideCrc && nTake >= kCrc8WideStepBytes) {
          m_PacketCRC = Crc8Wide(std::span<const std::uint8_t>(pOut, nTake), m_PacketCRC);
        } else {
          std::uint8_t ucCrc = m_PacketCRC;
          for (std::size_t k = 0; k < nTake; ++k) ucCrc = table[ucCrc ^ pOut[k]];
          m_PacketCRC = ucCrc;
        }
        i += nTake;
        m_PacketDataIndex += static_cast<std::int32_t>(nTake);
        m_PacketCntDown -= static_cast<std::int32_t>(nTake);
        if (m_PacketCntDown == 0) m_PacketState = kStateCrc;
        break;
      }
      case kStateCrc: {
        const std::uint8_t ucByte = pData[i++];
        m_PacketState = kStateSync1;
        return {ucByte == m_PacketCRC ? Stop::Frame : Stop::CrcError, i};
      }
      default:
        m_PacketState = kStateSync1;
        break;
    }
  }
  return {Stop::EndOfData, nLength};
}

}  // namespace Bootloader::Core
