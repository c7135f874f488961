#include "PacketUnit.h"

#include "StateJson.h"

#include <bootloader/core/LineSpeeds.h>
#include <bootloader/core/PacketProtocol.h>
#include <bootloader/core/SlotRecord.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace Bootloader::Emulator {

namespace {

namespace P = Bootloader::Core;

std::string Hex2(std::uint8_t uc) {
  char sz[8];
  std::snprintf(sz, sizeof sz, "0x%02X", static_cast<unsigned>(uc));
  return sz;
}

std::string Hex8(std::uint32_t n) {
  char sz[16];
  std::snprintf(sz, sizeof sz, "0x%08X", static_cast<unsigned>(n));
  return sz;
}

// The unsigned type makes the shift work on the plain 16-bit pattern: -2 is 0xFFFE, so High gives
// 0xFF and Low gives 0xFE.
std::uint8_t High(std::int16_t n) {
  return static_cast<std::uint8_t>(static_cast<std::uint16_t>(n) >> 8);
}
std::uint8_t Low(std::int16_t n) {
  return static_cast<std::uint8_t>(static_cast<std::uint16_t>(n) & 0xFFU);
}

std::string TypeName(std::uint8_t ucType) {
  switch (ucType) {
    case P::kMsgProgrammingInit:
      return "programming init";
    case P::kMsgData:
      return "data packet";
    case P::kMsgCommit:
      return "commit";
    case P::kMsgSetApplicationDetails:
      return "slot-table write";
    case P::kMsgSetBaudRate:
      return "set baud rate";
    case P::kMsgBootloaderUpdateInit:
      return "bootloader-update init";
    case P::kMsgBootloaderUpdateCommit:
      return "bootloader-update commit";
    case P::kMsgExtendedBootloadCommit:
      return "extended commit";
    default:
      return "message type " + Hex2(ucType);
  }
}

}  // namespace

// Runs a CRC-8 from 0 over nine bytes: the words in the order 2, 1, 3, 0, each high byte first,
// then the mask. The order is part of the result, so a host must use the same one to get a
// matching byte.
std::uint8_t DeriveUnlockByte(const std::array<std::int16_t, 4>& nVersionWord,
                              std::uint8_t ucUnlockMask) {
  std::uint8_t ucCrc = 0;
  for (const int nWord : {2, 1, 3, 0}) {
    ucCrc = P::Crc8Step(P::kCrc8Table, ucCrc, High(nVersionWord[static_cast<std::size_t>(nWord)]));
    ucCrc = P::Crc8Step(P::kCrc8Table, ucCrc, Low(nVersionWord[static_cast<std::size_t>(nWord)]));
  }
  return P::Crc8Step(P::kCrc8Table, ucCrc, ucUnlockMask);
}

// Needs exactly four numbers with points between them: "1.2.3" fails at the missing point and
// "1.2.3.4.5" at the end test. nVersionWord is written on success only.
bool ParseVersionWords(const std::string& szVersion, std::array<std::int16_t, 4>& nVersionWord) {
  std::array<std::int16_t, 4> nParsed{};
  const char* p = szVersion.data();
  const char* const pEnd = p + szVersion.size();
  for (std::size_t i = 0; i < nParsed.size(); ++i) {
    if (i > 0) {
      if (p == pEnd || *p != '.') return false;
      ++p;
    }
    std::int32_t nValue = 0;
    auto [pNext, ec] = std::from_chars(p, pEnd, nValue);
    // The range covers both the signed and the unsigned way to write a 16-bit word, so "-1" and
    // "65535" store the same value.
    if (ec != std::errc() || nValue < -32768 || nValue > 65535) return false;
    nParsed[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(nValue));
    p = pNext;
  }
  if (p != pEnd) return false;
  nVersionWord = nParsed;
  return true;
}

PacketUnit::PacketUnit(const PacketUnitConfig& config)
    : m_config(config),
      m_faults(config.faults),
      m_parser(P::kCrc8Table),
      m_slots(static_cast<std::size_t>(std::clamp(config.nSlots, 1, kMaxSlots))),
      m_unlockByte(DeriveUnlockByte(config.nVersionWord, config.ucUnlockMask)) {
  m_config.nSlots = static_cast<std::int32_t>(m_slots.size());
  // A unit fresh from the factory: erased flash, so every record reads as 0xFF.
  for (Slot& slot : m_slots) slot.record.fill(kFlashErasedByte);
}

