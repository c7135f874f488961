// A fleet manifest: the units of a production line or a field visit, in TOML.
// [defaults] sets any unit key once; each [[unit]] gives its id and device and
// may override any default. Every key is documented in README.md ("Fleets").
#pragma once

#include "Devices.h"
#include "Operations.h"
#include "Options.h"

#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/interface/FirmwareImage.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Bootload {

// A manifest that cannot be read or holds a wrong key or value: exit 2. The
// text names the file, and the line and column where the parser knows them.
struct ManifestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A manifest's `operation`: one of the operations a fleet runs
// (OperationSpec::bFleet).
using FleetOperation = Operation;

struct ManifestUnit {
  std::string szId;
  std::string szDevice;  // as written: a serial path, udp:HOST:PORT or tcp:HOST:PORT
  Kestrix::Communication::DeviceAddress device;
  Variant eVariant = Variant::Packet;
  Operation eOperation = Operation::Download;
  std::int32_t nSlot = 0;
  // Absolute (relative ones are taken from the manifest's folder); empty: none.
  std::filesystem::path image;
  Bootloader::ImageLoadOptions imageOptions;  // image_format, image_base
  std::optional<std::int32_t> nBaud;
  PacketWake wake;
  std::filesystem::path keyFile;
  bool bForce = false;  // activate: also a slot whose entry holds no image
  std::optional<std::int32_t> nRetries;

  [[nodiscard]] bool UsesImage() const { return SpecOf(eOperation).bFile; }
  [[nodiscard]] bool UsesSlot() const { return SpecOf(eOperation).bSlot; }
};

// The units of the manifest text, in their order; szName names it in errors
// and folder is where relative paths start. ManifestError otherwise.
[[nodiscard]] std::vector<ManifestUnit> ParseManifest(std::string_view szText,
                                                      const std::filesystem::path& folder,
                                                      const std::string& szName);
// ManifestError, naming both ids, when two of `units` name the same device:
// serial paths after their links are resolved (a by-id name and the tty it
// leads to), network units of the same kind and port when their hosts resolve
// to a shared address. szName names the manifest in the error.
void CheckDistinctDevices(const std::vector<ManifestUnit>& units, const std::string& szName);

// ParseManifest of a file.
[[nodiscard]] std::vector<ManifestUnit> ReadManifest(const std::string& szPath);

struct Shard {
  std::int32_t nIndex = 1;  // K, 1 to nCount
  std::int32_t nCount = 1;  // N
};

// "K/N" with 1 <= K <= N; UsageError otherwise.
[[nodiscard]] Shard ParseShard(const std::string& szText);
// The units of shard K of N: the i-th unit of the manifest (from 0) belongs to
// shard i mod N + 1, so every station computes the same split from the same
// file, and the N shards together hold each unit once.
[[nodiscard]] std::vector<ManifestUnit> TakeShard(const std::vector<ManifestUnit>& units,
                                                  const Shard& shard);

}  // namespace Bootload
