// The fleet engine's own pieces, shared by its two files: what the units
// share (an image, a key) and the relay of one unit's events.
#pragma once

#include "Session.h"
#include "fleet/FleetRun.h"

#include <bootloader/comms/EventArgs.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/interface/FirmwareImage.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

namespace Bootload {

// An image file read and checked once; the units that send it share its
// one load (FirmwareImage handles share the bytes).
struct Fleet::SharedImage {
  Bootloader::FirmwareImage image;
  std::string szName;
  // For verify: the facts of the views, computed once.
  ImageFactsOf facts;
  // Empty when the image fits the protocol; else why not.
  [[nodiscard]] std::string Refusal(Variant eVariant) const {
    if (!image.Ok()) return image.Error();
    const Bootloader::ImageView& view =
        eVariant == Variant::Text ? image.BaseView() : image.PacketView();
    if (view.Ok()) return {};
    return view.szRefusal.empty() ? "'" + szName + "' is no image for this protocol"
                                  : view.szRefusal;
  }
  [[nodiscard]] Bootloader::Outcome Fault(Variant eVariant) const {
    if (!image.Ok()) return image.Fault();
    return (eVariant == Variant::Text ? image.BaseView() : image.PacketView()).eFault;
  }
};

// A key file read once; its text is wiped when the fleet ends.
struct Fleet::SharedKey {
  std::string szKey;
  std::string szError;
  ~SharedKey() { std::fill(szKey.begin(), szKey.end(), '\0'); }
};

// The events of one unit's bootloader, passed on with the unit's index. The
// last status text is kept as the account of a failure.
class Fleet::UnitRun {
 public:
  UnitRun(FleetObserver& observer, std::size_t nUnit) : m_observer(observer), m_nUnit(nUnit) {}

  void OnStatus(void* /*sender*/, const Kestrix::Communication::EventArgs& args) {
    const auto* pStatus = dynamic_cast<const Bootloader::BootloaderStatusEventArgs*>(&args);
    if (pStatus == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_szLastStatus = pStatus->status;
    }
    m_observer.UnitStatus(m_nUnit, pStatus->status);
  }
  void OnProgress(void* /*sender*/, const Kestrix::Communication::EventArgs& args) {
    const auto* pProgress = dynamic_cast<const Bootloader::BootloaderProgressEventArgs*>(&args);
    if (pProgress == nullptr || pProgress->error) return;
    // The data phase reports each packet; the observers need each percent once.
    if (pProgress->progress == m_nLastPercent.exchange(pProgress->progress)) return;
    m_observer.UnitProgress(m_nUnit, pProgress->progress);
  }
  [[nodiscard]] std::string LastStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string sz = m_szLastStatus;
    while (!sz.empty() && sz.back() == '\0') sz.pop_back();
    return sz;
  }

 private:
  FleetObserver& m_observer;
  std::size_t m_nUnit;
  mutable std::mutex m_mutex;
  std::string m_szLastStatus;
  std::atomic<std::int32_t> m_nLastPercent{-1};
};

}  // namespace Bootload