// Only records the reason for the report. The caller must still refuse the request itself.
void PacketUnit::Fail(std::string szCheck, std::string szWhy) {
  m_failedChecks.push_back({std::move(szCheck), std::move(szWhy)});
}

std::vector<std::uint8_t> PacketUnit::Feed(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  m_answerDelayMS = 0;
  m_repeat.clear();
  m_repeatAfterMS = 0;
  std::span<const std::uint8_t> rest = bytes;
  while (!rest.empty() && !m_closeRequested) {
    // The parser does not keep the type byte, so it is fed up to the type byte
    // in small steps and the type is taken on the way.
    std::span<const std::uint8_t> chunk = rest;
    switch (m_parser.State()) {
      case P::FrameParser::kStateSync1: {
        const auto it = std::find(rest.begin(), rest.end(), P::kSyncByte1);
        chunk = rest.first(it == rest.end() ? rest.size()
                                            : static_cast<std::size_t>(it - rest.begin()) + 1);
        break;
      }
      case P::FrameParser::kStateSync2:
        chunk = rest.first(1);
        break;
      case P::FrameParser::kStateType:
        m_frameType = rest.front();
        chunk = rest.first(1);
        break;
      default:
        break;
    }
    const auto result = m_parser.Feed(chunk);
    rest = rest.subspan(std::max<std::size_t>(result.nConsumed, 1));
    if (result.eStop == P::FrameParser::Stop::Frame) {
      Request(m_frameType, m_parser.Payload(), out);
    } else if (result.eStop == P::FrameParser::Stop::CrcError) {
      Fail("frame CRC", TypeName(m_frameType) + " with a payload of " +
                            std::to_string(m_parser.Size()) + " bytes: wrong CRC-8, not answered");
    }
  }
  return out;
}

void PacketUnit::Reply(std::vector<std::uint8_t>& out, std::uint8_t ucType,
                       std::span<const std::uint8_t> payload) {
  if (m_faults.DropAnswerTo(ucType)) return;
  std::vector<std::uint8_t> frame = P::BuildFrame(P::kCrc8Table, ucType, payload);
  if (m_faults.CorruptCrcOf(ucType)) frame.back() ^= 0xFF;
  m_answerDelayMS = std::max(m_answerDelayMS, m_faults.AnswerDelayMSFor(ucType));
  if (const std::int32_t nAfterMS = m_faults.DuplicateAfterMSFor(ucType); nAfterMS >= 0) {
    m_repeat.insert(m_repeat.end(), frame.begin(), frame.end());
    m_repeatAfterMS = std::max(m_repeatAfterMS, nAfterMS);
  }
  out.insert(out.end(), frame.begin(), frame.end());
}

void PacketUnit::Request(std::uint8_t ucType, std::span<const std::uint8_t> payload,
                         std::vector<std::uint8_t>& out) {
  if (ucType != P::kMsgSetBaudRate) m_pendingBaudCode = -1;

  if (ucType == P::kMsgGetBootloaderVersion) {
    const auto& w = m_config.nVersionWord;
    const std::array<std::uint8_t, P::kVersionReplyBytes> reply{
        High(w[3]), Low(w[3]), High(w[2]), Low(w[2]), High(w[1]), Low(w[1]), High(w[0]), Low(w[0])};
    Reply(out, ucType, reply);
    return;
  }
  if (ucType == P::kMsgGetApplicationDetails) {
    std::vector<std::uint8_t> reply;
    for (const Slot& slot : m_slots)
      reply.insert(reply.end(), slot.record.begin(), slot.record.end());
    Reply(out, ucType, reply);
    return;
  }

  const bool bData = ucType == P::kMsgData;
  if (bData && m_faults.CloseLink()) {
    // The link goes down while this packet comes in: neither stored nor answered.
    m_closeRequested = true;
    return;
  }
  if (ucType == P::kMsgSetBaudRate && !payload.empty() && m_pendingBaudCode != payload[0]) {
    // The first of the pair comes at the old speed: the unit switches its line
    // and answers the repeat at the new speed. Answering both would leave a
    // stale acknowledgement in front of the next request's.
    if (SetBaudRate(payload))
      m_pendingBaudCode = payload[0];
    else
      Reply(out, ucType, std::array<std::uint8_t, 1>{kAckRejected});
    return;
  }
  m_pendingBaudCode = -1;
  bool bAccepted = false;
  if (!m_faults.RejectRequestOf(ucType)) bAccepted = Apply(ucType, payload);
  const std::array<std::uint8_t, 1> ack{bAccepted ? P::kAckAccepted : kAckRejected};
  Reply(out, ucType, ack);
}

