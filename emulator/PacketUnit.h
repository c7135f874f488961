// PacketUnit: an emulated current unit that speaks the packet protocol. It keeps
// up to four slots of flash, a slot table of 64-byte records, a bootloader
// version and, during a bootloader update, the received bootloader image. It
// answers every request that the host sends, checks what can be checked (slot
// numbers, addresses, sector CRCs, the unlock byte) and records every failed
// check with its reason. A pure state machine on the host's frame core: bytes
// in, bytes out.
#pragma once

#include "EmulatedUnit.h"
#include "EmulatorConstants.h"
#include "Faults.h"

#include <bootloader/core/Frame.h>
#include <bootloader/core/SlotRecord.h>
#include <bootloader/interface/BootloaderSettings.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Bootloader::Emulator {

struct PacketUnitConfig {
  std::int32_t nSlots = kMaxSlots;
  // Word 0 is the first number of the version text (A of A.B.C.D).
  std::array<std::int16_t, 4> nVersionWord{1, 0, 0, 0};
  std::uint8_t ucUnlockMask = Bootloader::BootloaderSettings{}.UnlockMask();
  // Set baud rate requests above this speed are refused, as by a unit whose
  // line or clock cannot run faster.
  std::int32_t nMaxBaudRate = 115200;
  FaultPlan faults;

  static PacketUnitConfig FromSettings(const Bootloader::BootloaderSettings& settings) {
    PacketUnitConfig config;
    config.ucUnlockMask = settings.UnlockMask();
    return config;
  }
};

// The unlock byte that a bootloader-update init must carry for this version and mask.
std::uint8_t DeriveUnlockByte(const std::array<std::int16_t, 4>& nVersionWord,
                              std::uint8_t ucUnlockMask);
// "1.2.3.4" into the four words; false when it is not four numbers of 16 bits.
bool ParseVersionWords(const std::string& szVersion, std::array<std::int16_t, 4>& nVersionWord);

class PacketUnit final : public EmulatedUnit {
 public:
  explicit PacketUnit(const PacketUnitConfig& config);

  std::vector<std::uint8_t> Feed(std::span<const std::uint8_t> bytes) override;
  void OnLinkOpened() override;
  bool TakeLinkCloseRequest() override;
  [[nodiscard]] std::int32_t AnswerDelayMS() const override { return m_answerDelayMS; }
  [[nodiscard]] const std::vector<std::uint8_t>& RepeatedAnswer() const override {
    return m_repeat;
  }
  [[nodiscard]] std::int32_t RepeatAfterMS() const override { return m_repeatAfterMS; }
  [[nodiscard]] const std::vector<FailedCheck>& FailedChecks() const override {
    return m_failedChecks;
  }
  void WriteStateJson(std::ostream& os) const override;

  [[nodiscard]] std::int32_t Slots() const { return m_config.nSlots; }
  [[nodiscard]] Bootloader::Core::AppStruct SlotRecord(std::int32_t nSlot) const;
  void SetSlotRecord(std::int32_t nSlot, const Bootloader::Core::AppStruct& app);
  // The slot's flash (kSlotFlashBytes, erased bytes 0xFF); empty when never programmed.
  [[nodiscard]] std::span<const std::uint8_t> SlotFlash(std::int32_t nSlot) const;
  // One past the highest flash offset that a data packet wrote since the last init.
  [[nodiscard]] std::size_t ReceivedBytes(std::int32_t nSlot) const;
  // Sectors of the slot whose commit the unit accepted since the last init, and
  // the sector count that init announced (0 before any).
  [[nodiscard]] std::size_t CommittedSectors(std::int32_t nSlot) const;
  [[nodiscard]] std::size_t AnnouncedSectors(std::int32_t nSlot) const;
  // The slot's image: its table length when that fits the flash, else what was received.
  [[nodiscard]] std::span<const std::uint8_t> SlotImage(std::int32_t nSlot) const;
  [[nodiscard]] std::int32_t BaudRate() const { return m_baudRate; }
  [[nodiscard]] std::uint8_t UnlockByte() const { return m_unlockByte; }
  // Bootloader images that an update commit sealed (old style), and sectors of
  // a bootloader image committed one by one (new style).
  [[nodiscard]] std::int32_t BootloaderUpdates() const { return m_bootloaderUpdates; }
  [[nodiscard]] std::int32_t BootloaderSectorsCommitted() const { return m_bootSectorsCommitted; }
  // Whether an extended commit of this sector was accepted since the last update init.
  [[nodiscard]] bool BootloaderSectorCommitted(std::size_t nSector) const {
    return nSector < m_bootSectorCommitted.size() && m_bootSectorCommitted[nSector];
  }
  // The bootloader image being received, or last received (its received extent).
  [[nodiscard]] std::span<const std::uint8_t> BootloaderImage() const;

 private:
  enum class Mode { Idle, Application, Bootloader };

  struct Slot {
    std::array<std::uint8_t, Bootloader::Core::kSlotRecordBytes> record{};
    std::vector<std::uint8_t> flash;
    std::size_t nReceived = 0;
    std::vector<bool> committed;
  };

  void Request(std::uint8_t ucType, std::span<const std::uint8_t> payload,
               std::vector<std::uint8_t>& out);
  // Applies an acknowledged request; false (after a recorded failure) when refused.
  bool Apply(std::uint8_t ucType, std::span<const std::uint8_t> payload);
  bool ProgInit(std::span<const std::uint8_t> payload);
  bool Data(std::span<const std::uint8_t> payload);
  bool Commit(std::span<const std::uint8_t> payload);
  bool ExtendedCommit(std::span<const std::uint8_t> payload);
  bool SetAppDetails(std::span<const std::uint8_t> payload);
  bool SetBaudRate(std::span<const std::uint8_t> payload);
  bool BootUpdateInit(std::span<const std::uint8_t> payload);
  bool BootUpdateCommit(std::span<const std::uint8_t> payload);
  bool CheckPayload(const char* szCheck, std::span<const std::uint8_t> payload, std::size_t nMin);
  std::uint8_t SectorCrc(const std::vector<std::uint8_t>& flash, std::size_t nSector) const;

  void Reply(std::vector<std::uint8_t>& out, std::uint8_t ucType,
             std::span<const std::uint8_t> payload);
  void Fail(std::string szCheck, std::string szWhy);

  PacketUnitConfig m_config;
  FaultInjector m_faults;
  Bootloader::Core::FrameParser m_parser;
  std::uint8_t m_frameType = 0;
  std::vector<Slot> m_slots;
  Mode m_mode = Mode::Idle;
  std::int32_t m_progSlot = -1;
  std::size_t m_progSectors = 0;
  std::uint8_t m_unlockByte;
  std::vector<std::uint8_t> m_bootImage;
  std::size_t m_bootReceived = 0;
  std::vector<bool> m_bootSectorCommitted;
  std::int32_t m_bootloaderUpdates = 0;
  std::int32_t m_bootSectorsCommitted = 0;
  std::int32_t m_baudRate = 9600;
  std::int32_t m_pendingBaudCode = -1;
  bool m_closeRequested = false;
  std::int32_t m_answerDelayMS = 0;
  std::vector<std::uint8_t> m_repeat;
  std::int32_t m_repeatAfterMS = 0;
  std::vector<FailedCheck> m_failedChecks;
};

}  // namespace Bootloader::Emulator
