// What every real device promises the bootloaders, run over each of them.
#include "DeviceRigs.h"

#include <bootloader/comms/DeviceError.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

namespace CommsTest {
namespace {

using Kestrix::Communication::EventArgs;
using Kestrix::Communication::ReceiveData;

// Every test gets a fresh rig, so a closed device or changed speed does not leak into the next
// one. The base class depends on TRig, which is why the test bodies reach members through this->.
template <class TRig>
class DeviceContract : public ::testing::Test {
 protected:
  TRig m_rig;
  Kestrix::Communication::ICommunicationDevice& Device() { return m_rig.Device(); }
};

using Rigs = ::testing::Types<PtyRig, UdpRig, TcpRig>;

// The last return names whichever rig has no branch of its own, at present TcpRig; a new rig needs
// a branch to be told apart in the test names.
struct RigName {
  template <class TRig>
  static std::string GetName(int /*nIndex*/) {
    if constexpr (std::is_same_v<TRig, PtyRig>) return "SerialPort";
    if constexpr (std::is_same_v<TRig, UdpRig>) return "UDPPort";
    return "AsynchronousNetworkClient";
  }
};
TYPED_TEST_SUITE(DeviceContract, Rigs, RigName);

TYPED_TEST(DeviceContract, BytesArriveInOrderBothWays) {
  Collector collector;
  const Subscription subscription(this->Device(), collector.Callback());
  // The three pieces start with the values 5, 237 and 213, because 1000 is no multiple of 256;
  // swapped or lost pieces therefore change the result.
  const Bytes incoming = CountingBytes(3000, 5);
  for (std::size_t nAt = 0; nAt < incoming.size(); nAt += 1000) {
    this->m_rig.PeerSend(Bytes(incoming.begin() + static_cast<std::ptrdiff_t>(nAt),
                               incoming.begin() + static_cast<std::ptrdiff_t>(nAt + 1000)));
  }
  EXPECT_EQ(collector.WaitForBytes(incoming.size()), incoming);
  EXPECT_FALSE(collector.Chunks().empty());
  // The sender must be the address of the ICommunicationDevice part, as a void pointer is compared
  // without any conversion between base and derived.
  EXPECT_EQ(collector.LastSender(), static_cast<void*>(&this->Device()));

  const Bytes outgoing = CountingBytes(3000, 9);
  EXPECT_TRUE(this->Device().Transmit(outgoing));
  EXPECT_EQ(this->m_rig.PeerReceive(outgoing.size()), outgoing);
}

TYPED_TEST(DeviceContract, NothingIsDeliveredAfterUnsubscribing) {
  Collector leaving;
  Collector staying;
  const Subscription leavingSubscription(this->Device(), leaving.Callback());
  const Subscription stayingSubscription(this->Device(), staying.Callback());
  this->m_rig.PeerSend(Text("a"));
  ASSERT_EQ(leaving.WaitForBytes(1), Text("a"));

  // A fresh copy of the same binding unsubscribes, as the bootloaders do.
  const ReceiveData sameHandler(&leaving, &Collector::Handler);
  EXPECT_TRUE(this->Device().UnSubscribeForReception(sameHandler));
  // The binding is already gone, so a second removal reports false.
  EXPECT_FALSE(this->Device().UnSubscribeForReception(sameHandler));
  this->m_rig.PeerSend(Text("b"));
  // The staying collector acts as a marker: once it holds "ab", the second byte has been through
  // delivery, and the other collector can be checked without a blind pause.
  EXPECT_EQ(staying.WaitForBytes(2), Text("ab"));
  EXPECT_EQ(leaving.AllBytes(), Text("a"));
}

TYPED_TEST(DeviceContract, FlushDropsPendingInput) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> bInside{false};
  // The first chunk holds the reception thread, so the next one waits in the OS.
  const ReceiveData gate = ReceiveData::FromFunction([&](void*, const EventArgs&) {
    // Only the first call finds false and waits; later chunks pass straight through.
    if (!bInside.exchange(true)) released.wait();
  });
  Collector collector;
  // The gate is subscribed before the collector, and both after the state they use, so they are
  // unsubscribed before that state is destroyed.
  const Subscription gateSubscription(this->Device(), gate);
  const Subscription subscription(this->Device(), collector.Callback());

  this->m_rig.PeerSend(Text("old1"));
  ASSERT_TRUE(WaitUntil([&] { return bInside.load(); }));
  this->m_rig.PeerSend(Text("old2"));
  this->m_rig.WaitUntilQueued(4);
  // Flush must come before the release, or the reception thread could read "old2" first. "old1"
  // was already taken from the queue, so it is still delivered and the expected text is "old1new".
  this->Device().Flush();
  release.set_value();
  this->m_rig.PeerSend(Text("new"));

