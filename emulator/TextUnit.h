// TextUnit: an emulated older unit that speaks the text protocol: single
// command bytes, free-form ASCII answers, raw 128-byte download blocks and a
// 16-bit checksum answer after the last block. A pure state machine: the
// transport feeds it the host's bytes and tells it when the line went quiet.
#pragma once

#include "EmulatedUnit.h"
#include "EmulatorConstants.h"
#include "Faults.h"

#include <bootloader/interface/BootloaderSettings.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace Bootloader::Emulator {

// The image checksum of the text protocol: from 0, Crc16Word over each pair of
// bytes (first byte high); an odd last byte is left out.
std::uint16_t TextImageChecksum(std::span<const std::uint8_t> image);

struct TextUnitConfig {
  std::int32_t nSlots = kDefaultSlots;
  // Line 0 of the version answer.
  std::string szBootloaderVersion = "Bootloader 1.0.0.0";
  std::uint8_t ucEraseConfirm = Bootloader::BootloaderSettings{}.EraseConfirm();
  // The image length a download brings; 0: the bytes received up to a quiet pause.
  std::size_t nExpectedImageLength = 0;
  // A unit that sits in its bootloader answers the Probe; one that does not
  // answers only the Wake-up.
  bool bStartsInBootloader = true;
  FaultPlan faults;

  static constexpr std::int32_t kDefaultSlots = 3;

  static TextUnitConfig FromSettings(const Bootloader::BootloaderSettings& settings) {
    TextUnitConfig config;
    config.ucEraseConfirm = settings.EraseConfirm();
    return config;
  }
};

class TextUnit final : public EmulatedUnit {
 public:
  explicit TextUnit(const TextUnitConfig& config);

  std::vector<std::uint8_t> Feed(std::span<const std::uint8_t> bytes) override;
  [[nodiscard]] std::int32_t QuietPauseMS() const override;
  std::vector<std::uint8_t> OnQuiet() override;
  void OnLinkOpened() override;
  bool TakeLinkCloseRequest() override;
  [[nodiscard]] std::int32_t AnswerDelayMS() const override { return m_answerDelayMS; }
  [[nodiscard]] const std::vector<FailedCheck>& FailedChecks() const override {
    return m_failedChecks;
  }
  void WriteStateJson(std::ostream& os) const override;

  struct Slot {
    bool bProgrammed = false;
    std::vector<std::uint8_t> image;
    std::uint16_t uChecksum = 0;
    std::string szName;
  };
  [[nodiscard]] const Slot& SlotAt(std::int32_t nSlot) const { return m_slots.at(nSlot); }
  [[nodiscard]] std::int32_t ActiveSlot() const { return m_activeSlot; }
  [[nodiscard]] std::int32_t BaudRate() const { return m_baudRate; }
  [[nodiscard]] bool Downloading() const { return m_mode == Mode::Download; }
  // Makes a slot the one that runs (-1: none).
  void SetActiveSlot(std::int32_t nSlot) { m_activeSlot = nSlot < m_config.nSlots ? nSlot : -1; }
  // Puts an image into a slot, as if downloaded before.
  void Preload(std::int32_t nSlot, std::span<const std::uint8_t> image, const std::string& szName);

 private:
  enum class Mode { Command, WakeText, EraseConfirm, DownloadStart, Download };

  void Command(std::uint8_t uc, std::vector<std::uint8_t>& out);
  void Answer(std::vector<std::uint8_t>& out, const std::string& szText, bool bDataAnswer);
  void FinishDownload(std::vector<std::uint8_t>& out);
  void Fail(std::string szCheck, std::string szWhy);

  TextUnitConfig m_config;
  FaultInjector m_faults;
  std::mt19937 m_challengeRng;
  std::vector<Slot> m_slots;
  std::int32_t m_activeSlot = -1;
  std::int32_t m_baudRate = kTextCommandBaudRate;
  bool m_inBootloader;
  Mode m_mode = Mode::Command;
  std::string m_wakeText;
  std::int32_t m_eraseSlot = -1;
  std::uint8_t m_challenge = 0;
  bool m_eraseRejected = false;
  std::int32_t m_downloadSlot = -1;
  std::vector<std::uint8_t> m_download;
  std::int32_t m_blocksSeen = 0;
  bool m_closeRequested = false;
  std::int32_t m_answerDelayMS = 0;
  std::vector<FailedCheck> m_failedChecks;
};

}  // namespace Bootloader::Emulator
