// The fleet engine's own pieces: what the units share (an image, a key) and
// the relay of one unit's events to the fleet's observer.
#pragma once

#include "KeyFile.h"
#include "UnitRunner.h"
#include "fleet/FleetRun.h"

#include <bootloader/interface/FirmwareImage.h>

#include <atomic>
#include <string>

namespace Bootload {

// An image file read and checked once; the units that send it share its one
// load (FirmwareImage handles share the bytes) and, for verify, its facts.
struct Fleet::SharedImage {
  JobImage job;
  // Empty when the image fits the protocol; else why not.
  [[nodiscard]] std::string Refusal(Variant eVariant) const {
    const Bootloader::FirmwareImage& image = job.image;
    if (!image.Ok()) return image.Error();
    const Bootloader::ImageView& view =
        eVariant == Variant::Text ? image.BaseView() : image.PacketView();
    if (view.Ok()) return {};
    return view.szRefusal.empty() ? "'" + job.szName + "' is no image for this protocol"
                                  : view.szRefusal;
  }
  [[nodiscard]] Bootloader::Outcome Fault(Variant eVariant) const {
    const Bootloader::FirmwareImage& image = job.image;
    if (!image.Ok()) return image.Fault();
    return (eVariant == Variant::Text ? image.BaseView() : image.PacketView()).eFault;
  }
};

// A key file read once; its text is wiped when the fleet ends.
struct Fleet::SharedKey {
  std::string szKey;
  std::string szError;
  ~SharedKey() { WipeText(szKey); }
};

// One unit's events, passed on to the fleet's observer with the unit's index;
// the data phase reports each packet, the observers get each percent once.
class Fleet::UnitEvents final : public UnitObserver {
 public:
  UnitEvents(FleetObserver& observer, std::size_t nUnit) : m_observer(observer), m_unit(nUnit) {}

  void Started(std::int32_t nAttempt) override {
    m_lastPercent.store(-1);
    m_observer.UnitStarted(m_unit, nAttempt);
  }
  void Phase(std::string_view szPhase) override {
    m_observer.UnitPhase(m_unit, std::string(szPhase));
  }
  void Status(const std::string& szText) override { m_observer.UnitStatus(m_unit, szText); }
  void Progress(std::int32_t nPercent, bool bError) override {
    if (bError || nPercent == m_lastPercent.exchange(nPercent)) return;
    m_observer.UnitProgress(m_unit, nPercent);
  }
  void Retrying(const UnitResult& failed) override { m_observer.UnitRetry(m_unit, failed); }

 private:
  FleetObserver& m_observer;
  const std::size_t m_unit;
  std::atomic<std::int32_t> m_lastPercent{-1};
};

}  // namespace Bootload