  EXPECT_EQ(collector.WaitForBytes(7), Text("old1new"));
}

TYPED_TEST(DeviceContract, CloseAndReconnectWorkAgainWithTheSubscriptionsKept) {
  Collector collector;
  const Subscription subscription(this->Device(), collector.Callback());
  EXPECT_TRUE(this->Device().Close());
  EXPECT_FALSE(this->Device().Transmit(Text("x")));
  // Closing a device that is already closed returns false.
  EXPECT_FALSE(this->Device().Close());

  // Goes through the rig and not the device, because the TCP peer has to accept the new
  // connection. No new subscription is made, so the old one must have survived.
  this->m_rig.Reconnect();
  this->m_rig.PeerSend(Text("again"));
  EXPECT_EQ(collector.WaitForBytes(5), Text("again"));
  EXPECT_TRUE(this->Device().Transmit(Text("back")));
  EXPECT_EQ(this->m_rig.PeerReceive(4), Text("back"));
}

TYPED_TEST(DeviceContract, SpeedAndBreakCallsLeaveTheLinkWorking) {
  // The network devices are built without a speed, yet must report the same 9600 that the serial
  // port was opened with.
  EXPECT_EQ(this->Device().BaudRate(), 9600);
  this->Device().BaudRate(19200);
  EXPECT_EQ(this->Device().BaudRate(), 19200);
  EXPECT_TRUE(this->Device().SendBreak(20));
  this->Device().SetBreakState(true);
  this->Device().SetBreakState(false);

  Collector collector;
  const Subscription subscription(this->Device(), collector.Callback());
  this->m_rig.PeerSend(Text("up"));
  EXPECT_EQ(collector.WaitForBytes(2), Text("up"));
  EXPECT_TRUE(this->Device().Transmit(Text("ok")));
  EXPECT_EQ(this->m_rig.PeerReceive(2), Text("ok"));
}

TYPED_TEST(DeviceContract, HandlersMaySubscribeAndUnsubscribeFromInsideACallback) {
  auto& device = this->Device();
  Collector removed;  // unsubscribed by an earlier handler of the same chunk
  Collector steady;
  Collector added;  // subscribed from inside: from the next chunk on
  std::atomic<int> nFirstCalls{0};
  ReceiveData first;
  // The handler removes itself, so it captures the variable by reference and is assigned after the
  // declaration. The device must allow these calls during delivery without waiting for the running
  // handler to finish.
  first = ReceiveData::FromFunction([&](void*, const EventArgs&) {
    ++nFirstCalls;
    device.UnSubscribeForReception(first);
    device.UnSubscribeForReception(removed.Callback());
    device.SubscribeForReception(added.Callback());
  });
  // Declared first and so destroyed last, when the handler that subscribes the added collector can
  // no longer run.
  const Subscription addedSubscription(device, added.Callback(), false);  // ends it
  const Subscription firstSubscription(device, first);
  const Subscription removedSubscription(device, removed.Callback());
  const Subscription steadySubscription(device, steady.Callback());

  this->m_rig.PeerSend(Text("1"));
  // Waiting here keeps the two bytes in separate chunks. Merged into one, "2" would arrive before
  // the added collector takes part, and its wait would fail.
  ASSERT_EQ(steady.WaitForBytes(1), Text("1"));
  this->m_rig.PeerSend(Text("2"));
  EXPECT_EQ(steady.WaitForBytes(2), Text("12"));
  EXPECT_EQ(added.WaitForBytes(1), Text("2"));
  EXPECT_EQ(nFirstCalls.load(), 1);
  EXPECT_TRUE(removed.AllBytes().empty());
}

TYPED_TEST(DeviceContract, AThrowingHandlerDoesNotStopReception) {
  const ReceiveData throwing =
      ReceiveData::FromFunction([](void*, const EventArgs&) { throw std::runtime_error("boom"); });
  Collector collector;
  // Subscribed ahead of the collector, so the same chunk must get past the exception; the second
  // byte then shows that later chunks arrive too.
  const Subscription throwingSubscription(this->Device(), throwing);
  const Subscription subscription(this->Device(), collector.Callback());
  this->m_rig.PeerSend(Text("a"));
  ASSERT_EQ(collector.WaitForBytes(1), Text("a"));
  this->m_rig.PeerSend(Text("b"));
  EXPECT_EQ(collector.WaitForBytes(2), Text("ab"));
}

// The bootloader may be destroyed as soon as it has unsubscribed: its handler
// must not be running then, nor be called later. Each round's state lives on
// the stack, so a late call is also a use after scope for the sanitizers.
TYPED_TEST(DeviceContract, UnsubscribeFromAnotherThreadEndsDeliveryAtOnce) {
  std::atomic<bool> bStopWriter{false};
  // Sends about every 200 microseconds while a handler call lasts at least 300, so End is likely
  // to meet a delivery in progress.
  std::thread writer([&] {
    while (!bStopWriter) {
      this->m_rig.PeerSend(Text("xy"));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int nLateCalls = 0;
  for (int nRound = 0; nRound < 30; ++nRound) {
    struct RoundState {
      std::atomic<int> nCalls{0};
      std::atomic<bool> bGone{false};
      std::atomic<int>* pLate = nullptr;
    };
    // Lives outside the inner block, so the count can be read after the round's state is gone.
    std::atomic<int> nLate{0};
    {
      RoundState state;
      state.pLate = &nLate;
      const ReceiveData handler = ReceiveData::FromFunction([&state](void*, const EventArgs&) {
        // This check catches a call that starts after End has returned; the one after the sleep
        // catches a call that was still running at that moment.
        if (state.bGone) ++*state.pLate;
        ++state.nCalls;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (state.bGone) ++*state.pLate;
      });
      Subscription subscription(this->Device(), handler);
      const bool bDelivered = WaitUntil([&] { return state.nCalls.load() > 0; });
      subscription.End();
      // Set only after End has returned, as calls that run before then are legitimate and must not
      // be counted.
      state.bGone = true;
      if (!bDelivered) {
        // An ASSERT would return from the test with the writer still joinable, and destroying such
        // a thread terminates the process. Breaking out of the loop reaches the join.
        ADD_FAILURE() << "nothing delivered in round " << nRound;
        break;
      }
      // Longer than the handler's own sleep, so a call that outlived End can reach its second
      // check while the state still exists.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    nLateCalls += nLate.load();
  }
  bStopWriter = true;
  // The writer uses the rig, so it has to finish before the fixture is destroyed.
  writer.join();
  EXPECT_EQ(nLateCalls, 0);
}

}  // namespace
}  // namespace CommsTest
