// Real-time figures of the packet host over a pty against the emulated unit:
//  1. acknowledgement latency: from the moment the unit's answer is handed to
//     the pty (taken just before the write, so the figure is an upper bound)
//     to GetPacket returning on the host, as a distribution;
//  2. a whole download of a 512 KiB image, against the protocol's fixed pauses
//     (every sleep the bootloader asks of its clock, and the BREAKs) and the
//     time its bytes would need on a wire at the chosen speed.
// Usage: bench_link [EXCHANGES] [BAUD]   (default 2000, 115200)
#include "CountingLine.h"
#include "SRecordGen.h"
#include "SummaryRow.h"

#include <bootloader/comms/SerialPort.h>
#include <bootloader/interface/Clock.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include "emulator/PacketUnit.h"
#include "emulator/Transport.h"
#include "packet/Exchange.h"
#include "packet/PacketConstants.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace Bootloader {

// The packet bootloader's seam for code of this repository that drives its
// receive path directly (its tests do the same).
class CQVDBootLoaderTestAccess {
 public:
  explicit CQVDBootLoaderTestAccess(CQVDBootLoader& bootloader) : m(bootloader) {}
  // Comes before every other call here: X() dereferences this pointer each time, and GetPacket
  // waits for the time-out set here. The device stays the caller's and has to outlive the
  // subscription.
  void UseDevice(Kestrix::Communication::ICommunicationDevice* pDevice) {
    m.m_CommsInterface = pDevice;
    m.m_PacketTimeOutMS = Packet::kReplyTimeOutSerialMS;
  }
  void Subscribe() { m.SubscribeForReceptionOnDevice(X()); }
  void UnSubscribe() { m.UnSubscribeForReceptionOnDevice(X()); }
  void SendFrame(std::uint8_t ucType, std::span<const std::uint8_t> payload) {
    m.SendFrame(X(), ucType, payload);
  }
  bool GetPacket() { return m.GetPacket(X(), CQVDBootLoader::Delivery::Sent, m.m_PacketTimeOutMS); }
  // Reduces the reply to 1 for accepted and 0 for anything else, so the caller has one value to
  // test.
  std::int32_t SendProgInitPacket(std::int32_t nApp, std::int32_t nSectors) {
    return m.SendProgInitPacket(X(), nApp, nSectors).IsAccepted() ? 1 : 0;
  }

 private:
  CQVDBootLoader::Exchange X() const { return {*m.m_CommsInterface, false}; }

  CQVDBootLoader& m;
};

}  // namespace Bootloader

namespace {

namespace E = Bootloader::Emulator;
namespace P = Bootloader::Packet;
using BootloaderBench::NowNS;
using BootloaderBench::PauseCountingClock;
using BootloaderBench::WireCountingPort;

// The packet unit, noting when it hands an answer to the transport.
class TimedUnit final : public E::EmulatedUnit {
 public:
  explicit TimedUnit(E::EmulatedUnit& unit) : m_unit(unit) {}
  // The time is stored before the count goes up. The measuring thread waits for the count and then
  // reads the time, so a new count guarantees a new time; the other order could pair an answer
  // with the stamp of the one before. Calls that yield no answer bytes, such as a frame still
  // incomplete, touch neither.
  std::vector<std::uint8_t> Feed(std::span<const std::uint8_t> bytes) override {
    std::vector<std::uint8_t> answer = m_unit.Feed(bytes);
    if (!answer.empty()) {
      m_nAnswerNS.store(NowNS());
      m_nAnswers.fetch_add(1);
    }
    return answer;
  }
  // These forwards matter even where the base class has a default: without them the wrapped unit's
  // quiet pause, its OnQuiet answer and its link-opened notice would be replaced by zero, nothing
  // and a no-op.
  [[nodiscard]] std::int32_t QuietPauseMS() const override { return m_unit.QuietPauseMS(); }
  std::vector<std::uint8_t> OnQuiet() override { return m_unit.OnQuiet(); }
  void OnLinkOpened() override { m_unit.OnLinkOpened(); }
  bool TakeLinkCloseRequest() override { return m_unit.TakeLinkCloseRequest(); }
  [[nodiscard]] std::int32_t AnswerDelayMS() const override { return m_unit.AnswerDelayMS(); }
  [[nodiscard]] const std::vector<E::FailedCheck>& FailedChecks() const override {
    return m_unit.FailedChecks();
  }
  void WriteStateJson(std::ostream& os) const override { m_unit.WriteStateJson(os); }

  // Written on the server's thread and read on the measuring thread, hence atomic.
  std::atomic<std::int64_t> m_nAnswerNS{0};
  std::atomic<std::int64_t> m_nAnswers{0};