// Chooses the handler by type and returns its verdict. An unknown type is recorded and refused, so
// the host still gets a rejection instead of silence.
bool PacketUnit::Apply(std::uint8_t ucType, std::span<const std::uint8_t> payload) {
  switch (ucType) {
    case P::kMsgProgrammingInit:
      return ProgInit(payload);
    case P::kMsgData:
      return Data(payload);
    case P::kMsgCommit:
      return Commit(payload);
    case P::kMsgSetApplicationDetails:
      return SetAppDetails(payload);
    case P::kMsgSetBaudRate:
      return SetBaudRate(payload);
    case P::kMsgBootloaderUpdateInit:
      return BootUpdateInit(payload);
    case P::kMsgBootloaderUpdateCommit:
      return BootUpdateCommit(payload);
    case P::kMsgExtendedBootloadCommit:
      return ExtendedCommit(payload);
    default:
      Fail("message type", Hex2(ucType) + " is not a request of the unit");
      return false;
  }
}

// Sets a lower bound only: handlers with fixed fields ignore surplus bytes.
bool PacketUnit::CheckPayload(const char* szCheck, std::span<const std::uint8_t> payload,
                              std::size_t nMin) {
  if (payload.size() >= nMin) return true;
  Fail(szCheck, "payload of " + std::to_string(payload.size()) + " bytes, at least " +
                    std::to_string(nMin) + " expected");
  return false;
}

// Covers the full 65536 bytes, so the part of a sector that was never sent counts as 0xFF and the
// host's CRC must include that padding. The flash must be at full size and nSector below
// kMaxSectors.
std::uint8_t PacketUnit::SectorCrc(const std::vector<std::uint8_t>& flash,
                                   std::size_t nSector) const {
  return P::Crc8(P::kCrc8Table, std::span<const std::uint8_t>(flash).subspan(nSector * kSectorBytes,
                                                                             kSectorBytes));
}

bool PacketUnit::ProgInit(std::span<const std::uint8_t> payload) {
  if (!CheckPayload("programming init", payload, 2)) return false;
  const std::int32_t nSlot = payload[0];
  const std::size_t nSectors = payload[1];
  if (nSlot >= m_config.nSlots) {
    Fail("programming init", "slot " + std::to_string(nSlot) + ": the unit has " +
                                 std::to_string(m_config.nSlots) + " slots");
    return false;
  }
  if (nSectors == 0 || nSectors > kMaxSectors) {
    Fail("programming init", "sector count " + std::to_string(nSectors) + ": a slot holds 1 to " +
                                 std::to_string(kMaxSectors) + " sectors");
    return false;
  }
  // The unit erases the slot's flash before it takes data.
  Slot& slot = m_slots[static_cast<std::size_t>(nSlot)];
  slot.flash.assign(kSlotFlashBytes, kFlashErasedByte);
  slot.nReceived = 0;
  slot.committed.assign(nSectors, false);
  m_mode = Mode::Application;
  m_progSlot = nSlot;
  m_progSectors = nSectors;
  return true;
}

