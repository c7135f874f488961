// A download at the line's real speed: `CQVDBootLoader::DownloadApplication`
// on a serial line through line_relay into bootload-unit (packet unit, its own
// process), so that every byte takes its 10 bits' time at the speed the host
// has set, the download speed included. Measured time against what the
// protocol itself takes: the wire time of every byte sent and received, and the
// pauses, computed from what the protocol does on this download (the subscribe
// settle, three wake-ups with their BREAK and settle pauses, the speed switch,
// the settle after every acknowledgement, the read-back's pause, the closing
// pause; the one frame sent within a pause counted once); the pauses that the bootloader asked of
// its clock and the BREAKs timed on the port are shown beside them as a check. What is left is the
// host's share (with the relay's and the emulated unit's). Linux only. Usage: bench_line_speed
// UNIT_PROGRAM RELAY_PROGRAM [DATA_BYTES] [BAUD]
//        (default 65,536 data bytes, 115200 bit/s)
#include "CountingLine.h"
#include "SRecordGen.h"
#include "SummaryRow.h"

#include <bootloader/core/PacketProtocol.h>
#include <bootloader/packet/CQVDBootLoader.h>

#include "packet/PacketConstants.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace P = Bootloader::Packet;

// A program started with pipes on its standard input, output and error.
struct Child {
  pid_t pid = -1;
  int nIn = -1;
  FILE* pOut = nullptr;
  FILE* pErr = nullptr;
};

