// EmulatedLink: a line to an emulated unit (PacketUnit or TextUnit, the state
// machines that bootload-unit serves) in virtual time, with one fault per
// request. What the host transmits goes into the unit at once; the unit's
// answer is scheduled on the VirtualClock and reaches the callbacks subscribed
// when it arrives (lost when none is, as on a line without a listener).
//
// Requests are counted from Arm: every Transmit is one request (a frame of the
// packet protocol, a command or block of the text protocol), the first is 1.
// For request K the plan may say: the answer is lost, comes late (nDelayMS after
// the request), comes twice (again nDelayMS after the first), comes twice with
// the copy just after the next request went out, or the unit rejects the request
// and does not apply it (and its refusal may be lost). The tests own the unit
// and read its state afterwards.
//
// Header only: the test programs that use it link the emulator; the support
// library does not.
#pragma once

#include "emulator/EmulatedUnit.h"
#include "support/VirtualClock.h"

#include <bootloader/comms/ICommunicationDevice.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace BootloaderTest {

enum class ELinkFault {
  eNone,
  eLost,
  eLate,
  eDoubled,
  eDoubledAfterNext,
  eRejected,
  eRejectedUnanswered
};

struct RequestFault {
  ELinkFault eFault = ELinkFault::eNone;
  std::int64_t nDelayMS = 0;  // eLate: after the request; eDoubled: after the first copy
};

class EmulatedLink : public Kestrix::Communication::ICommunicationDevice {
 public:
  // The time an answer takes on the line after the unit has it.
  static constexpr std::int64_t kAnswerLatencyMS = 2;
  // A copy that follows the next request arrives before that request's answer.
  static constexpr std::int64_t kCopyAfterNextMS = 1;

  explicit EmulatedLink(VirtualClock& clock, std::int32_t nBaudRate = 9600)
      : m_clock(clock), m_nBaudRate(nBaudRate), m_pAlive(std::make_shared<bool>(true)) {}
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;
  ~EmulatedLink() override { *m_pAlive = false; }

  // Goes into the unit's FaultPlan::fnRejectNow before the unit is made: the
  // unit then refuses the request that the plan marks as rejected.
  std::function<bool()> RejectChoice() {
    return [this] {
      const ELinkFault eFault = FaultOf(m_nRequests).eFault;
      if (m_bRejectTaken ||
          (eFault != ELinkFault::eRejected && eFault != ELinkFault::eRejectedUnanswered)) {
        return false;
      }
      m_bRejectTaken = true;
      return true;
    };
  }
  void Attach(Bootloader::Emulator::EmulatedUnit& unit) { m_pUnit = &unit; }
  // Hands the unit's answers to `sink` when they arrive, instead of to this
  // device's subscribers: the link then stands behind another device.
  void DeliverTo(std::function<void(const std::vector<std::uint8_t>&)> sink) {
    m_sink = std::move(sink);
  }

  // Starts counting requests from 1 with this plan (request number to fault).
  void Arm(std::map<std::int32_t, RequestFault> plan = {}) {
    m_plan = std::move(plan);
    m_nRequests = 0;
    m_sent.clear();
    m_heldCopy.clear();
  }
  // The requests transmitted since Arm, in order.
  [[nodiscard]] const std::vector<std::vector<std::uint8_t>>& Sent() const { return m_sent; }