bool PacketUnit::Data(std::span<const std::uint8_t> payload) {
  if (!CheckPayload("data packet", payload, P::kDataAddressBytes)) return false;
  const std::uint32_t nAddress = static_cast<std::uint32_t>(payload[0]) << 24 |
                                 static_cast<std::uint32_t>(payload[1]) << 16 |
                                 static_cast<std::uint32_t>(payload[2]) << 8 | payload[3];
  const auto data = payload.subspan(P::kDataAddressBytes);
  if (m_mode == Mode::Idle) {
    Fail("data packet",
         "address " + Hex8(nAddress) + ": no programming init or bootloader-update init before it");
    return false;
  }
  std::vector<std::uint8_t>& flash = m_mode == Mode::Application
                                         ? m_slots[static_cast<std::size_t>(m_progSlot)].flash
                                         : m_bootImage;
  const std::size_t nLimit =
      m_mode == Mode::Application ? m_progSectors * kSectorBytes : kSlotFlashBytes;
  if (nAddress > nLimit || data.size() > nLimit - nAddress) {
    Fail("data packet", "address " + Hex8(nAddress) + " + " + std::to_string(data.size()) +
                            " bytes: beyond the " + std::to_string(nLimit / kSectorBytes) +
                            " sectors announced");
    return false;
  }
  std::copy(data.begin(), data.end(), flash.begin() + nAddress);
  std::size_t& nReceived = m_mode == Mode::Application
                               ? m_slots[static_cast<std::size_t>(m_progSlot)].nReceived
                               : m_bootReceived;
  nReceived = std::max<std::size_t>(nReceived, nAddress + data.size());
  return true;
}

bool PacketUnit::Commit(std::span<const std::uint8_t> payload) {
  if (!CheckPayload("commit", payload, 2)) return false;
  const std::size_t nSector = payload[0];
  const std::uint8_t ucCrc = payload[1];
  if (m_mode != Mode::Application) {
    Fail("commit", "sector " + std::to_string(nSector) + ": no programming init before it");
    return false;
  }
  if (nSector >= m_progSectors) {
    Fail("commit", "sector " + std::to_string(nSector) + ": the init announced " +
                       std::to_string(m_progSectors) + " sectors");
    return false;
  }
  const std::uint8_t ucComputed =
      SectorCrc(m_slots[static_cast<std::size_t>(m_progSlot)].flash, nSector);
  if (ucComputed != ucCrc) {
    Fail("commit", "sector " + std::to_string(nSector) + ": CRC " + Hex2(ucCrc) + " sent, " +
                       Hex2(ucComputed) + " over the received bytes");
    return false;
  }
  m_slots[static_cast<std::size_t>(m_progSlot)].committed[nSector] = true;
  return true;
}

bool PacketUnit::ExtendedCommit(std::span<const std::uint8_t> payload) {
  if (!CheckPayload("extended commit", payload, 3)) return false;
  const std::uint8_t ucCrc = payload[0];
  const std::uint8_t ucUnlock = payload[1];
  const std::size_t nSector = payload[2];
  if (m_mode != Mode::Bootloader) {
    Fail("extended commit",
         "sector " + std::to_string(nSector) + ": no accepted bootloader-update init before it");
    return false;
  }
  if (ucUnlock != m_unlockByte) {
    Fail("extended commit", "sector " + std::to_string(nSector) + ": unlock byte " +
                                Hex2(ucUnlock) + ", expected " + Hex2(m_unlockByte));
    return false;
  }
  if (nSector >= kMaxSectors) {
    Fail("extended commit", "sector " + std::to_string(nSector) + ": beyond the flash");
    return false;
  }
  const std::uint8_t ucComputed = SectorCrc(m_bootImage, nSector);
  if (ucComputed != ucCrc) {
    Fail("extended commit", "sector " + std::to_string(nSector) + ": CRC " + Hex2(ucCrc) +
                                " sent, " + Hex2(ucComputed) + " over the received bytes");
    return false;
  }
  ++m_bootSectorsCommitted;
  m_bootSectorCommitted[nSector] = true;
  return true;
}

