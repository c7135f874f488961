// MinimalVariant: the smallest concrete Bootloader_Base, for tests of the base
// itself (subscriber lists, reports, abort event, the S-record reader). Its own
// operations fail and touch nothing.
#pragma once

#include <bootloader/interface/Bootloader_Base.h>

#include <cstdint>
#include <string>
#include <vector>

namespace BootloaderTest {

class MinimalVariant final : public Bootloader::Bootloader_Base {
 public:
  using Bootloader_Base::Bootloader_Base;
  using ICommunicationDevice = Kestrix::Communication::ICommunicationDevice;

  std::string GetIBootloaderVersion() override { return "minimal"; }
  std::string GetBootLoaderVersion(ICommunicationDevice*) override { return {}; }
  bool GetApplicationDetails(std::vector<std::string>&, std::vector<std::int32_t>&,
                             std::vector<std::int32_t>&, std::int32_t&,
                             ICommunicationDevice*) override {
    return false;
  }
  bool DownloadApplication(std::int32_t, const std::string&, ICommunicationDevice*) override {
    return false;
  }
  bool SetDownloadBaudRate(std::int32_t) override { return false; }
  bool EraseApplication(std::int32_t, ICommunicationDevice*) override { return false; }
  bool SetRunningApplication(std::int32_t, ICommunicationDevice*) override { return false; }
  bool UpdateBootloader(const std::string&, const std::string&, ICommunicationDevice*) override {
    return false;
  }
  Bootloader::ManualResetEvent& Abort() { return m_abortEvent; }
};

}  // namespace BootloaderTest
