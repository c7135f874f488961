// Shared test pieces for the text-protocol bootloader: private access, a
// scripted older unit and a recorder of status and progress events.
#pragma once

#include "support/ScriptedDevice.h"
#include "support/VirtualClock.h"

#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/legacy/LegacyBootloader.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Bootloader {

class LegacyBootloaderTestAccess {
 public:
  static bool TryConnect(LegacyBootloader& lb, ICommunicationDevice* icd) {
    return lb.TryConnect(icd);
  }
  static bool WaitOnReceive(LegacyBootloader& lb, ICommunicationDevice* icd, std::int64_t timeout) {
    return lb.WaitOnReceive(icd, timeout);
  }
  static std::vector<std::uint8_t> Answer(LegacyBootloader& lb) { return lb.AnswerBytes(); }
  static const std::optional<std::vector<std::string>>& Versions(const LegacyBootloader& lb) {
    return lb.m_versions;
  }
  static std::int32_t DownloadBaudRate(const LegacyBootloader& lb) { return lb.m_downloadBaudRate; }
};

}  // namespace Bootloader

namespace BootloaderTest {

using Access = Bootloader::LegacyBootloaderTestAccess;
using Kind = ScriptedDevice::CallKind;

// An older unit that answers like the real one, each answer after its delay.
// Fields left empty mean "no answer".
struct ScriptedUnit {
  std::optional<Reply> probe = Reply{{5, {0x06}}};
  std::optional<Reply> wakeUp;
  std::optional<Reply> version;
  std::optional<Reply> activeSlot;
  std::optional<Reply> crcs;
  std::optional<Reply> challenge = Reply{{10, TextBytes("K")}};
  // The answer after the last block of a download, recognised by count.
  std::size_t nBlocksExpected = 0;
  std::optional<Reply> afterLastBlock;
  std::size_t nBlocksSeen = 0;

  Reply Answer(const Bytes& sent) {
    auto given = [](const std::optional<Reply>& r) { return r ? *r : Reply{}; };
    if (sent.size() == 128) {
      ++nBlocksSeen;
      return nBlocksSeen == nBlocksExpected ? given(afterLastBlock) : Reply{};
    }
    if (sent == Bytes{0x05}) return given(probe);
    if (sent == TextBytes("#dnld\r")) return given(wakeUp);
    if (sent == TextBytes("?")) return given(version);
    if (sent == TextBytes("!")) return given(activeSlot);
    if (sent == TextBytes("S")) return given(crcs);
    if (sent.size() == 1 && sent[0] >= 'a' && sent[0] <= 'd') return given(challenge);
    return {};
  }
};

// Collects status texts and progress values in order.
struct EventLog {
  std::vector<std::string> statuses;
  std::vector<std::int32_t> progress;
  std::vector<std::int64_t> statusTimesMS;
  VirtualClock* pClock = nullptr;

  void OnStatus(void*, const Kestrix::Communication::EventArgs& e) {
    statuses.push_back(dynamic_cast<const Bootloader::BootloaderStatusEventArgs&>(e).status);
    if (pClock != nullptr) statusTimesMS.push_back(pClock->NowMS());
  }
  void OnProgress(void*, const Kestrix::Communication::EventArgs& e) {
    const auto& p = dynamic_cast<const Bootloader::BootloaderProgressEventArgs&>(e);
    EXPECT_FALSE(p.error);
    progress.push_back(p.progress);
  }
};

// A text-protocol bootloader on a virtual clock, talking to a scripted unit.
class LegacyTest : public ::testing::Test {
 protected:
  LegacyTest() : m_device(m_clock), m_lb(&m_clock) {
    m_device.SetResponder([this](const Bytes& sent) { return m_unit.Answer(sent); });
    m_log.pClock = &m_clock;
    m_lb.SubscribeForStatus(Kestrix::Communication::ReceiveData(&m_log, &EventLog::OnStatus));
    m_lb.SubscribeForProgress(Kestrix::Communication::ReceiveData(&m_log, &EventLog::OnProgress));
  }

  // Transmit times and bytes, in order.
  [[nodiscard]] std::vector<std::int64_t> TransmitTimes() const {
    std::vector<std::int64_t> out;
    for (const auto& c : m_device.CallsOf(Kind::Transmit)) out.push_back(c.nAtMS);
    return out;
  }

  VirtualClock m_clock;
  ScriptedDevice m_device;
  ScriptedUnit m_unit;
  Bootloader::LegacyBootloader m_lb;
  EventLog m_log;
};

}  // namespace BootloaderTest
