// TracingDevice over a scripted line in virtual time: the records, their
// times, the events, and the forwarding of reception to the host's callbacks.
#include "support/ScriptedDevice.h"
#include "support/TraceText.h"
#include "support/VirtualClock.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/comms/TracingDevice.h>
#include <bootloader/core/Frame.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace BootloaderTest;
namespace KC = Kestrix::Communication;

namespace {

// Keeps each record as its own string, since the view is only copied from during the call; Text
// joins them with line ends for the helpers that search a whole trace.
struct LineSink : KC::ITraceSink {
  void TraceLine(std::string_view szLine) override { lines.emplace_back(szLine); }
  [[nodiscard]] std::string Text() const {
    std::string sz;
    for (const std::string& szLine : lines) sz += szLine + "\n";
    return sz;
  }
  std::vector<std::string> lines;
};

class Tracing : public ::testing::Test {
 protected:
  // Turns the virtual milliseconds into microseconds. The first reading is 1000 * 1000 + 7 =
  // 1000007, yet the records start at 000000000000, so they hold differences; an absolute time
  // would show by its final 7.
  explicit Tracing(KC::TraceProtocol eProtocol = KC::TraceProtocol::Packet)
      : dev(clock), trace(dev, sink, eProtocol, [this] { return clock.NowMS() * 1000 + 7; }) {}

  // The order of the members matters: dev is built on clock, and trace on dev, sink and clock, so
  // each must exist before its user and outlive it.
  VirtualClock clock{1000};
  ScriptedDevice dev;
  LineSink sink;
  KC::TracingDevice trace;
};

TEST_F(Tracing, RecordsBothDirectionsWithFramesTimesAndEvents) {
  // The delay counts from the Transmit that triggers the reply. SendBreak moves the clock on by
  // 300 ms, so the reply is recorded at 300 + 30 = 330 ms, or 000000330000.
  dev.QueueReply(30, HexBytes("AA BF 00 00 01 00 00"));
  std::vector<void*> senders;
  std::vector<Bytes> got;
  const KC::ReceiveData handler =
      KC::ReceiveData::FromFunction([&](void* sender, const KC::EventArgs& e) {
        senders.push_back(sender);
        // The cast to a reference throws if the event carries another argument type, so a wrong
        // type cannot pass unnoticed.
        got.push_back(dynamic_cast<const KC::ReceivedDataEventArgs&>(e).DataPkt.GetBytes());
      });
  ASSERT_TRUE(trace.SubscribeForReception(handler));
  // A second subscription of the same handler is refused, and the single entry in got later
  // confirms that each chunk reaches it once.
  EXPECT_FALSE(trace.SubscribeForReception(handler));
  trace.SendBreak(300);
  trace.BaudRate(57600);
  // Setting the speed already in force leaves no record: the expected list has one speed event,
  // not two.
  trace.BaudRate(57600);
  trace.Flush();
  EXPECT_TRUE(trace.Transmit(HexBytes("AA BF 07 00 00 7A")));
  clock.SleepMS(100);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            "000000000000 EV break 300 ms",
                            "000000300000 EV speed 9600 -> 57600",
                            "000000300000 EV flush",
                            "000000300000 TX 6 bytes",
                            "000000300000 TX +0000 AA BF 07 00 00 7A",
                            "000000300000 TX frame type 0x07 size 0 payload crc 7A good",
                            "000000330000 RX 7 bytes",
                            "000000330000 RX +0000 AA BF 00 00 01 00 00",
                            "000000330000 RX frame type 0x00 size 1 payload 00 crc 00 bad",
                        }));
  EXPECT_EQ(got, (std::vector<Bytes>{HexBytes("AA BF 00 00 01 00 00")}));
  // The host sees the tracing device as the sender, not the device it wraps.
  EXPECT_EQ(senders, (std::vector<void*>{&trace}));
  EXPECT_EQ(dev.BaudRate(), 57600);

  ASSERT_TRUE(trace.UnSubscribeForReception(handler));
  EXPECT_FALSE(trace.UnSubscribeForReception(handler));
  // The clock stands at 300 + 100 = 400 ms. A lone 01 completes no frame, so the dump line is the
  // last record.
  dev.DeliverAfter(0, {0x01});
  clock.SleepMS(1);
  EXPECT_EQ(got.size(), 1U);  // the host no longer hears it, the trace still does
  EXPECT_EQ(sink.lines.back(), "000000400000 RX +0000 01");
}

