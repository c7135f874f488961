#include "Messages.h"

#include "Devices.h"

#include <array>
#include <cerrno>
#include <memory>

namespace Bootload {

namespace KC = Kestrix::Communication;
using Bootloader::IBootloader;
using Bootloader::Outcome;

namespace {

// The device classes whose names lead the library's texts.
constexpr std::array<std::string_view, 4> kClassNames = {"AsynchronousNetworkClient", "UDPPort",
                                                         "SerialPort", "TracingDevice"};

const char* VariantShown(Variant eVariant) {
  switch (eVariant) {
    case Variant::Packet:
      return "the packet protocol";
    case Variant::Text:
      return "the text protocol";
    case Variant::Simulation:
      break;
  }
  return "the simulated unit";
}

std::unique_ptr<IBootloader> Unattached(Variant eVariant) {
  return MakeBootloader(eVariant, nullptr, PacketWake{});
}

}  // namespace

std::string WithoutClassNames(std::string szText) {
  for (const std::string_view szClass : kClassNames) {
    std::size_t nAt = 0;
    while ((nAt = szText.find(szClass, nAt)) != std::string::npos) {
      std::size_t nEnd = nAt + szClass.size();
      // "SerialPort: ..." and "SerialPort /dev/x: ..." alike.
      if (nEnd < szText.size() && szText[nEnd] == ':') ++nEnd;
      if (nEnd < szText.size() && szText[nEnd] == ' ') ++nEnd;
      szText.erase(nAt, nEnd - nAt);
    }
  }
  return szText;
}

std::string OpenFailureText(const KC::DeviceAddress& address, const KC::DeviceError& error) {
  const std::string szDevice = address.Text();
  const std::string szWhy = WithoutClassNames(error.what());
  const std::string szNamed =
      address.eKind == KC::DeviceKind::Serial ? address.szPath : address.remote.szHost;
  std::string szText = szWhy.find(szNamed) != std::string::npos
                           ? szWhy
                           : "cannot open " + szDevice + (szWhy.empty() ? "" : ": " + szWhy);
  if (address.eKind == KC::DeviceKind::Serial && error.OsError() == ENOENT) {
    szText += " (no such serial line here: bootload ports lists this machine's lines)";
  }
  return szText;
}

std::string SpeedRefusalText(Variant eVariant, const IBootloader& loader, std::int32_t nBaud) {
  std::string szText =
      std::to_string(nBaud) + " is not a download speed of " + VariantShown(eVariant);
  const Bootloader::IBootloaderCapabilities* pCapabilities = loader.Capabilities();
  if (pCapabilities == nullptr) return szText;
  const auto speeds = pCapabilities->DownloadSpeeds();
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    szText += (i == 0 ? ": it takes " : ", ") + std::to_string(speeds[i]);
  }
  return szText;
}

std::string SlotsAllowedText(Variant eVariant, const IBootloader& loader) {
  if (eVariant == Variant::Simulation) return "the simulated unit has slot 0 only";
  std::int32_t nSlots = 0;
  // The variants that keep the unit's table know its slot count once it was read.
  if (const Bootloader::IBootloaderCapabilities* pCapabilities = loader.Capabilities()) {
    while (nSlots <= kLastSlot && pCapabilities->SlotTableEntry(nSlots)) ++nSlots;
  }
  if (nSlots == 1) return "the unit has slot 0 only";
  if (nSlots > 1) return "the unit has slots 0 to " + std::to_string(nSlots - 1);
  return "slots are 0 to " + std::to_string(kLastSlot);
}

std::string UpdateFailureText(Outcome eOutcome) {
  if (eOutcome == Outcome::AccessDenied) {
    return "the update access text is wrong (or this build has none); nothing was sent";
  }
  return "the bootloader was not updated";
}

std::vector<VariantVersion> VariantVersions() {
  std::vector<VariantVersion> versions = {{"packet", "packet protocol", {}},
                                          {"text", "text protocol", {}},
                                          {"simulation", "simulated unit", {}}};
  const Variant variants[] = {Variant::Packet, Variant::Text, Variant::Simulation};
  for (std::size_t i = 0; i < versions.size(); ++i) {
    versions[i].szVersion = Unattached(variants[i])->GetIBootloaderVersion();
  }
  return versions;
}

}  // namespace Bootload
