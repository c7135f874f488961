// What a unit will record of an image file, read with the very loaders that the
// variants send with: for a host that checks a slot against a file (`bootload
// verify`), sizes a progress display, or shows a file's version without a
// unit. Nothing here talks to a device or raises an event.
//
// Both functions read the file themselves and throw nothing; a file that the
// loader refuses (or that cannot be read) gives no facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Bootloader {

// The packet protocol's reading of a file (CQVDBootLoader's loader): what a
// download of it sends and writes into the slot's table entry.
struct PacketImageFacts {
  // The image's extent, the table entry's length; the download sends
  // nSectors sectors of 64 KiB covering it.
  //@{
  std::int32_t nLength = 0;
  std::int32_t nSectors = 0;
  //@}
  // The CRC-8 over the image's first nLength bytes (gaps 0xFF): the entry's CRC.
  std::uint8_t ucCrc8 = 0;
  // The version text (52 characters, as the image holds them; empty when
  // there is none, and a download then refuses the file).
  std::string szVersion;
  // The name that the unit's table shows for it, as the slot listing cleans it.
  std::string szSlotName;
};

// The packet loader's facts of the file at szPath; nullopt when the file
// cannot be read or the loader refuses it.
std::optional<PacketImageFacts> ReadPacketImageFacts(const std::string& szPath);

// The base reader's reading of a file (LegacyBootloader, SimulationBootloader).
struct BaseImageFacts {
  // The bytes a text-protocol unit receives, in order.
  std::vector<std::uint8_t> image;
  // The checksum such a unit reports after the download.
  std::uint16_t uTextChecksum = 0;
  // The version text of every marker, as GetFileVersion gives it.
  std::string szVersion;
};

// The base reader's facts of the file at szPath; nullopt when the file
// cannot be read or the reader refuses it.
std::optional<BaseImageFacts> ReadBaseImageFacts(const std::string& szPath);

}  // namespace Bootloader
