#include "fleet/Manifest.h"

#include "Bootload.h"
#include "os/ToolOs.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace Bootload {

namespace {

// The upper limit for retries: a unit with 100 runs at most 101 attempts.
constexpr std::int32_t kMaxRetries = 100;
constexpr std::size_t kMaxIdBytes = 64;

// The keys [defaults] and [[unit]] both take; a unit adds id and device.
constexpr std::array<std::string_view, 13> kSharedKeys = {
    "protocol", "operation", "slot",    "image",    "image_format", "image_base", "baud",
    "wake",     "break_ms",  "brenvik", "key_file", "force",        "retries"};

class Reader {
 public:
  Reader(const std::string& szName, const std::filesystem::path& folder)
      : m_name(szName), m_folder(folder) {}

  [[noreturn]] void Fail(const toml::node* pNode, const std::string& szText) const {
    std::string szWhere = m_name;
    if (pNode != nullptr && pNode->source().begin) {
      szWhere += ":" + std::to_string(pNode->source().begin.line) + ":" +
                 std::to_string(pNode->source().begin.column);
    }
    throw ManifestError(szWhere + ": " + szText);
  }

  // Applies the keys of `table` to `unit`; bUnit allows id and device.
  void Apply(const toml::table& table, ManifestUnit& unit, bool bUnit) const {
    // The keys come in the table's sorted order, not in that of the file. This does no harm
    // because each key sets fields that no other key touches.
    for (const auto& [key, node] : table) {
      const std::string_view szKey = key.str();
      const bool bShared =
          std::find(kSharedKeys.begin(), kSharedKeys.end(), szKey) != kSharedKeys.end();
      const bool bOwn = bUnit && (szKey == "id" || szKey == "device");
      if (!bShared && !bOwn) {
        Fail(&node, "unknown key '" + std::string(szKey) + "'" +
                        (!bUnit && (szKey == "id" || szKey == "device")
                             ? " in [defaults] (each unit gives its own)"
                             : ""));
      }
      ApplyKey(szKey, node, unit);
    }
  }

 private:
  // No conversion takes place here or in the two methods below: slot = "2" is refused as not a
  // number, and baud = "fast" likewise.
  std::string Text(std::string_view szKey, const toml::node& node) const {
    const auto* p = node.as_string();
    if (p == nullptr) Fail(&node, std::string(szKey) + " must be a text");
    return p->get();
  }
  // Both limits are allowed values. The callers narrow the result to 32 bits without a further
  // check, so the limits they pass must fit the target type.
  std::int64_t Integer(std::string_view szKey, const toml::node& node, std::int64_t nLow,
                       std::int64_t nHigh) const {
    const auto* p = node.as_integer();
    if (p == nullptr || p->get() < nLow || p->get() > nHigh) {
      Fail(&node, std::string(szKey) + " must be a whole number from " + std::to_string(nLow) +
                      " to " + std::to_string(nHigh));
    }
    return p->get();
  }
  bool Flag(std::string_view szKey, const toml::node& node) const {
    const auto* p = node.as_boolean();
    if (p == nullptr) Fail(&node, std::string(szKey) + " must be true or false");
    return p->get();
  }
  std::filesystem::path Path(std::string_view szKey, const toml::node& node) const {
    const std::string sz = Text(szKey, node);
    if (sz.empty()) Fail(&node, std::string(szKey) + " must not be empty");
    const std::filesystem::path path(sz);
    // In folder /srv/line, "fw/app.bin" becomes /srv/line/fw/app.bin, while an absolute path stays
    // as written. Whether the file exists is not looked at here.
    return path.is_absolute() ? path : m_folder / path;
  }

