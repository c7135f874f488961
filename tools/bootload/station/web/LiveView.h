// `bootload fleet MANIFEST --serve ADDR`: the run's board in front of its
// display and the server that shows it, from before the first unit starts
// until the run has ended (WebServer.h says what it serves).
#pragma once

#include "fleet/FleetRun.h"
#include "fleet/Manifest.h"
#include "station/web/LiveBoard.h"
#include "station/web/ServeAddress.h"
#include "station/web/WebServer.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Bootload {

class FleetLiveView {
 public:
  // `units` are kept by reference and outlive the view; `pHistory` (may be
  // null) is the database the run records into. UsageError for a bad
  // --serve address or token file, before anything is touched.
  FleetLiveView(const ServeArgs& args, const std::vector<ManifestUnit>& units,
                const std::string& szManifest, HistorySource* pHistory);
  FleetLiveView(const FleetLiveView&) = delete;
  FleetLiveView& operator=(const FleetLiveView&) = delete;
  ~FleetLiveView();

  // Binds and serves; false with a reason when the address cannot be bound.
  bool Start(std::string& szError);
  // The address served, and how to open it when a token guards it.
  [[nodiscard]] std::string Url() const;
  [[nodiscard]] bool TokenNeeded() const { return m_tokenNeeded; }
  // The observer of the run: each event goes to the board, then to `display`.
  FleetObserver& Observer(FleetObserver& display);
  // The run is over: the pages get its last state and the server stops.
  void Finish();

 private:
  class Relay;

  LiveBoard m_board;
  std::unique_ptr<WebServer> m_server;
  std::unique_ptr<Relay> m_relay;
  bool m_tokenNeeded = false;
};

}  // namespace Bootload
