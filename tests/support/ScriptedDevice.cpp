#include "support/ScriptedDevice.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace BootloaderTest {

Bytes HexBytes(const std::string& szHex) {
  Bytes out;
  std::istringstream in(szHex);
  std::string token;
  while (in >> token) {
    // stoul would take a number of any length, so this check is what rejects a single digit or
    // bytes written without a space, such as "AABF".
    if (token.size() != 2) throw std::invalid_argument("hex byte expected: " + token);
    out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
  }
  return out;
}

Bytes TextBytes(const std::string& szText) { return Bytes(szText.begin(), szText.end()); }

std::string ToHex(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i != 0) out += ' ';
    out += buf;
  }
  return out;
}

ScriptedDevice::ScriptedDevice(VirtualClock& clock, std::int32_t nBaudRate)
    : m_clock(clock), m_nBaudRate(nBaudRate) {}

void ScriptedDevice::QueueReply(Reply reply) { m_replies.push_back(std::move(reply)); }

void ScriptedDevice::QueueReply(std::int64_t nDelayMS, Bytes bytes) {
  QueueReply(Reply{Chunk{nDelayMS, std::move(bytes)}});
}

// An empty reply still holds a place in the queue. The Transmit that takes it schedules nothing
// and does not fall back to the responder.
void ScriptedDevice::QueueSilence() { m_replies.emplace_back(); }

void ScriptedDevice::DeliverAfter(std::int64_t nDelayMS, Bytes bytes) {
  // The lambda owns its bytes but refers to this device, so the device must still exist when the
  // clock reaches the chunk.
  m_clock.ScheduleAfter(nDelayMS, [this, b = std::move(bytes)] { Deliver(b); });
}

std::vector<ScriptedDevice::Call> ScriptedDevice::CallsOf(CallKind kind) const {
  std::vector<Call> out;
  std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(out),
               [kind](const Call& c) { return c.kind == kind; });
  return out;
}

std::vector<Bytes> ScriptedDevice::Transmitted() const {
  std::vector<Bytes> out;
  for (const Call& c : m_calls) {
    if (c.kind == CallKind::Transmit) out.push_back(c.bytes);
  }
  return out;
}

void ScriptedDevice::Record(CallKind kind, Bytes bytes, std::int32_t nValue) {
  m_calls.push_back(Call{m_clock.NowMS(), kind, std::move(bytes), nValue});
}

void ScriptedDevice::Schedule(const Reply& reply) {
  for (const Chunk& chunk : reply) {
    // Delays are not added up: chunks of 10 and 15 ms are scheduled with 10 and 15, not 10 and 25.
    // With instant replies on, a delay-0 chunk goes out during this loop, so it overtakes a
    // delayed chunk listed before it.
    if (m_bInstantReplies && chunk.nDelayMS <= 0) {
      Deliver(chunk.bytes);
    } else {
      DeliverAfter(chunk.nDelayMS, chunk.bytes);
    }
  }
}

void ScriptedDevice::Deliver(const Bytes& bytes) {
  // Deliver to the callbacks subscribed now; a copy, since a callback may
  // change the subscriptions.
  const auto subscribers = m_subscribers;
  for (const auto& cb : subscribers) {
    Kestrix::Communication::ReceivedDataEventArgs args{Kestrix::Communication::DataPacket(
        std::span<const std::uint8_t>(bytes.data(), bytes.size()))};
    cb(this, args);
  }
}

bool ScriptedDevice::Transmit(std::span<const std::uint8_t> data) {
  Bytes sent(data.begin(), data.end());
  Record(CallKind::Transmit, sent);
  if (m_fnRefuse && m_fnRefuse(sent)) return false;
  if (!m_replies.empty()) {
    Reply reply = std::move(m_replies.front());
    m_replies.pop_front();
    Schedule(reply);
  } else if (m_responder) {
    Schedule(m_responder(sent));
  }
  return true;
}

void ScriptedDevice::Flush() { Record(CallKind::Flush); }

bool ScriptedDevice::SendBreak(std::int32_t lengthMS) {
  // Logged before the sleep, so the recorded time is the start of the break and not its end.
  Record(CallKind::SendBreak, {}, lengthMS);
  m_clock.SleepMS(lengthMS);
  return true;
}

void ScriptedDevice::SetBreakState(bool bOn) { Record(CallKind::SetBreakState, {}, bOn ? 1 : 0); }

bool ScriptedDevice::Close() {
  Record(CallKind::Close);
  return true;
}

void ScriptedDevice::Reconnect() {
  // Logged before the throw, so a refused attempt shows up in the calls as well.
  Record(CallKind::Reconnect);
  if (m_bFailReconnect)
    throw Kestrix::Communication::DeviceError("scripted device: reconnect refused", 5);
}

void ScriptedDevice::BaudRate(std::int32_t nBaudRate) {
  Record(CallKind::SetBaudRate, {}, nBaudRate);
  m_nBaudRate = nBaudRate;
}

bool ScriptedDevice::SubscribeForReception(const Kestrix::Communication::ReceiveData& callback) {
  Record(CallKind::Subscribe);
  m_subscribers.push_back(callback);
  // Empties the list before delivering, so a callback that subscribes again during delivery does
  // not receive the same chunks a second time. The chunks go to all current subscribers, not just
  // the new one.
  const std::vector<Bytes> chunks = std::exchange(m_onSubscribe, {});
  for (const Bytes& chunk : chunks) Deliver(chunk);
  return true;
}

bool ScriptedDevice::UnSubscribeForReception(const Kestrix::Communication::ReceiveData& callback) {
  Record(CallKind::UnSubscribe);
  // Removes one entry only: a callback subscribed twice stays in the list once. An unknown
  // callback changes nothing and the result is still true.
  const auto it = std::find(m_subscribers.begin(), m_subscribers.end(), callback);
  if (it != m_subscribers.end()) m_subscribers.erase(it);
  return true;
}

}  // namespace BootloaderTest