TEST_F(Tracing, LongChunksAreDumpedSixteenBytesALine) {
  Bytes data(40);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  trace.Transmit(data);
  EXPECT_EQ(TraceBytes(sink.Text(), "TX"), std::vector<int>(data.begin(), data.end()));
  // Index 0 holds the byte count and index 1 the bytes from +0000. Offsets are hexadecimal, so 40
  // bytes give rows at +0000, +0010 and +0020, the last with 8 bytes.
  EXPECT_EQ(sink.lines[2], "000000000000 TX +0010 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
  EXPECT_EQ(sink.lines[3], "000000000000 TX +0020 20 21 22 23 24 25 26 27");
}

TEST_F(Tracing, TheUnlockByteIsMarkedInEveryView) {
  const Bytes init = Bootloader::Core::BuildFrame(Bootloader::Core::kCrc8Table, 0x10, {{0xC3}});
  trace.Transmit(init);
  for (const std::string& szLine : sink.lines) {
    EXPECT_EQ(szLine.find("C3"), std::string::npos) << szLine;
  }
  // The CRC is masked along with the payload, because with a single hidden byte it would determine
  // that byte. The verdict "good" still comes from the real values.
  EXPECT_EQ(sink.lines[1], "000000000000 TX +0000 AA BF 10 00 01 ** **");
  EXPECT_EQ(sink.lines[2], "000000000000 TX frame type 0x10 size 1 payload ** crc ** good");
  EXPECT_EQ(dev.Transmitted(), std::vector<Bytes>{init});  // the device gets every byte
}

TEST_F(Tracing, DeviceErrorsAndRefusalsAreEvents) {
  dev.FailReconnect(true);
  EXPECT_THROW(trace.Reconnect(), KC::DeviceError);
  // The attempt is recorded before it is made and the error after it, and the exception still
  // reaches the caller. For the error only the prefix is compared, as its text is not fixed here.
  EXPECT_EQ(sink.lines[0], "000000000000 EV reconnect");
  EXPECT_EQ(sink.lines[1].rfind("000000000000 EV error ", 0), 0U) << sink.lines[1];
  trace.SetBreakState(true);
  trace.Close();
  EXPECT_EQ(sink.lines[2], "000000000000 EV break on");
  EXPECT_EQ(sink.lines[3], "000000000000 EV close");
}

// TEST_F creates its fixture without arguments, so the other protocol needs a class of its own.
class TextTracing : public Tracing {
 protected:
  TextTracing() : Tracing(KC::TraceProtocol::Text) {}
};

TEST_F(TextTracing, LinesOfEachDirection) {
  // A command and an answer's last line have no line end: each ends when the other side speaks.
  dev.QueueReply({{10, TextBytes("Bootloader 1.0\r")}, {20, TextBytes("App\r$End")}});
  dev.QueueReply({{5, {0x06}}});
  // The "?" has no line end and stays open until the answer at 10 ms closes it, hence its time of
  // 000000010000.
  trace.Transmit(TextBytes("?"));
  clock.SleepMS(50);
  // At 50 ms this closes the pending "$End", which arrived at 20 ms; "#dnld" ends by its own \r at
  // the same time.
  trace.Transmit(TextBytes("#dnld\r"));
  clock.SleepMS(50);
  // Closes the 06 received at 55 ms, so that line is stamped 100 ms. Nothing follows the 05
  // itself, so it gets no line record.
  trace.Transmit(Bytes{0x05});
  EXPECT_EQ(TraceLinesWith(sink.Text(), " line "),
            (std::vector<std::string>{
                "000000010000 TX line \"?\"", "000000010000 RX line \"Bootloader 1.0\"",
                "000000020000 RX line \"App\"", "000000050000 RX line \"$End\"",
                "000000050000 TX line \"#dnld\"", "000000100000 RX line \"\\x06\""}));
}

}  // namespace