Child Start(const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<char*> argv;
  for (const std::string& sz : args) argv.push_back(const_cast<char*>(sz.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  child.nIn = in[1];
  child.pOut = ::fdopen(out[0], "r");
  child.pErr = ::fdopen(err[0], "r");
  return child;
}

// The path after "pty: " on the program's standard output.
std::string PtyPath(const Child& child) {
  char sz[512];
  while (std::fgets(sz, sizeof sz, child.pOut) != nullptr) {
    std::string szLine(sz);
    if (szLine.rfind("pty: ", 0) == 0) return szLine.substr(5, szLine.find('\n') - 5);
  }
  std::fprintf(stderr, "no pty\n");
  std::exit(1);
}

// Stops the program; returns what it wrote on standard error.
std::string Stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  ::close(child.nIn);
  std::string szErr;
  char sz[512];
  while (std::fgets(sz, sizeof sz, child.pErr) != nullptr) szErr += sz;
  ::waitpid(child.pid, nullptr, 0);
  std::fclose(child.pOut);
  std::fclose(child.pErr);
  return szErr;
}

// The pauses of DownloadApplication of an image of nImageBytes on a serial
// line, in the old bootloading style, when the unit takes everything at once.
double ProtocolPausesMS(std::int64_t nImageBytes, std::int64_t nBreakMS) {
  const std::int64_t nSectors = nImageBytes / P::kSectorBytes + 1;
  // Packets start at every multiple of the packet size below the sector's last byte.
  const std::int64_t nPacketsPerSector =
      (P::kSectorBytes - 1 + P::kDownloadPacketSerialBytes - 1) / P::kDownloadPacketSerialBytes;
  // Acknowledged: the programming init, the speed change, every packet, every
  // commit, the slot-table write.
  const std::int64_t nAcks = 1 + 1 + nSectors * nPacketsPerSector + nSectors + 1;
  const std::int64_t nWakeMS = nBreakMS + P::kAfterWakeOldStyleMS + P::kAfterBreakSequenceMS;
  // Wake-ups before the slot-table read and the programming init, and at the
  // end; the read-back after the table write keeps the line and only pauses.
  return static_cast<double>(P::kAfterSubscribeMS + 3 * nWakeMS + 2 * P::kBaudSwitchSettleMS +
                             P::kAfterBreakSequenceMS + nAcks * P::kAckSettleSerialMS +
                             P::kAfterDownloadMS);
}

// The first Set baud rate frame goes out at the wake-up speed during the
// settle pause that follows it: its wire time is inside that pause.
double WireInsidePausesMS() {
  const double fFrameBytes = static_cast<double>(Bootloader::Core::kFrameOverheadBytes + 1);
  return fFrameBytes * static_cast<double>(P::kLineBitsPerByte) * 1000.0 / P::kWakeBaudRate;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s UNIT_PROGRAM RELAY_PROGRAM [DATA_BYTES] [BAUD]\n", argv[0]);
    return 2;
  }
  const std::size_t nDataBytes =
      argc > 3 ? std::strtoull(argv[3], nullptr, 10) : BootloaderBench::kSize64KiB;
  const std::int32_t nBaud = argc > 4 ? std::atoi(argv[4]) : 115200;
  ::signal(SIGPIPE, SIG_IGN);

  char szPath[] = "/tmp/bench_line_speed_XXXXXX";
  const int fd = mkstemp(szPath);
  if (fd < 0) return 1;
  ::close(fd);
  {
    std::ofstream out(szPath, std::ios::binary);
    out << BootloaderBench::MakeSRecordText(nDataBytes);
  }

  Child unit =
      Start({argv[1], "--protocol", "packet", "--pty", "--slots", "2", "--exit-after-s", "600"});
  const std::string szUnitPty = PtyPath(unit);
  Child relay = Start({argv[2], szUnitPty});
  const std::string szHostPty = PtyPath(relay);

  BootloaderBench::PauseCountingClock clock;
  bool bOk = false;
  double fTotalMS = 0;
  double fWireMS = 0;
  double fBreakMS = 0;
  {
    BootloaderBench::WireCountingPort port(szHostPty, [&relay](std::int32_t nMS) {
      const std::string szLine = "break " + std::to_string(nMS) + "\n";
      [[maybe_unused]] const auto n = ::write(relay.nIn, szLine.data(), szLine.size());
    });
    Bootloader::CQVDBootLoader bootloader(true, nullptr, false, P::kDefaultBreakLengthMS, false,
                                          &clock);
    bootloader.SetDownloadBaudRate(nBaud);
    const std::int64_t t0 = BootloaderBench::NowNS();
    bOk = bootloader.DownloadApplication(0, szPath, &port);
    fTotalMS = static_cast<double>(BootloaderBench::NowNS() - t0) / 1e6;
    fWireMS = port.WireMS();
    fBreakMS = port.BreakMS();
  }
  const std::string szRelay = Stop(relay);
  Stop(unit);
  std::remove(szPath);

  const double fPausesMS =
      ProtocolPausesMS(static_cast<std::int64_t>(nDataBytes), P::kDefaultBreakLengthMS);
  const double fCountedMS = static_cast<double>(clock.m_nSleptMS) + fBreakMS;
  const double fFloorMS = fPausesMS + fWireMS - WireInsidePausesMS();
  const double fHostMS = fTotalMS - fFloorMS;
  std::printf("## A download at the line's real speed (line_relay into bootload-unit)\n\n");
  std::printf(
      "| data bytes | baud | ok | measured ms | wire ms | pauses ms | pauses counted ms | wire + "
      "pauses ms | measured / (wire + pauses) | host-added ms | host's share |\n"
      "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::printf("| %zu | %d | %s | %.0f | %.0f | %.0f | %.0f | %.0f | %.4fx | %.1f | **%.2f %%** |\n",
              nDataBytes, nBaud, bOk ? "yes" : "NO", fTotalMS, fWireMS, fPausesMS, fCountedMS,
              fFloorMS, fTotalMS / fFloorMS, fHostMS, 100.0 * fHostMS / fTotalMS);
  std::printf("\n%s", szRelay.c_str());
  using BootloaderBench::Cell;
  const std::string szWhat =
      Cell("download at %d bit/s through line_relay, %zu data bytes", nBaud, nDataBytes);
  BootloaderBench::SummaryRow(szWhat + (bOk ? "" : " (FAILED)"), Cell("%.0f ms", fTotalMS),
                              Cell("wire + pauses: %.0f ms", fFloorMS),
                              Cell("%.4fx", fTotalMS / fFloorMS));
  BootloaderBench::SummaryRow(szWhat + ": the host's share", Cell("%.1f ms", fHostMS),
                              Cell("measured: %.0f ms", fTotalMS),
                              Cell("%.2f %%", 100.0 * fHostMS / fTotalMS));
  return bOk ? 0 : 1;
}
