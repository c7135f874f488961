// ScriptedDevice: an ICommunicationDevice for tests in virtual time.
//
// It records every call with the virtual time at which it came, and answers
// transmitted requests from a script: each Transmit takes the next queued
// reply (or asks the responder), whose chunks are scheduled on the
// VirtualClock after their delays. A chunk reaches the callbacks subscribed at
// the moment it arrives and is lost when none is, as on a line without a
// listener. Flush is recorded; chunks scheduled for later still arrive.
//
// With instant replies on, a reply's chunks of delay 0 are delivered from
// inside Transmit itself, before it returns, to the callbacks subscribed at
// that moment: a peer that answers in the same instant. Off by default, when
// they wait on the clock like every other chunk.
// SendBreak holds the (virtual) line for its length, as the real serial port does.
#pragma once

#include "support/VirtualClock.h"

#include <bootloader/comms/ICommunicationDevice.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace BootloaderTest {

using Bytes = std::vector<std::uint8_t>;

// Bytes from a text such as "AA BF 07 00 00 7A".
Bytes HexBytes(const std::string& szHex);
// Bytes of an ASCII text.
Bytes TextBytes(const std::string& szText);
// "AA BF 07" for tests' messages.
std::string ToHex(const Bytes& bytes);

struct Chunk {
  std::int64_t nDelayMS = 0;  // after the Transmit that it answers
  Bytes bytes;
};

// One reply: the chunks that arrive after a request.
using Reply = std::vector<Chunk>;

class ScriptedDevice : public Kestrix::Communication::ICommunicationDevice {
 public:
  enum class CallKind {
    Transmit,
    Flush,
    SendBreak,
    SetBaudRate,
    SetBreakState,
    Close,
    Reconnect,
    Subscribe,
    UnSubscribe
  };
  struct Call {
    std::int64_t nAtMS;
    CallKind kind;
    Bytes bytes;          // Transmit
    std::int32_t nValue;  // SendBreak length, baud rate, break state
  };
  using Responder = std::function<Reply(const Bytes& sent)>;

  explicit ScriptedDevice(VirtualClock& clock, std::int32_t nBaudRate = 9600);

  // Queues the reply to the next Transmit (replies are used in order).
  void QueueReply(Reply reply);
  // Shorthand: one chunk after nDelayMS.
  void QueueReply(std::int64_t nDelayMS, Bytes bytes);
  // Queues "no answer" to the next Transmit.
  void QueueSilence();
  // Answers every Transmit that finds the queue empty.
  void SetResponder(Responder responder) { m_responder = std::move(responder); }
  // Delivers a chunk after nDelayMS from now, independent of any request.
  void DeliverAfter(std::int64_t nDelayMS, Bytes bytes);
  // Delay-0 chunks of replies are delivered from inside Transmit.
  void SetInstantReplies(bool bInstant) { m_bInstantReplies = bInstant; }
  // Delivers a chunk from inside the next SubscribeForReception, once the
  // new callback is in the list: data that comes while a listener subscribes.
  void DeliverOnNextSubscribe(Bytes bytes) { m_onSubscribe.push_back(std::move(bytes)); }
  // When set, Reconnect throws a DeviceError.
  void FailReconnect(bool bFail) { m_bFailReconnect = bFail; }
  // Transmit refuses (returns false, nothing answers) what `fn` picks: a link
  // that is gone.
  void RefuseTransmits(std::function<bool(const Bytes&)> fn) { m_fnRefuse = std::move(fn); }

  [[nodiscard]] const std::vector<Call>& Calls() const { return m_calls; }
  [[nodiscard]] std::vector<Call> CallsOf(CallKind kind) const;
  [[nodiscard]] std::vector<Bytes> Transmitted() const;
  [[nodiscard]] std::size_t SubscriberCount() const { return m_subscribers.size(); }
  void ClearCalls() { m_calls.clear(); }

  bool Transmit(std::span<const std::uint8_t> data) override;
  void Flush() override;
  bool SendBreak(std::int32_t lengthMS) override;
  void SetBreakState(bool bOn) override;
  bool Close() override;
  void Reconnect() override;
  [[nodiscard]] std::int32_t BaudRate() const override { return m_nBaudRate; }
  void BaudRate(std::int32_t nBaudRate) override;
  bool SubscribeForReception(const Kestrix::Communication::ReceiveData& callback) override;
  bool UnSubscribeForReception(const Kestrix::Communication::ReceiveData& callback) override;

 private:
  void Record(CallKind kind, Bytes bytes = {}, std::int32_t nValue = 0);
  void Schedule(const Reply& reply);
  void Deliver(const Bytes& bytes);

  VirtualClock& m_clock;
  std::int32_t m_nBaudRate;
  bool m_bFailReconnect = false;
  bool m_bInstantReplies = false;
  std::vector<Bytes> m_onSubscribe;
  std::deque<Reply> m_replies;
  Responder m_responder;
  std::function<bool(const Bytes&)> m_fnRefuse;
  std::vector<Call> m_calls;
  std::vector<Kestrix::Communication::ReceiveData> m_subscribers;
};

}  // namespace BootloaderTest