// Replaces records from slot 0 upwards: 128 bytes overwrite slots 0 and 1 and leave the others
// alone. The size is checked before the first copy, so a refused write changes no record.
bool PacketUnit::SetAppDetails(std::span<const std::uint8_t> payload) {
  const std::size_t nRecords = payload.size() / P::kSlotRecordBytes;
  if (payload.size() % P::kSlotRecordBytes != 0 || nRecords == 0 ||
      nRecords > static_cast<std::size_t>(m_config.nSlots)) {
    Fail("slot-table write", "payload of " + std::to_string(payload.size()) + " bytes: 1 to " +
                                 std::to_string(m_config.nSlots) + " records of 64 bytes expected");
    return false;
  }
  for (std::size_t i = 0; i < nRecords; ++i) {
    const auto record = payload.subspan(i * P::kSlotRecordBytes, P::kSlotRecordBytes);
    std::copy(record.begin(), record.end(), m_slots[i].record.begin());
  }
  return true;
}

bool PacketUnit::SetBaudRate(std::span<const std::uint8_t> payload) {
  if (!CheckPayload("set baud rate", payload, 1)) return false;
  if (payload[0] >= P::kLineSpeeds.size()) {
    Fail("set baud rate", "rate code " + std::to_string(payload[0]) + " is not one of 0 to " +
                              std::to_string(P::kLineSpeeds.size() - 1));
    return false;
  }
  if (P::kLineSpeeds[payload[0]] > m_config.nMaxBaudRate) return false;
  m_baudRate = P::kLineSpeeds[payload[0]];
  return true;
}

bool PacketUnit::BootUpdateInit(std::span<const std::uint8_t> payload) {
  if (!CheckPayload("bootloader-update init", payload, 1)) return false;
  if (payload[0] != m_unlockByte) {
    Fail("bootloader-update init", "unlock byte " + Hex2(payload[0]) + ", expected " +
                                       Hex2(m_unlockByte) + " for this version and unlock mask");
    return false;
  }
  m_bootImage.assign(kSlotFlashBytes, kFlashErasedByte);
  m_bootReceived = 0;
  m_bootSectorCommitted.assign(kMaxSectors, false);
  m_mode = Mode::Bootloader;
  return true;
}

bool PacketUnit::BootUpdateCommit(std::span<const std::uint8_t> payload) {
  if (!CheckPayload("bootloader-update commit", payload, 2)) return false;
  const std::uint8_t ucCrc = payload[0];
  const std::uint8_t ucUnlock = payload[1];
  if (m_mode != Mode::Bootloader) {
    Fail("bootloader-update commit", "no accepted bootloader-update init before it");
    return false;
  }
  if (ucUnlock != m_unlockByte) {
    Fail("bootloader-update commit",
         "unlock byte " + Hex2(ucUnlock) + ", expected " + Hex2(m_unlockByte));
    return false;
  }
  const std::uint8_t ucComputed = SectorCrc(m_bootImage, 0);
  if (ucComputed != ucCrc) {
    Fail("bootloader-update commit", "CRC " + Hex2(ucCrc) + " sent, " + Hex2(ucComputed) +
                                         " over the first 65536 bytes received");
    return false;
  }
  ++m_bootloaderUpdates;
  m_mode = Mode::Idle;
  return true;
}

void PacketUnit::OnLinkOpened() {
  m_parser.Reset();
  m_pendingBaudCode = -1;
}

bool PacketUnit::TakeLinkCloseRequest() {
  const bool bRequested = m_closeRequested;
  m_closeRequested = false;
  return bRequested;
}

// A slot number out of range, negative ones included, makes at() throw std::out_of_range. The same
// holds for the other accessors that take a slot.
Bootloader::Core::AppStruct PacketUnit::SlotRecord(std::int32_t nSlot) const {
  return P::DecodeSlotRecord(std::span<const std::uint8_t, P::kSlotRecordBytes>(
      m_slots.at(static_cast<std::size_t>(nSlot)).record));
}

void PacketUnit::SetSlotRecord(std::int32_t nSlot, const Bootloader::Core::AppStruct& app) {
  P::EncodeSlotRecord(app, std::span<std::uint8_t, P::kSlotRecordBytes>(
                               m_slots.at(static_cast<std::size_t>(nSlot)).record));
}

// Empty until the slot's first accepted init. The view points into the unit's own storage, so
// later data packets show through it.
std::span<const std::uint8_t> PacketUnit::SlotFlash(std::int32_t nSlot) const {
  return m_slots.at(static_cast<std::size_t>(nSlot)).flash;
}