  void ApplyKey(std::string_view szKey, const toml::node& node, ManifestUnit& unit) const {
    if (szKey == "id") {
      unit.szId = Text(szKey, node);
      const bool bPlain = std::all_of(unit.szId.begin(), unit.szId.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
      });
      // Ids go to a terminal, into CSV and JSON: printable, no blanks.
      if (unit.szId.empty() || unit.szId.size() > kMaxIdBytes || !bPlain) {
        Fail(&node, "id must be 1 to " + std::to_string(kMaxIdBytes) +
                        " printable ASCII characters without blanks");
      }
    } else if (szKey == "device") {
      unit.szDevice = Text(szKey, node);
      std::string szError;
      const auto address = Kestrix::Communication::ParseDeviceAddress(unit.szDevice, szError);
      if (!address) Fail(&node, szError);
      unit.device = *address;
    } else if (szKey == "protocol") {
      const std::string sz = Text(szKey, node);
      if (sz != "packet" && sz != "text") Fail(&node, "protocol must be \"packet\" or \"text\"");
      unit.eVariant = sz == "text" ? Variant::Text : Variant::Packet;
    } else if (szKey == "operation") {
      const auto eOperation = OperationNamed(Text(szKey, node));
      if (!eOperation || !SpecOf(*eOperation).bFleet) {
        Fail(&node,
             "operation must be download, update-bootloader, erase, activate, verify or info");
      }
      unit.eOperation = *eOperation;
    } else if (szKey == "slot") {
      unit.nSlot = static_cast<std::int32_t>(Integer(szKey, node, 0, kLastSlot));
    } else if (szKey == "image") {
      unit.image = Path(szKey, node);
    } else if (szKey == "image_format") {
      const auto eFormat = Bootloader::ParseImageFormat(Text(szKey, node));
      if (!eFormat)
        Fail(&node, "image_format must be \"auto\", \"srec\", \"hex\", \"elf\" or \"bin\"");
      unit.imageOptions.eFormat = *eFormat;
    } else if (szKey == "image_base") {
      unit.imageOptions.nBase = static_cast<std::uint64_t>(Integer(szKey, node, 0, INT64_MAX));
    } else if (szKey == "baud") {
      unit.nBaud = static_cast<std::int32_t>(Integer(szKey, node, 1, INT32_MAX));
    } else if (szKey == "wake") {
      const std::string sz = Text(szKey, node);
      if (sz != "break" && sz != "unlock" && sz != "none") {
        Fail(&node, "wake must be \"break\", \"unlock\" or \"none\"");
      }
      unit.wake.bBreak = sz != "none";
      unit.wake.bUnlock = sz == "unlock";
    } else if (szKey == "break_ms") {
      unit.wake.nBreakMS = static_cast<std::int32_t>(Integer(szKey, node, 0, kMaxBreakMS));
    } else if (szKey == "brenvik") {
      unit.wake.bBrenvik = Flag(szKey, node);
    } else if (szKey == "key_file") {
      unit.keyFile = Path(szKey, node);
    } else if (szKey == "force") {
      unit.bForce = Flag(szKey, node);
    } else if (szKey == "retries") {
      unit.nRetries = static_cast<std::int32_t>(Integer(szKey, node, 0, kMaxRetries));
    }
  }

  std::string m_name;
  std::filesystem::path m_folder;
};

}  // namespace

std::vector<ManifestUnit> ParseManifest(std::string_view szText,
                                        const std::filesystem::path& folder,
                                        const std::string& szName) {
  const Reader reader(szName, folder);
  toml::table root;
  try {
    root = toml::parse(szText, szName);
  } catch (const toml::parse_error& e) {
    throw ManifestError(szName + ":" + std::to_string(e.source().begin.line) + ":" +
                        std::to_string(e.source().begin.column) + ": " +
                        std::string(e.description()));
  }
  ManifestUnit defaults;
  for (const auto& [key, node] : root) {
    if (key.str() == "defaults") {
      const auto* pTable = node.as_table();
      if (pTable == nullptr) reader.Fail(&node, "defaults must be a table ([defaults])");
      reader.Apply(*pTable, defaults, false);
    } else if (key.str() != "unit") {
      reader.Fail(&node, "unknown key '" + std::string(key.str()) +
                             "' (a manifest holds [defaults] and [[unit]] tables)");
    }
  }
  const toml::node* pUnits = root.get("unit");
  const toml::array* pArray = pUnits != nullptr ? pUnits->as_array() : nullptr;
  if (pUnits != nullptr && (pArray == nullptr || !pArray->is_array_of_tables())) {
    reader.Fail(pUnits, "unit must be an array of tables ([[unit]])");
  }
  if (pArray == nullptr || pArray->empty()) reader.Fail(nullptr, "no [[unit]] in the manifest");

  std::vector<ManifestUnit> units;
  std::set<std::string> ids;
  for (const toml::node& node : *pArray) {
    ManifestUnit unit = defaults;
    reader.Apply(*node.as_table(), unit, true);
    if (unit.szId.empty()) reader.Fail(&node, "a unit without an id");
    if (unit.szDevice.empty()) reader.Fail(&node, "unit '" + unit.szId + "' has no device");
    if (!ids.insert(unit.szId).second) {
      reader.Fail(&node, "unit id '" + unit.szId + "' is given twice");
    }
    if (unit.UsesImage() && unit.image.empty()) {
      reader.Fail(&node, "unit '" + unit.szId + "': " +
                             std::string(OperationText(unit.eOperation)) + " needs an image");
    }
    if (unit.eOperation == Operation::UpdateBootloader && unit.keyFile.empty()) {
      reader.Fail(&node, "unit '" + unit.szId + "': update-bootloader needs a key_file");
    }
    if (unit.eVariant == Variant::Text && unit.wake.bBrenvik) {
      reader.Fail(&node, "unit '" + unit.szId + "': brenvik is for the packet protocol only");
    }
    if (unit.wake.bBrenvik && unit.device.eKind != Kestrix::Communication::DeviceKind::Serial) {
      reader.Fail(&node, "unit '" + unit.szId + "': brenvik needs a serial line");
    }
    units.push_back(std::move(unit));
  }
  return units;
}

