// The JSON that the web view's endpoints send: a run's tiles and counts
// (`/api/units`, and each message of `/api/events`), made safe to embed in a
// page.
#pragma once

#include "station/web/LiveBoard.h"

#include <string>
#include <string_view>
#include <vector>

namespace Bootload {

// `szJson` with every '<', '>', '&' and '\'' written as a \u escape: the same
// JSON value, which no HTML parser takes for markup wherever a page puts it
// (JsonString already writes every other byte outside printable ASCII so).
// These characters occur only inside strings in JSON, so the whole text may
// be passed.
[[nodiscard]] std::string WebSafeJson(std::string_view szJson);

// One tile: {"unit":N,"id":...,"device":...,"operation":...,"state":...,
// "phase":...,"status":...,"percent":N|null,"bytes":N|null,"rate_bps":N|null,
// "attempt":N,"retries":N,"elapsed_s":S,"reason":...,"detail":...}.
[[nodiscard]] std::string TileJson(const Tile& tile, const ManifestUnit& unit);
// {"ok":N,"failed":N,"running":N,"waiting":N,"cancelled":N}.
[[nodiscard]] std::string CountsJson(const TileCounts& counts);

// What the run is, for the page's heading.
struct RunFacts {
  std::string szManifest;  // the manifest's file name
  bool bHistory = false;   // the history page is served too
};

// `/api/units`: {"run":{"manifest":...,"started":...,"finished":B,
// "history":B,"units":N},"counts":{...},"units":[tile, ...]}.
[[nodiscard]] std::string UnitsJson(const LiveBoard& board, const RunFacts& facts);
// A message of `/api/events`: {"finished":B,"counts":{...},"units":[the
// tiles that changed]}.
[[nodiscard]] std::string ChangesJson(const LiveBoard& board, const std::vector<Tile>& changed,
                                      bool bFinished);

}  // namespace Bootload