std::size_t PacketUnit::ReceivedBytes(std::int32_t nSlot) const {
  return m_slots.at(static_cast<std::size_t>(nSlot)).nReceived;
}

std::size_t PacketUnit::CommittedSectors(std::int32_t nSlot) const {
  const auto& committed = m_slots.at(static_cast<std::size_t>(nSlot)).committed;
  return static_cast<std::size_t>(std::count(committed.begin(), committed.end(), true));
}

std::size_t PacketUnit::AnnouncedSectors(std::int32_t nSlot) const {
  return m_slots.at(static_cast<std::size_t>(nSlot)).committed.size();
}

// Trusts the length in the slot's record if it fits the flash, and otherwise falls back to the
// received bytes. With 131072 bytes received, a record length of 100000 gives 100000 bytes, and a
// length of -1 gives all 131072.
std::span<const std::uint8_t> PacketUnit::SlotImage(std::int32_t nSlot) const {
  const Slot& slot = m_slots.at(static_cast<std::size_t>(nSlot));
  if (slot.flash.empty()) return {};
  const std::int32_t nLength = SlotRecord(nSlot).nAppLength;
  const std::size_t nImage = nLength >= 0 && static_cast<std::size_t>(nLength) <= slot.flash.size()
                                 ? static_cast<std::size_t>(nLength)
                                 : slot.nReceived;
  return std::span<const std::uint8_t>(slot.flash).first(nImage);
}

std::span<const std::uint8_t> PacketUnit::BootloaderImage() const {
  return std::span<const std::uint8_t>(m_bootImage).first(m_bootReceived);
}

void PacketUnit::WriteStateJson(std::ostream& os) const {
  const auto& w = m_config.nVersionWord;
  os << "{\n  \"protocol\": \"packet\",\n  \"version\": \"" << w[0] << "." << w[1] << "." << w[2]
     << "." << w[3] << "\",\n  \"baudRate\": " << m_baudRate << ",\n  \"slotTable\": [";
  for (std::int32_t i = 0; i < m_config.nSlots; ++i) {
    const Bootloader::Core::AppStruct app = SlotRecord(i);
    const std::string szName(app.szAppName.begin(), app.szAppName.end());
    os << (i == 0 ? "\n" : ",\n") << "    {\"slot\": " << i
       << ", \"nAppLength\": " << app.nAppLength
       << ", \"nAppLengthInverse\": " << app.nAppLengthInverse << ", \"nActive\": " << app.nActive
       << ", \"nAppCRC\": " << app.nAppCRC << ", \"szAppName\": " << JsonString(szName) << "}";
  }
  os << "\n  ],\n  \"slots\": [";
  for (std::int32_t i = 0; i < m_config.nSlots; ++i) {
    const auto image = SlotImage(i);
    os << (i == 0 ? "\n" : ",\n") << "    {\"slot\": " << i
       << ", \"programmed\": " << (SlotFlash(i).empty() ? "false" : "true")
       << ", \"receivedBytes\": " << ReceivedBytes(i) << ", \"length\": " << image.size()
       << ", \"sha256\": \"" << Sha256Hex(image) << "\"}";
  }
  os << "\n  ],\n  \"sectorCommits\": [";
  for (std::int32_t i = 0; i < m_config.nSlots; ++i) {
    os << (i == 0 ? "\n" : ",\n") << "    {\"slot\": " << i
       << ", \"sectorsAnnounced\": " << AnnouncedSectors(i)
       << ", \"sectorsCommitted\": " << CommittedSectors(i) << "}";
  }
  const auto boot = BootloaderImage();
  os << "\n  ],\n  \"bootloader\": {\"updates\": " << m_bootloaderUpdates
     << ", \"sectorsCommitted\": " << m_bootSectorsCommitted
     << ", \"receivedBytes\": " << boot.size() << ", \"sha256\": \"" << Sha256Hex(boot) << "\"},\n";
  WriteFailedChecksJson(os, m_failedChecks);
  os << "\n}\n";
}

}  // namespace Bootloader::Emulator