namespace {

namespace KC = Kestrix::Communication;

// A serial line as the OS knows it: its links resolved; a path that does not
// exist here is taken as written.
std::string SerialLineKey(std::string szPath) {
  // "\\.\COM3" names the same line as "COM3".
  if (szPath.starts_with("\\\\.\\")) szPath.erase(0, 4);
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(szPath, ec);
  return ec ? std::filesystem::path(szPath).lexically_normal().string() : canonical.string();
}

}  // namespace

void CheckDistinctDevices(const std::vector<ManifestUnit>& units, const std::string& szName) {
  // Each place a unit's device is at, with the first unit found there.
  std::map<std::string, std::size_t> taken;
  std::map<std::string, std::vector<std::string>> resolved;  // host -> addresses
  for (std::size_t i = 0; i < units.size(); ++i) {
    const KC::DeviceAddress& device = units[i].device;
    std::vector<std::string> places;
    if (device.eKind == KC::DeviceKind::Serial) {
      places.push_back("serial " + SerialLineKey(device.szPath));
    } else {
      auto [it, bNew] = resolved.try_emplace(device.remote.szHost);
      if (bNew) it->second = Os::ResolveHost(device.remote.szHost);
      std::vector<std::string> addresses = it->second;
      // A host that does not resolve here is compared by its name.
      if (addresses.empty()) {
        std::string szHost = device.remote.szHost;
        std::transform(szHost.begin(), szHost.end(), szHost.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        addresses.push_back(szHost);
      }
      const char* szKind = device.eKind == KC::DeviceKind::Udp ? "udp " : "tcp ";
      for (const std::string& szAddress : addresses) {
        places.push_back(szKind + szAddress + " " + std::to_string(device.remote.nPort));
      }
    }
    for (const std::string& szPlace : places) {
      const auto [it, bNew] = taken.try_emplace(szPlace, i);
      if (bNew) continue;
      const ManifestUnit& first = units[it->second];
      throw ManifestError(szName + ": units '" + first.szId + "' (" + first.szDevice + ") and '" +
                          units[i].szId + "' (" + units[i].szDevice +
                          ") name the same device: one unit, one device");
    }
  }
}

std::vector<ManifestUnit> ReadManifest(const std::string& szPath) {
  std::error_code ec;
  // A missing path and a failed query both give false here, so they end in the same message as a
  // folder.
  if (!std::filesystem::is_regular_file(szPath, ec)) {
    throw ManifestError("cannot read manifest '" + szPath + "': not a regular file");
  }
  std::ifstream file(szPath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // Tests the file and not the string stream: copying an empty file sets the fail bit of text
  // only, and ParseManifest then reports that there is no [[unit]].
  if (!file) throw ManifestError("cannot read manifest '" + szPath + "'");
  // Made absolute before the folder is taken, because the parent of a bare "fleet.toml" would be
  // an empty path.
  const std::filesystem::path folder =
      std::filesystem::absolute(std::filesystem::path(szPath)).parent_path();
  return ParseManifest(text.str(), folder, szPath);
}

Shard ParseShard(const std::string& szText) {
  const auto nSlash = szText.find('/');
  Shard shard;
  const auto number = [](std::string_view sz, std::int32_t& n) {
    const auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n);
    // The whole part must be digits that fit: "2/4x", "/4" and "2/3/4" all fail, the last because
    // "3/4" is left after the first slash.
    return !sz.empty() && ec == std::errc() && p == sz.data() + sz.size();
  };
  // The order matters: the slash must be known before the text is split, and both numbers must be
  // read before they are compared.
  if (nSlash == std::string::npos ||
      !number(std::string_view(szText).substr(0, nSlash), shard.nIndex) ||
      !number(std::string_view(szText).substr(nSlash + 1), shard.nCount) || shard.nCount < 1 ||
      shard.nIndex < 1 || shard.nIndex > shard.nCount) {
    throw UsageError("--shard '" + szText + "' is not K/N with 1 <= K <= N");
  }
  return shard;
}

std::vector<ManifestUnit> TakeShard(const std::vector<ManifestUnit>& units, const Shard& shard) {
  std::vector<ManifestUnit> taken;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // With 5 units, shard 2/3 takes the units at 1 and 4. A shard may come out empty, as 3/3 does
    // for 2 units. nCount must be at least 1, which ParseShard ensures, or the remainder would
    // divide by zero.
    if (static_cast<std::int32_t>(i % static_cast<std::size_t>(shard.nCount)) + 1 == shard.nIndex) {
      taken.push_back(units[i]);
    }
  }
  return taken;
}

}  // namespace Bootload
