/*
 * Turns a live board's tiles and counts into JSON text for the web view, as a full snapshot or as
 * an update with changed tiles only. Both build from the same pieces: each tile is paired with its
 * manifest unit, the pieces are nested as raw JSON, and the finished text is escaped for HTML.
 * Nothing is kept between calls; the board is only read.
 */
#include "station/web/WebJson.h"

#include "Json.h"

#include <cstdio>

namespace Bootload {

namespace {

// The result goes into the JSON raw, as a bare number: 12.34 becomes 12.3.
std::string Decimal(double d) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.1f", d);
  return sz;
}

std::string TilesJson(const LiveBoard& board, const std::vector<Tile>& tiles) {
  std::string sz = "[";
  for (const Tile& tile : tiles) {
    // The opening bracket is already one character, so a comma precedes every tile but the first;
    // no tiles give "[]".
    if (sz.size() > 1) sz += ',';
    // nUnit indexes the board's units unchecked, so the tiles must come from this same board.
    sz += TileJson(tile, board.Units()[tile.nUnit]);
  }
  return sz + "]";
}

std::string UtcText(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Flooring drops the fraction and leaves a time of day that is never negative: 90061.7 s after
  // the epoch gives 1970-01-02T01:01:01Z.
  const auto s = floor<seconds>(at);
  const auto day = floor<days>(s);
  const year_month_day date(day);
  const hh_mm_ss time(s - day);
  char sz[40];
  std::snprintf(sz, sizeof sz, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return sz;
}

}  // namespace

// The output holds none of the four characters, so a second pass changes nothing; tiles escaped by
// TileJson pass through again inside a larger message.
std::string WebSafeJson(std::string_view szJson) {
  std::string szOut;
  szOut.reserve(szJson.size());
  for (const char c : szJson) {
    switch (c) {
      case '<':
        szOut += "\\u003c";
        break;
      case '>':
        szOut += "\\u003e";
        break;
      case '&':
        szOut += "\\u0026";
        break;
      case '\'':
        szOut += "\\u0027";
        break;
      default:
        szOut += c;
    }
  }
  return szOut;
}

std::string TileJson(const Tile& tile, const ManifestUnit& unit) {
  // An unknown value becomes null. Zero is a known percent or rate, but zero bytes count as
  // unknown.
  const auto known = [](std::int64_t n, bool bKnown) {
    return bKnown ? std::optional<std::int64_t>(n) : std::nullopt;
  };
  JsonObject json;
  json.Number("unit", static_cast<std::int64_t>(tile.nUnit))
      .String("id", unit.szId)
      .String("device", unit.szDevice)
      .String("operation", OperationText(unit.eOperation))
      .String("state", TileStateText(tile.eState))
      .String("phase", tile.szPhase)
      .String("status", tile.szStatus)
      .OptionalNumber("percent", known(tile.nPercent, tile.nPercent >= 0))
      .OptionalNumber("bytes", known(tile.nTransferBytes, tile.nTransferBytes > 0))
      .OptionalNumber("rate_bps", known(tile.nBytesPerSecond, tile.nBytesPerSecond >= 0))
      .Number("attempt", tile.nAttempt)
      .Number("retries", tile.nRetries)
      .Raw("elapsed_s", Decimal(tile.dElapsedS))
      .String("reason", tile.szReason)
      .String("detail", tile.szDetail);
  return WebSafeJson(json.Text());
}

std::string CountsJson(const TileCounts& counts) {
  const auto n = [](std::size_t nCount) { return static_cast<std::int64_t>(nCount); };
  return JsonObject()
      .Number("ok", n(counts.nOk))
      .Number("failed", n(counts.nFailed))
      .Number("running", n(counts.nRunning))
      .Number("waiting", n(counts.nWaiting))
      .Number("cancelled", n(counts.nCancelled))
      .Text();
}

std::string UnitsJson(const LiveBoard& board, const RunFacts& facts) {
  // Finished is read first: tiles read after it hold every end.
  const bool bFinished = board.Finished();
  const std::vector<Tile> tiles = board.Tiles();
  JsonObject run;
  run.String("manifest", facts.szManifest)
      .String("started", UtcText(board.Started()))
      .Bool("finished", bFinished)
      .Bool("history", facts.bHistory)
      .Number("units", static_cast<std::int64_t>(board.Units().size()));
  JsonObject json;
  json.Raw("run", run.Text())
      .Raw("counts", CountsJson(board.Counts()))
      .Raw("units", TilesJson(board, tiles));
  return WebSafeJson(json.Text());
}

// The caller passes bFinished because it must be read before the changed tiles are collected, and
// a stopping server sets it too. The counts still cover the whole board.
std::string ChangesJson(const LiveBoard& board, const std::vector<Tile>& changed, bool bFinished) {
  JsonObject json;
  json.Bool("finished", bFinished)
      .Raw("counts", CountsJson(board.Counts()))
      .Raw("units", TilesJson(board, changed));
  return WebSafeJson(json.Text());
}

}  // namespace Bootload
