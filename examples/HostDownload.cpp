// A small host program on the library: it downloads an image into slot 0 with
// a progress bar, prints the status texts, and cancels on Ctrl-C.
//
//   host_download IMAGE.s19              the simulated unit
//   host_download IMAGE.s19 /dev/ttyUSB0 a unit with the packet bootloader
#include <bootloader/Bootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>
#include <bootloader/simulation/SimulationBootloader.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

// The signal handler only sets this flag; a watcher thread does the cancel.
std::atomic<bool> g_bInterrupted{false};
extern "C" void OnInterrupt(int) { g_bInterrupted = true; }

struct Console {
  void OnProgress(void*, const Kestrix::Communication::EventArgs& e) {
    const auto& p = static_cast<const Bootloader::BootloaderProgressEventArgs&>(e);
    if (p.error) {
      std::printf("\ntransfer error\n");
      return;
    }
    const int nFilled = p.progress * 40 / 100;
    std::printf("\r[%-40.*s] %3d%%", nFilled, "########################################",
                p.progress);
    std::fflush(stdout);
  }
  void OnStatus(void*, const Kestrix::Communication::EventArgs& e) {
    std::printf("\r\033[K%s\n",
                static_cast<const Bootloader::BootloaderStatusEventArgs&>(e).status.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: host_download IMAGE.s19 [SERIAL_PATH]\n");
    return 2;
  }
  try {
    std::unique_ptr<Kestrix::Communication::SerialPort> pPort;
    std::unique_ptr<Bootloader::IBootloader> pLoader;
    if (argc == 3) {
      pPort = std::make_unique<Kestrix::Communication::SerialPort>(argv[2]);
      pLoader = std::make_unique<Bootloader::CQVDBootLoader>(/*bBreakEnabled=*/true,
                                                             /*bBreakUNLKEnabled=*/false);
    } else {
      pLoader = std::make_unique<Bootloader::SimulationBootloader>();
    }

    Console console;
    pLoader->SubscribeForProgress({&console, &Console::OnProgress});
    pLoader->SubscribeForStatus({&console, &Console::OnStatus});
    pLoader->SetDownloadBaudRate(115200);

    std::signal(SIGINT, OnInterrupt);
    std::atomic<bool> bDone{false};
    std::thread watcher([&] {
      while (!bDone) {
        if (g_bInterrupted.exchange(false)) pLoader->CancelDownloadOperations();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const bool bOk = pLoader->DownloadApplication(0, argv[1], pPort.get());
    bDone = true;
    watcher.join();

    std::printf("\n%s\n", bOk ? "download complete" : "download failed");
    pLoader->UnSubscribeForProgress({&console, &Console::OnProgress});
    pLoader->UnSubscribeForStatus({&console, &Console::OnStatus});
    return bOk ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_download: %s\n", e.what());
    return 2;
  }
}