 private:
  E::EmulatedUnit& m_unit;
};

// The emulated unit served on a pty from its own thread.
class ServedUnit {
 public:
  // The pty is opened before the thread starts, so Path() is valid as soon as the constructor
  // returns. The thread keeps `this`, so the object has to stay where it was built.
  explicit ServedUnit(E::EmulatedUnit& unit) : m_server(unit) {
    std::string szError;
    if (!m_server.OpenPty(szError)) {
      std::fprintf(stderr, "pty: %s\n", szError.c_str());
      std::exit(1);
    }
    m_thread = std::thread([this] { m_server.Run(600000); });
  }
  // Stop comes first, as join would otherwise wait until Run ended by itself. After the join
  // nothing calls the unit any more, so its owner may destroy it.
  ~ServedUnit() {
    m_server.Stop();
    m_thread.join();
  }
  [[nodiscard]] const std::string& Path() const { return m_server.SlavePath(); }

 private:
  E::UnitServer m_server;
  std::thread m_thread;
};

// Takes its own copy because it sorts, then picks the nearest rank without interpolating. With
// 2000 values, 0.99 gives 0.99 * 1999 + 0.5 = 1979.51, so index 1979; 0.5 gives index 1000, the
// upper of the two middle values. Needs at least one value.
double Percentile(std::vector<double> values, double fAt) {
  std::sort(values.begin(), values.end());
  const auto nAt = static_cast<std::size_t>(fAt * static_cast<double>(values.size() - 1) + 0.5);
  return values[nAt];
}

void PrintDistribution(const char* szWhat, const std::vector<double>& us) {
  std::printf("| %s | %zu | %.1f | %.1f | %.1f | %.1f |\n", szWhat, us.size(), Percentile(us, 0.0),
              Percentile(us, 0.5), Percentile(us, 0.99), Percentile(us, 1.0));
  using BootloaderBench::Cell;
  // The values are in µs and the reference is 1 ms, so the ratio divides by 1000: a median of 250
  // µs shows as 0.250x.
  BootloaderBench::SummaryRow(
      std::string("acknowledgement latency over a pty, ") + szWhat + ": median",
      Cell("%.1f µs", Percentile(us, 0.5)), "1 ms", Cell("%.3fx", Percentile(us, 0.5) / 1000.0),
      "≤ 1x");
}

// Latency of one kind of exchange, `nExchanges` times over one subscription.
std::vector<double> MeasureLatency(int nExchanges, bool bDataPackets) {
  E::PacketUnitConfig config;
  config.nSlots = 2;
  E::PacketUnit unit(config);
  TimedUnit timed(unit);
  // The order of these locals matters. Destruction runs backwards, so the bootloader and port go
  // first, then the server's thread is joined, and only then do the units it calls disappear.
  ServedUnit served(timed);
  Kestrix::Communication::SerialPort port(served.Path());
  Bootloader::CQVDBootLoader bootloader(false, false);
  Bootloader::CQVDBootLoaderTestAccess access(bootloader);
  access.UseDevice(&port);
  access.Subscribe();
  constexpr std::int32_t kSectors = 31;
  // Only the data run needs this: it announces the sectors that the packets below are addressed
  // to. The version query is sent without any preparation.
  if (bDataPackets && access.SendProgInitPacket(0, kSectors) != 1) {
    std::fprintf(stderr, "programming init not acknowledged\n");
    std::exit(1);
  }
  const auto nPacket = static_cast<std::size_t>(P::kDownloadPacketSerialBytes);
  const std::vector<std::uint8_t> image = BootloaderBench::MakeImageBytes(nPacket);
  // Address first, image bytes after it. The image part is filled once and reused; the loop
  // rewrites just the address, which keeps the work per exchange small.
  std::vector<std::uint8_t> payload(P::kDataAddressBytes + nPacket);
  std::copy(image.begin(), image.end(), payload.begin() + P::kDataAddressBytes);
  std::vector<double> us;
  for (int i = 0; i < nExchanges; ++i) {
    // Has to be read before the frame goes out. The unit answers on another thread, so a later
    // read could already include this answer, and the wait below would then hang for one more.
    const std::int64_t nBefore = timed.m_nAnswers.load();
    if (bDataPackets) {
      // Eight packets of 8192 bytes fill a 64 KiB sector, so the address wraps after 31 * 8 = 248
      // packets and stays inside the announced sectors. For i = 250 the index is 2 and the address
      // 16384, sent high byte first as 00 00 40 00.
      const auto nAddress =
          static_cast<std::uint32_t>((static_cast<std::size_t>(i) % (kSectors * 8)) * nPacket);
      for (std::size_t k = 0; k < 4; ++k) {
        payload[k] = static_cast<std::uint8_t>(nAddress >> (8 * (3 - k)));
      }
      access.SendFrame(P::kMsgData, payload);
    } else {
      access.SendFrame(P::kMsgGetBootloaderVersion, {});
    }
    const bool bGot = access.GetPacket();
    // Taken before the result is looked at, so that neither the check nor the wait below adds to
    // the figure.
    const std::int64_t nReturnedNS = NowNS();
    if (!bGot) {
      std::fprintf(stderr, "exchange %d: no answer\n", i);
      // A failed exchange leaves no sample, so the printed count can be lower than the number
      // asked for.
      continue;
    }
    while (timed.m_nAnswers.load() == nBefore) std::this_thread::yield();
    us.push_back(static_cast<double>(nReturnedNS - timed.m_nAnswerNS.load()) / 1000.0);
  }
  access.UnSubscribe();
  return us;
}

void MeasureDownload(std::size_t nDataBytes, std::int32_t nBaud) {
  // A writable array, since mkstemp replaces the X's in place; the stream and the download then
  // use the resulting name.
  char szPath[] = "/tmp/bench_link_XXXXXX";
  const int fd = mkstemp(szPath);
  if (fd < 0) std::exit(1);
  close(fd);
  {
    // The inner block closes the stream, which flushes the text to disk before the download opens
    // the file.
    std::ofstream out(szPath, std::ios::binary);
    out << BootloaderBench::MakeSRecordText(nDataBytes);
  }
  E::PacketUnitConfig config;
  config.nSlots = 2;
  E::PacketUnit unit(config);
  double fTotalMS = 0;
  bool bOk = false;
  // Lives outside the block below because the bootloader holds its address and the slept total is
  // read after the bootloader has gone.
  PauseCountingClock clock;
  double fWireMS = 0;
  double fBreakMS = 0;
  {
    ServedUnit served(unit);
    WireCountingPort port(served.Path());
    Bootloader::CQVDBootLoader bootloader(true, nullptr, false, P::kDefaultBreakLengthMS, false,
                                          &clock);
    bootloader.SetDownloadBaudRate(nBaud);
    // Starts after the server, port and bootloader exist, so their setup is not counted.
    const std::int64_t t0 = NowNS();
    bOk = bootloader.DownloadApplication(0, szPath, &port);
    fTotalMS = static_cast<double>(NowNS() - t0) / 1e6;
    fWireMS = port.WireMS();
    fBreakMS = port.BreakMS();
  }
  std::remove(szPath);
  const double fPausesMS = static_cast<double>(clock.m_nSleptMS) + fBreakMS;
  const double fFloorMS = fPausesMS + fWireMS;
  // Wire time is not subtracted, because a pty spends none; it counts only in the floor. With 5200
  // ms in total, 5000 ms of pauses and 45000 ms of wire time, the host added 200 ms, which is 0.40
  // % of the 50000 ms floor.
  const double fHostMS = fTotalMS - fPausesMS;
  std::printf("| %zu | %d | %s | %.0f | %.0f | %.1f | %.0f | %.0f | %.1f | %.2f %% |\n", nDataBytes,
              nBaud, bOk ? "yes" : "NO", fTotalMS, static_cast<double>(clock.m_nSleptMS), fBreakMS,
              fWireMS, fFloorMS, fHostMS, 100.0 * fHostMS / fFloorMS);
  using BootloaderBench::Cell;
  BootloaderBench::SummaryRow(
      Cell("download over a pty (no wire time), %zu data bytes: host-added", nDataBytes),
      Cell("%.1f ms", fHostMS), Cell("pauses + wire: %.0f ms", fFloorMS),
      Cell("%.2f %%", 100.0 * fHostMS / fFloorMS), "≤ 2 %");
}

}  // namespace

int main(int argc, char** argv) {
  const int nExchanges = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::int32_t nBaud = argc > 2 ? std::atoi(argv[2]) : 115200;

  std::printf(
      "## Acknowledgement latency over a pty (µs, answer handed to the pty -> GetPacket "
      "returns)\n\n");
  std::printf("| exchange | count | min | median | p99 | max |\n|---|---:|---:|---:|---:|---:|\n");
  PrintDistribution("version query (8-byte answer)", MeasureLatency(nExchanges, false));
  // Half as many exchanges as the version query: the default 2000 gives 1000 packets, about four
  // passes over the 248 addresses.
  PrintDistribution("Data packet of 8192 bytes, its acknowledgement",
                    MeasureLatency(nExchanges / 2, true));

  std::printf("\n## Whole download over a pty against the emulated unit\n\n");
  std::printf(
      "| data bytes | baud | ok | total ms | clock pauses ms | BREAKs ms | wire ms | "
      "pauses + wire ms | host-added ms | host-added / (pauses + wire) |\n"
      "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|\n");
  MeasureDownload(BootloaderBench::kSize512KiB, nBaud);
  return 0;
}
