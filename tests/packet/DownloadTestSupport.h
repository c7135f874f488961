// Helpers of the download and update tests: a scripted unit that answers every
// request of a download (acknowledgements after a short delay), image files,
// and a compact timeline in which a Data packet shows as its address.
#pragma once

#include "PacketTestSupport.h"
#include "support/SRecordBuilder.h"

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace PacketTest {

// The unit's answer to one request.
// Lost: the unit takes the request as by default, but its answer never arrives.
enum class Answer { Default, Ack, Nack, Silent, Lost };

// One 64-byte slot record as the unit stores it.
inline BootloaderTest::Bytes SlotRecordBytes(std::uint32_t nLength, std::uint16_t nActive,
                                             const std::string& szName) {
  BootloaderTest::Bytes r(64, 0);
  for (int i = 0; i < 4; ++i) {
    r[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(nLength >> (24 - 8 * i));
    r[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(~nLength >> (24 - 8 * i));
  }
  r[9] = static_cast<std::uint8_t>(nActive);
  for (std::size_t i = 0; i < szName.size() && i < 52; ++i)
    r[12 + i] = static_cast<std::uint8_t>(szName[i]);
  return r;
}

// A unit in its bootloader: version and table replies after 20 ms, every other
// request acknowledged after 10 ms. The Set baud rate request is answered only
// when it arrives at the speed it asks for. A table write becomes the table.
// `fnAnswer(type, n)` may change the answer to the n-th request of a type
// (counted from 0).
struct FakeUnit {
  explicit FakeUnit(BootloaderTest::ScriptedDevice& device) : dev(device) {
    table = SlotRecordBytes(100, 1, "Old app");
    const BootloaderTest::Bytes second = SlotRecordBytes(0, 0, "");
    table.insert(table.end(), second.begin(), second.end());
  }

  BootloaderTest::Reply operator()(const BootloaderTest::Bytes& sent) {
    if (sent.size() < 6 || sent[0] != 0xAA || sent[1] != 0xBF) return {};
    const std::uint8_t ucType = sent[2];
    const int n = counts[ucType]++;
    Answer eAnswer = fnAnswer ? fnAnswer(ucType, n) : Answer::Default;
    if (eAnswer == Answer::Silent) return {};
    if (eAnswer == Answer::Nack) return {{nAckDelayMS, NackFrame()}};
    if (eAnswer == Answer::Default || eAnswer == Answer::Lost) {
      switch (ucType) {
        case 0x07:
          return {{20, UnitFrame(0x07, version)}};
        case 0x04:
          return {{20, UnitFrame(0x04, table)}};
        case 0x05:
          table.assign(sent.begin() + 5, sent.end() - 1);
          break;
        case 0x06: {
          const std::int32_t rates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};
          if (sent[5] > 6 || dev.BaudRate() != rates[sent[5]]) return {};
          break;
        }
        default:
          break;
      }
    }
    if (eAnswer == Answer::Lost) return {};
    return {{nAckDelayMS, AckFrame()}};
  }

  BootloaderTest::ScriptedDevice& dev;
  BootloaderTest::Bytes version = BootloaderTest::HexBytes("00 04 00 03 00 02 00 01");
  BootloaderTest::Bytes table;
  std::int64_t nAckDelayMS = 10;
  std::function<Answer(std::uint8_t, int)> fnAnswer;
  std::map<std::uint8_t, int> counts;
};

// An S-record file of `image` at address 0.
inline std::unique_ptr<BootloaderTest::TempFile> ImageFile(const std::vector<std::uint8_t>& image) {
  BootloaderTest::SRecordFileOptions options;
  options.nBytesPerLine = 64;
  return std::make_unique<BootloaderTest::TempFile>(BootloaderTest::SRecordFile(image, options));
}

// The image as the unit receives it: padded with 0xFF to whole sectors.
inline std::vector<std::uint8_t> Padded(const std::vector<std::uint8_t>& image,
                                        std::size_t nSectors) {
  std::vector<std::uint8_t> padded(nSectors * 65536, 0xFF);
  std::copy(image.begin(), image.end(), padded.begin());
  return padded;
}

inline std::uint8_t SectorCrc(const std::vector<std::uint8_t>& padded, std::size_t nSector) {
  return Bootloader::Core::Crc8(
      Bootloader::Core::kCrc8Table,
      std::span<const std::uint8_t>(padded.data() + 65536 * nSector, 65536));
}

// The 52 version characters that follow the marker at `nMarkerAt`.
inline std::string VersionAt(const std::vector<std::uint8_t>& image, std::size_t nMarkerAt = 16) {
  return std::string(image.begin() + static_cast<std::ptrdiff_t>(nMarkerAt + 4),
                     image.begin() + static_cast<std::ptrdiff_t>(nMarkerAt + 56));
}

struct DataPacket {
  std::uint32_t nAddress;
  BootloaderTest::Bytes data;
};

// The Data packets transmitted, in order.
inline std::vector<DataPacket> DataPackets(const BootloaderTest::ScriptedDevice& dev) {
  std::vector<DataPacket> packets;
  for (const auto& frame : dev.Transmitted()) {
    if (frame.size() < 10 || frame[2] != 0x02) continue;
    const std::uint32_t nAddress = (std::uint32_t{frame[5]} << 24) |
                                   (std::uint32_t{frame[6]} << 16) |
                                   (std::uint32_t{frame[7]} << 8) | frame[8];
    packets.push_back({nAddress, BootloaderTest::Bytes(frame.begin() + 9, frame.end() - 1)});
  }
  return packets;
}

inline std::vector<std::uint32_t> DataAddresses(const BootloaderTest::ScriptedDevice& dev) {
  std::vector<std::uint32_t> addresses;
  for (const auto& p : DataPackets(dev)) addresses.push_back(p.nAddress);
  return addresses;
}

// Frames of one type, without sync, type, size and CRC: their payloads.
inline std::vector<BootloaderTest::Bytes> Payloads(const BootloaderTest::ScriptedDevice& dev,
                                                   std::uint8_t ucType) {
  std::vector<BootloaderTest::Bytes> payloads;
  for (const auto& frame : dev.Transmitted()) {
    if (frame.size() >= 6 && frame[0] == 0xAA && frame[2] == ucType)
      payloads.emplace_back(frame.begin() + 5, frame.end() - 1);
  }
  return payloads;
}

// The timeline with long frames shortened: a Data packet as "Tx Data <address>",
// a table write as "Tx Table <records>".
inline std::vector<std::string> ShortTimeline(const BootloaderTest::ScriptedDevice& dev) {
  std::vector<std::string> lines = Timeline(dev);
  std::size_t nTx = 0;
  const auto transmitted = dev.Transmitted();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dev.Calls()[i].kind != BootloaderTest::ScriptedDevice::CallKind::Transmit) continue;
    const auto& frame = transmitted[nTx++];
    const std::string szAt = std::to_string(dev.Calls()[i].nAtMS) + " ";
    if (frame.size() > 10 && frame[2] == 0x02) {
      const std::uint32_t nAddress = (std::uint32_t{frame[5]} << 24) |
                                     (std::uint32_t{frame[6]} << 16) |
                                     (std::uint32_t{frame[7]} << 8) | frame[8];
      lines[i] = szAt + "Tx Data " + std::to_string(nAddress);
    } else if (frame.size() > 6 && frame[2] == 0x05) {
      lines[i] = szAt + "Tx Table " + std::to_string((frame.size() - 6) / 64);
    }
  }
  return lines;
}

// The number of calls of a kind.
inline std::size_t CountOf(const BootloaderTest::ScriptedDevice& dev,
                           BootloaderTest::ScriptedDevice::CallKind kind) {
  return dev.CallsOf(kind).size();
}

// How often `szText` was reported.
inline std::size_t Occurrences(const std::vector<std::string>& status, const std::string& szText) {
  return static_cast<std::size_t>(std::count(status.begin(), status.end(), szText));
}

}  // namespace PacketTest
