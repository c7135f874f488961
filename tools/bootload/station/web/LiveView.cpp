/*
 * Joins a board, a web server and the run's own display for the length of a fleet run. The
 * constructor validates the address and token and wires the board into the server, which serves
 * only from Start() on. Events enter through a relay that passes each one to the board and then to
 * the display, on the calling thread.
 */
#include "station/web/LiveView.h"

#include <filesystem>

namespace Bootload {

// Each event to the board first, then to the run's display.
class FleetLiveView::Relay final : public FleetObserver {
 public:
  Relay(FleetObserver& board, FleetObserver& display) : m_board(board), m_display(display) {}

  void UnitStarted(std::size_t nUnit, std::int32_t nAttempt) override {
    m_board.UnitStarted(nUnit, nAttempt);
    m_display.UnitStarted(nUnit, nAttempt);
  }
  void UnitPhase(std::size_t nUnit, const std::string& szPhase) override {
    m_board.UnitPhase(nUnit, szPhase);
    m_display.UnitPhase(nUnit, szPhase);
  }
  void UnitStatus(std::size_t nUnit, const std::string& szText) override {
    m_board.UnitStatus(nUnit, szText);
    m_display.UnitStatus(nUnit, szText);
  }
  void UnitProgress(std::size_t nUnit, std::int32_t nPercent) override {
    m_board.UnitProgress(nUnit, nPercent);
    m_display.UnitProgress(nUnit, nPercent);
  }
  void UnitTransfer(std::size_t nUnit, std::int64_t nTotalBytes) override {
    m_board.UnitTransfer(nUnit, nTotalBytes);
    m_display.UnitTransfer(nUnit, nTotalBytes);
  }
  void UnitRetry(std::size_t nUnit, const UnitResult& failed) override {
    m_board.UnitRetry(nUnit, failed);
    m_display.UnitRetry(nUnit, failed);
  }
  void UnitEnded(std::size_t nUnit, const UnitResult& result) override {
    m_board.UnitEnded(nUnit, result);
    m_display.UnitEnded(nUnit, result);
  }

 private:
  FleetObserver& m_board;
  FleetObserver& m_display;
};

FleetLiveView::FleetLiveView(const ServeArgs& args, const std::vector<ManifestUnit>& units,
                             const std::string& szManifest, HistorySource* pHistory)
    : m_board(units) {
  WebServerSetup setup;
  setup.serve = PrepareServe(args);
  m_tokenNeeded = setup.serve.token.has_value();
  setup.pBoard = &m_board;
  setup.pHistory = pHistory;
  // Only the file name is kept, so "/jobs/a/line.json" appears as "line.json".
  setup.facts = {.szManifest = std::filesystem::path(szManifest).filename().string(),
                 .bHistory = pHistory != nullptr};
  m_server = std::make_unique<WebServer>(std::move(setup));
}

FleetLiveView::~FleetLiveView() { Finish(); }

bool FleetLiveView::Start(std::string& szError) { return m_server->Start(szError); }

std::string FleetLiveView::Url() const { return m_server->Url(); }

// The view owns the relay: the reference is valid while the view lives and until the next call,
// which replaces the relay. `display` must outlive its use by the run.
FleetObserver& FleetLiveView::Observer(FleetObserver& display) {
  m_relay = std::make_unique<Relay>(m_board, display);
  return *m_relay;
}

// The board is marked finished while the server still runs, so that its streams can see the end
// before they are stopped. The destructor calls this again after an explicit call, so both steps
// must bear repeating.
void FleetLiveView::Finish() {
  m_board.Finish();
  m_server->Stop();
}

}  // namespace Bootload