  bool Transmit(std::span<const std::uint8_t> data) override {
    ++m_nRequests;
    m_bRejectTaken = false;
    m_sent.emplace_back(data.begin(), data.end());
    ++m_nGeneration;
    if (!m_heldCopy.empty()) {
      Deliver(kCopyAfterNextMS, std::move(m_heldCopy));
      m_heldCopy.clear();
    }
    if (m_pUnit == nullptr) return true;
    std::vector<std::uint8_t> answer = m_pUnit->Feed(data);
    Answer(std::move(answer), m_pUnit->AnswerDelayMS(), FaultOf(m_nRequests));
    const std::int32_t nQuietMS = m_pUnit->QuietPauseMS();
    if (nQuietMS > 0) {
      const std::uint64_t nGeneration = m_nGeneration;
      const std::int32_t nRequest = m_nRequests;
      std::weak_ptr<bool> alive = m_pAlive;
      m_clock.ScheduleAfter(nQuietMS, [this, alive, nGeneration, nRequest] {
        if (alive.expired() || nGeneration != m_nGeneration) return;
        std::vector<std::uint8_t> late = m_pUnit->OnQuiet();
        Answer(std::move(late), m_pUnit->AnswerDelayMS(), FaultOf(nRequest));
      });
    }
    return true;
  }
  void Flush() override {}
  bool SendBreak(std::int32_t lengthMS) override {
    m_clock.SleepMS(lengthMS);
    return true;
  }
  void SetBreakState(bool) override {}
  bool Close() override { return true; }
  void Reconnect() override {}
  [[nodiscard]] std::int32_t BaudRate() const override { return m_nBaudRate; }
  void BaudRate(std::int32_t nBaudRate) override { m_nBaudRate = nBaudRate; }
  bool SubscribeForReception(const Kestrix::Communication::ReceiveData& callback) override {
    m_subscribers.push_back(callback);
    return true;
  }
  bool UnSubscribeForReception(const Kestrix::Communication::ReceiveData& callback) override {
    const auto it = std::find(m_subscribers.begin(), m_subscribers.end(), callback);
    if (it != m_subscribers.end()) m_subscribers.erase(it);
    return true;
  }

 private:
  [[nodiscard]] RequestFault FaultOf(std::int32_t nRequest) const {
    const auto it = m_plan.find(nRequest);
    return it == m_plan.end() ? RequestFault{} : it->second;
  }

  void Answer(std::vector<std::uint8_t> bytes, std::int32_t nUnitDelayMS, const RequestFault& f) {
    if (bytes.empty()) return;
    const std::int64_t nDueMS = kAnswerLatencyMS + std::max(nUnitDelayMS, 0);
    switch (f.eFault) {
      case ELinkFault::eLost:
      case ELinkFault::eRejectedUnanswered:
        return;
      case ELinkFault::eLate:
        Deliver(std::max(f.nDelayMS, nDueMS), std::move(bytes));
        return;
      case ELinkFault::eDoubled:
        Deliver(nDueMS, bytes);
        Deliver(nDueMS + f.nDelayMS, std::move(bytes));
        return;
      case ELinkFault::eDoubledAfterNext:
        Deliver(nDueMS, bytes);
        m_heldCopy = std::move(bytes);
        return;
      case ELinkFault::eNone:
      case ELinkFault::eRejected:
        Deliver(nDueMS, std::move(bytes));
        return;
    }
  }

  void Deliver(std::int64_t nAfterMS, std::vector<std::uint8_t> bytes) {
    std::weak_ptr<bool> alive = m_pAlive;
    m_clock.ScheduleAfter(nAfterMS, [this, alive, b = std::move(bytes)] {
      if (alive.expired()) return;
      if (m_sink) {
        m_sink(b);
        return;
      }
      // A callback may change the subscriptions.
      const auto subscribers = m_subscribers;
      for (const auto& callback : subscribers) {
        Kestrix::Communication::ReceivedDataEventArgs args{
            Kestrix::Communication::DataPacket(std::span<const std::uint8_t>(b))};
        callback(this, args);
      }
    });
  }

  VirtualClock& m_clock;
  std::int32_t m_nBaudRate;
  std::shared_ptr<bool> m_pAlive;
  Bootloader::Emulator::EmulatedUnit* m_pUnit = nullptr;
  std::map<std::int32_t, RequestFault> m_plan;
  std::int32_t m_nRequests = 0;
  bool m_bRejectTaken = false;
  std::uint64_t m_nGeneration = 0;
  std::vector<std::vector<std::uint8_t>> m_sent;
  std::vector<std::uint8_t> m_heldCopy;
  std::function<void(const std::vector<std::uint8_t>&)> m_sink;
  std::vector<Kestrix::Communication::ReceiveData> m_subscribers;
};

}  // namespace BootloaderTest
