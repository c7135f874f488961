// The station's web view without a browser: the JSON made safe to embed,
// the --serve address and its loopback rule, the token and its check, the
// board fed from many threads at once, and the server's endpoints over real
// loopback HTTP (cpp-httplib's client): their JSON, headers, refusals, the
// token's cookie, the event stream with its cap, and the history of a real
// SQLite file.
#include "Errors.h"
#include "Json.h"
#include "fleet/Manifest.h"
#include "station/Records.h"
#include "station/web/HistoryView.h"
#include "station/web/LiveBoard.h"
#include "station/web/ServeAddress.h"
#include "station/web/WebJson.h"
#include "station/web/WebServer.h"
#include "support/SRecordBuilder.h"

#include <gtest/gtest.h>

#if defined(BOOTLOAD_WEB_SERVER)
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace Bootload;

namespace {

constexpr const char* kToken = "a-token-of-the-station-0123456789";

std::vector<ManifestUnit> Units(const std::vector<std::string>& ids) {
  std::vector<ManifestUnit> units;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ManifestUnit unit;
    unit.szId = ids[i];
    unit.szDevice = "udp:127.0.0.1:" + std::to_string(40000 + i);
    units.push_back(unit);
  }
  return units;
}

UnitResult Result(Bootloader::Outcome eOutcome, std::int32_t nRetries,
                  const std::string& szDetail) {
  UnitResult result;
  result.eOutcome = eOutcome;
  result.nRetries = nRetries;
  result.szDetail = szDetail;
  return result;
}

TEST(WebJson, MarkupCharactersLeaveAsEscapesOfTheSameValue) {
  struct Case {
    std::string szText;
    std::string szJson;
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", R"("\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"</script><!--", R"("\u003c/script\u003e\u003c!--")"},
      {"a&b'c\"d\\e", R"("a\u0026b\u0027c\"d\\e")"},
      {std::string("line\nend\xe9", 9), R"("line\nend\u00e9")"},
      {"plain-unit_01", R"("plain-unit_01")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szText);
    const std::string szSafe = WebSafeJson(JsonString(c.szText));
    EXPECT_EQ(szSafe, c.szJson);
    EXPECT_EQ(szSafe.find_first_of("<>&'\n"), std::string::npos);
  }
}

TEST(ServeAddress, TheFormsOfAnAddressAndWhetherOnlyThisMachineReachesIt) {
  struct Case {
    const char* szText;
    const char* szHost;
    const char* szBindTo;
    int nPort;
    bool bLoopback;
  };
  const Case cases[] = {
      {"8080", "127.0.0.1", "127.0.0.1", 8080, true},
      {"127.0.0.1:0", "127.0.0.1", "127.0.0.1", 0, true},
      {"127.1.2.3:65535", "127.1.2.3", "127.1.2.3", 65535, true},
      {"[::1]:0", "::1", "::1", 0, true},
      {"0.0.0.0:8080", "0.0.0.0", "0.0.0.0", 8080, false},
      {"[::]:0", "::", "::", 0, false},
      {"10.1.2.3:80", "10.1.2.3", "10.1.2.3", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szText);
    const ServeAddress address = ParseServeAddress(c.szText);
    EXPECT_EQ(address.szHost, c.szHost);
    EXPECT_EQ(address.szBindTo, c.szBindTo);
    EXPECT_EQ(address.nPort, c.nPort);
    EXPECT_EQ(address.bLoopback, c.bLoopback);
  }
  for (const char* szBad :
       {"", ":8080", "host:", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:80x", "::1:80",
        "[::1]80", "[::1", "no.such.host.invalid:80"}) {
    SCOPED_TRACE(szBad);
    EXPECT_THROW((void)ParseServeAddress(szBad), UsageError);
  }
}

TEST(ServeAddress, OnlyLoopbackNamesPassAsTheHostOfARequest) {
  for (const char* szHost : {"127.0.0.1", "127.0.0.1:8080", "127.9.8.7:1", "localhost",
                             "LOCALHOST:80", "[::1]:8080", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(szHost)) << szHost;
  }
  for (const char* szHost :
       {"", "evil.example", "evil.example:8080", "127.0.0.1.evil.example", "128.0.0.1", "127.0.0",
        "127.0.0.256", "[::2]:80", "localhost.evil", "0x7f.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(szHost)) << szHost;
  }
}

TEST(ServeToken, BeyondLoopbackTheTokenIsRequiredAndReadFromItsFile) {
  try {
    (void)PrepareServe({.szAddress = "0.0.0.0:0", .szTokenFile = ""});
    ADD_FAILURE() << "a non-loopback address without a token was taken";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("--serve-token-file"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(PrepareServe({.szAddress = "127.0.0.1:0", .szTokenFile = ""}).token);
  EXPECT_THROW((void)PrepareServe({.szAddress = "", .szTokenFile = "token"}), UsageError);

  const BootloaderTest::TempFile good(std::string(kToken) + "\r\nsecond line\n", "token");
  const ServeSetup setup = PrepareServe({.szAddress = "0.0.0.0:0", .szTokenFile = good.Path()});
  ASSERT_TRUE(setup.token);
  EXPECT_TRUE(IsToken(kToken, *setup.token));
  for (const std::string& szGuess :
       {std::string("b") + (kToken + 1), std::string(kToken).substr(0, 32) + "4",
        std::string(kToken).substr(0, 32), std::string(kToken) + "4", std::string()}) {
    EXPECT_FALSE(IsToken(szGuess, *setup.token)) << szGuess;
  }
  for (const char* szBad : {"too-short-token\n", "\n", "a token with blanks in it\n",
                            "token/with/slashes/0123456789\n"}) {
    const BootloaderTest::TempFile bad(szBad, "token");
    EXPECT_THROW((void)PrepareServe({.szAddress = "0.0.0.0:0", .szTokenFile = bad.Path()}),
                 UsageError)
        << szBad;
  }
  EXPECT_THROW((void)PrepareServe({.szAddress = "0.0.0.0:0", .szTokenFile = "/no/such/token"}),
               UsageError);
  EXPECT_THROW((void)PrepareServe({.szAddress = "0.0.0.0:0", .szTokenFile = "/"}), UsageError);
}

// Each unit's thread (and a second one for its status texts, as a device's
// reception thread raises them) feeds the board while a reader takes
// snapshots; the last snapshot holds each unit's end, and a reader that
// saw everything gets only what changed after.
TEST(LiveBoard, EventsOfManyThreadsEndInEachUnitsTileAndOnlyChangesAreSentAgain) {
  constexpr std::size_t kUnits = 64;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kUnits; ++i) ids.push_back("unit-" + std::to_string(i));
  const std::vector<ManifestUnit> units = Units(ids);
  LiveBoard board(units);
  std::atomic<bool> bDone{false};
  std::vector<std::uint64_t> seen;
  std::size_t nSnapshots = 0;
  std::thread reader([&] {
    while (!bDone.load()) {
      (void)board.Changes(seen);
      (void)board.Counts();
      ++nSnapshots;
    }
  });
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kUnits; ++i) {
      threads.emplace_back([&board, i] {
        board.UnitStarted(i, 1);
        board.UnitPhase(i, "download");
        board.UnitTransfer(i, 4096);
        std::jthread status([&board, i] {
          for (int n = 0; n < 50; ++n) board.UnitStatus(i, "Flash Sector 0 Downloading");
        });
        for (std::int32_t nPercent = 1; nPercent <= 100; ++nPercent) {
          board.UnitProgress(i, nPercent);
        }
        status.join();
        if (i % 4 == 1) board.UnitRetry(i, Result(Bootloader::Outcome::NoAnswer, 0, "no answer"));
        const Bootloader::Outcome eEnd = i % 8 == 3   ? Bootloader::Outcome::UnitRejected
                                         : i % 8 == 5 ? Bootloader::Outcome::Cancelled
                                                      : Bootloader::Outcome::Ok;
        board.UnitEnded(
            i, Result(eEnd, i % 4 == 1 ? 1 : 0, eEnd == Bootloader::Outcome::Ok ? "" : "why"));
      });
    }
  }
  bDone.store(true);
  reader.join();
  EXPECT_GT(nSnapshots, 0U);
  board.Finish();

  const std::vector<Tile> tiles = board.Tiles();
  ASSERT_EQ(tiles.size(), kUnits);
  for (std::size_t i = 0; i < kUnits; ++i) {
    SCOPED_TRACE(i);
    const Tile& tile = tiles[i];
    const TileState eState = i % 8 == 3   ? TileState::Failed
                             : i % 8 == 5 ? TileState::Cancelled
                                          : TileState::Ok;
    EXPECT_EQ(tile.nUnit, i);
    EXPECT_EQ(tile.eState, eState);
    EXPECT_EQ(tile.szPhase, "download");
    // After a retry its reason, until the next attempt tells more.
    EXPECT_EQ(tile.szStatus, i % 4 == 1 ? "no-answer" : "Flash Sector 0 Downloading");
    EXPECT_EQ(tile.nPercent, 100);
    EXPECT_EQ(tile.nTransferBytes, 4096);
    EXPECT_EQ(tile.nRetries, i % 4 == 1 ? 1 : 0);
    EXPECT_EQ(tile.szDetail, eState == TileState::Ok ? "" : "why");
  }
  const TileCounts counts = board.Counts();
  EXPECT_EQ(counts.nOk, 48U);
  EXPECT_EQ(counts.nFailed, 8U);
  EXPECT_EQ(counts.nCancelled, 8U);
  EXPECT_EQ(counts.nRunning + counts.nWaiting, 0U);

  // A reader that has seen everything gets one changed tile, then none.
  (void)board.Changes(seen);
  board.UnitStatus(5, "late");
  const std::vector<Tile> changed = board.Changes(seen);
  ASSERT_EQ(changed.size(), 1U);
  EXPECT_EQ(changed[0].nUnit, 5U);
  EXPECT_EQ(changed[0].szStatus, "late");
  EXPECT_TRUE(board.Changes(seen).empty());
  // A new reader gets every tile.
  std::vector<std::uint64_t> fresh;
  EXPECT_EQ(board.Changes(fresh).size(), kUnits);
}

TEST(WebJson, UnitsJsonHoldsTheRunEveryTileAndTheCounts) {
  const std::vector<ManifestUnit> units = Units({"<script>alert(1)</script>", "b"});
  LiveBoard board(units);
  board.UnitStarted(1, 2);
  board.UnitPhase(1, "download");
  board.UnitTransfer(1, 81920);
  board.UnitProgress(1, 40);
  board.UnitStatus(1, std::string("Sent init packet...\0\0", 22));
  const std::string szJson = UnitsJson(board, {.szManifest = "line.toml", .bHistory = true});
  EXPECT_EQ(szJson.find_first_of("<>&"), std::string::npos) << szJson;
  for (
      const char* szPart :
      {R"({"run":{"manifest":"line.toml","started":")",
       R"("finished":false,"history":true,"units":2},"counts":{"ok":0,"failed":0,"running":1,"waiting":1,"cancelled":0},"units":[)",
       R"({"unit":0,"id":"\u003cscript\u003ealert(1)\u003c/script\u003e","device":"udp:127.0.0.1:40000","operation":"download","state":"waiting","phase":"","status":"","percent":null,"bytes":null,"rate_bps":null,"attempt":0,"retries":0,"elapsed_s":0.0,"reason":"","detail":""})",
       R"({"unit":1,"id":"b","device":"udp:127.0.0.1:40001","operation":"download","state":"running","phase":"download","status":"Sent init packet...","percent":40,"bytes":81920,)",
       R"("attempt":2,"retries":0,)"}) {
    EXPECT_NE(szJson.find(szPart), std::string::npos) << szPart << "\nin " << szJson;
  }
}

#if defined(BOOTLOAD_WEB_SERVER)

// A server on 127.0.0.1 with a port of its own, and a client of it.
struct Served {
  Served(const LiveBoard* pBoard, std::optional<std::string> szToken,
         HistorySource* pHistory = nullptr) {
    WebServerSetup setup;
    setup.serve.address = ParseServeAddress("127.0.0.1:0");
    if (szToken) {
      setup.serve.token = Bootloader::Core::Sha256::Of(
          {reinterpret_cast<const std::uint8_t*>(szToken->data()), szToken->size()});
    }
    setup.pBoard = pBoard;
    setup.pHistory = pHistory;
    setup.facts.szManifest = "line.toml";
    setup.szModule = BOOTLOAD_WEB_MODULE_FILE;  // the build's, beside no program of the tests
    server = std::make_unique<WebServer>(std::move(setup));
    std::string szError;
    EXPECT_TRUE(server->Start(szError)) << szError;
    nPort = std::stoi(server->Url().substr(std::string("http://127.0.0.1:").size()));
  }
  [[nodiscard]] httplib::Client Client() const {
    httplib::Client client("127.0.0.1", nPort);
    client.set_read_timeout(10, 0);
    return client;
  }
  std::unique_ptr<WebServer> server;
  int nPort = 0;
};

// The server's module is loaded by the first Start; one that is not there
// refuses the serve with the loader's reason, and nothing listens.
TEST(WebServer, AModuleThatIsNotThereRefusesTheServeWithItsReason) {
  const std::vector<ManifestUnit> units = Units({"line-00"});
  LiveBoard board(units);
  WebServerSetup setup;
  setup.serve.address = ParseServeAddress("127.0.0.1:0");
  setup.pBoard = &board;
  const std::string szMissing = std::string(BOOTLOAD_WEB_MODULE_FILE) + ".missing";
  setup.szModule = szMissing;
  WebServer server(std::move(setup));
  std::string szError;
  EXPECT_FALSE(server.Start(szError));
  EXPECT_NE(szError.find("--serve: cannot load the web server's module: " + szMissing),
            std::string::npos)
      << szError;
  EXPECT_EQ(server.Url(), "");
}

TEST(WebServer, PagesAndJsonWithTheirHeadersAndEveryOtherMethodRefused) {
  const std::vector<ManifestUnit> units = Units({"<script>alert(1)</script>"});
  LiveBoard board(units);
  Served served(&board, std::nullopt);
  httplib::Client client = served.Client();

  const auto units_ = client.Get("/api/units");
  ASSERT_TRUE(units_);
  EXPECT_EQ(units_->status, 200);
  EXPECT_EQ(units_->get_header_value("Content-Type"), "application/json");
  EXPECT_NE(units_->body.find(R"("id":"\u003cscript\u003ealert(1)\u003c/script\u003e")"),
            std::string::npos);
  const std::string szPolicy = units_->get_header_value("Content-Security-Policy");
  EXPECT_NE(szPolicy.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(szPolicy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(units_->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(units_->get_header_value("Cache-Control"), "no-store");

  struct Page {
    const char* szPath;
    int nStatus;
    const char* szType;
    const char* szHolds;
  };
  for (const Page& page : {
           Page{"/", 200, "text/html; charset=utf-8", R"(<script src="/live.js" defer>)"},
           Page{"/live.js", 200, "text/javascript; charset=utf-8", "textContent"},
           Page{"/history.js", 200, "text/javascript; charset=utf-8", "createElementNS"},
           Page{"/station.css", 200, "text/css; charset=utf-8", ".tile"},
           Page{"/favicon.svg", 200, "image/svg+xml", "<svg"},
           Page{"/live.html", 404, "text/plain; charset=utf-8", "not found"},
           Page{"/history", 404, "text/plain; charset=utf-8", "not found"},
           Page{"/api/results", 404, "text/plain; charset=utf-8", "no database"},
           Page{"/../etc/passwd", 404, "text/plain; charset=utf-8", ""},
       }) {
    SCOPED_TRACE(page.szPath);
    const auto answer = client.Get(page.szPath);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, page.nStatus);
    EXPECT_EQ(answer->get_header_value("Content-Type"), page.szType);
    EXPECT_NE(answer->body.find(page.szHolds), std::string::npos);
    EXPECT_FALSE(answer->get_header_value("Content-Security-Policy").empty());
  }

  // Read-only: a method that is not GET is refused before any route, body unread.
  for (const auto& answer :
       {client.Post("/api/units", "x", "text/plain"), client.Put("/", "x", "text/plain"),
        client.Delete("/api/events"), client.Options("/"), client.Head("/")}) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 405);
    EXPECT_EQ(answer->get_header_value("Allow"), "GET");
  }
  // A page of another site that points its name here is refused.
  const auto foreign = client.Get("/api/units", {{"Host", "evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  const auto local = client.Get("/api/units", {{"Host", "localhost:8080"}});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  // Sizes: a body is refused unread with its method, an overlong address
  // before any route.
  const auto body = client.Post("/api/units", std::string(1 << 20, 'x'), "text/plain");
  ASSERT_TRUE(!body || body->status == 405);
  const auto address = client.Get("/" + std::string(10000, 'a'));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->status, 414);
}

TEST(WebServer, TheTokenOnceInTheAddressThenItsCookieNeverTheTokenItself) {
  const std::vector<ManifestUnit> units = Units({"a"});
  LiveBoard board(units);
  Served served(&board, kToken);
  httplib::Client client = served.Client();

  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"Cookie", "bootload_view=guess"}},
        httplib::Headers{{"Authorization", "Bearer wrong-token-0123456789"}},
        httplib::Headers{{"Authorization", std::string("Basic ") + kToken}}}) {
    for (const char* szPath : {"/", "/api/units", "/api/events", "/live.js", "/?token=wrong"}) {
      SCOPED_TRACE(szPath);
      const auto answer = client.Get(szPath, headers);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 401);
      EXPECT_EQ(answer->get_header_value("WWW-Authenticate"), "Bearer realm=\"bootload\"");
      EXPECT_EQ(answer->body.find(kToken), std::string::npos);
    }
  }
  const auto bearer =
      client.Get("/api/units", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 200);

  const auto first = client.Get(std::string("/?token=") + kToken);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  const std::string szCookie = first->get_header_value("Set-Cookie");
  EXPECT_NE(szCookie.find("; HttpOnly"), std::string::npos) << szCookie;
  EXPECT_NE(szCookie.find("; SameSite=Strict"), std::string::npos) << szCookie;
  EXPECT_EQ(szCookie.find(kToken), std::string::npos) << szCookie;
  for (const auto& [szName, szValue] : first->headers) {
    EXPECT_EQ(szValue.find(kToken), std::string::npos) << szName;
  }
  const std::string szPair = szCookie.substr(0, szCookie.find(';'));
  const auto withCookie = client.Get("/api/units", {{"Cookie", "other=1; " + szPair}});
  ASSERT_TRUE(withCookie);
  EXPECT_EQ(withCookie->status, 200);
  EXPECT_EQ(withCookie->body.find(kToken), std::string::npos);
}

// How much of an endless request head (szStart, then szRepeat over and over)
// is sent before the server hangs up; kMax when it takes it all. Each send is
// bounded by a time-out of the socket.
std::size_t HeadSentBeforeHangUp(int nPort, const std::string& szStart,
                                 const std::string& szRepeat) {
  constexpr std::size_t kMax = std::size_t{64} << 20;
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(sock, 0);
  timeval timeOut{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeOut, sizeof timeOut);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(nPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::string szChunk = szStart;
  while (szChunk.size() < 65536) szChunk += szRepeat;
  std::size_t nSent = 0;
  while (nSent < kMax) {
    const ssize_t n = ::send(sock, szChunk.data(), szChunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    nSent += static_cast<std::size_t>(n);
    szChunk = szRepeat;
    while (szChunk.size() < 65536) szChunk += szRepeat;
  }
  ::close(sock);
  return nSent;
}

// The library bounds each header line, not their number nor a line that
// never ends: the server hangs up on a head beyond its bound, long before
// 64 MiB, and goes on serving.
TEST(WebServer, AnEndlessRequestHeadIsCutAndTheServerGoesOn) {
  const std::vector<ManifestUnit> units = Units({"a"});
  LiveBoard board(units);
  Served served(&board, std::nullopt);
  struct Head {
    const char* szWhat;
    std::string szStart;
    std::string szRepeat;
  };
  for (const Head& head : {
           Head{"a line that never ends", "GET /api/units HTTP/1.1\r\nX-A: ", "aaaaaaaa"},
           Head{"headers without end", "GET /api/units HTTP/1.1\r\n", "X-A: aaaaaaaa\r\n"},
           Head{"an address that never ends", "GET /", "aaaaaaaa"},
       }) {
    SCOPED_TRACE(head.szWhat);
    EXPECT_LT(HeadSentBeforeHangUp(served.nPort, head.szStart, head.szRepeat),
              std::size_t{64} << 20);
  }
  const auto answer = served.Client().Get("/api/units", {{"X-A", std::string(4000, 'a')}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// The first message holds every tile; a change and the run's end follow, the
// last message says finished and the stream ends. Streams beyond the cap are
// refused while the others run.
TEST(WebServer, TheEventStreamSendsEveryTileThenChangesThenItsEnd) {
  const std::vector<ManifestUnit> units = Units({"a", "b"});
  LiveBoard board(units);
  Served served(&board, std::nullopt);

  std::mutex mutex;
  std::string szStream;
  std::atomic<bool> bEnded{false};
  std::thread stream([&] {
    httplib::Client client = served.Client();
    (void)client.Get("/api/events", [&](const char* pData, std::size_t nBytes) {
      std::lock_guard<std::mutex> lock(mutex);
      szStream.append(pData, nBytes);
      return true;
    });
    bEnded.store(true);
  });
  const auto received = [&](const std::string& szPart) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (szStream.find(szPart) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  ASSERT_TRUE(received("\n\n"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(szStream.starts_with("retry: 3000\n\nevent: units\ndata: {\"finished\":false,"))
        << szStream;
    EXPECT_NE(szStream.find(R"("id":"a")"), std::string::npos);
    EXPECT_NE(szStream.find(R"("id":"b")"), std::string::npos);
  }

  // The stream's cap: 4 streams at once; this one and three more run.
  std::vector<std::thread> others;
  std::atomic<int> nOthers{0};
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&] {
      httplib::Client client = served.Client();
      (void)client.Get("/api/events", [&](const char*, std::size_t) {
        static_cast<void>(nOthers.fetch_add(1));
        return true;
      });
    });
  }
  for (int i = 0; i < 400 && nOthers.load() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto refused = served.Client().Get("/api/events");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);

  board.UnitStarted(1, 1);
  board.UnitEnded(1, Result(Bootloader::Outcome::Ok, 0, ""));
  ASSERT_TRUE(received(R"("state":"ok")"));
  board.Finish();
  served.server->Stop();
  stream.join();
  for (std::thread& other : others) other.join();
  EXPECT_TRUE(bEnded.load());
  std::lock_guard<std::mutex> lock(mutex);
  const std::size_t nLast = szStream.rfind("event: units\ndata: ");
  ASSERT_NE(nLast, std::string::npos);
  const std::string szLast = szStream.substr(nLast);
  EXPECT_TRUE(szLast.starts_with(
      "event: units\ndata: {\"finished\":true,\"counts\":{\"ok\":1,\"failed\":0,\"running\":0,"
      "\"waiting\":1,\"cancelled\":0},\"units\":[]}\n\n"))
      << szLast;
}

#if defined(BOOTLOAD_RECORDS_SQLITE)

// Four attempts in two hours: u1 (an id of markup) passes first time; u2
// fails, then passes on its retry (no first pass, but not a first unit twice);
// u3 fails in the next hour.
TEST(WebServer, TheHistoryOfARealDatabaseAsJsonFilteredAndEscaped) {
  constexpr std::int64_t kHourMS = 3600000;
  constexpr std::int64_t kStartMS = 1714550400000;  // 2024-05-01T08:00Z
  const BootloaderTest::TempFile folder("", "unused");
  const std::string szDb = (folder.Folder() / "station.db").string();
  {
    const auto pStore = Station::OpenResultsStore(szDb, {}, true);
    const auto record = [&](const char* szId, const char* szUnit, std::int64_t nStartMS,
                            const char* szReason, std::int32_t nRetries) {
      Station::AttemptRecord r;
      r.szAttemptId = szId;
      r.szRunId = std::string("run-") + szUnit;
      r.szStation = "st1";
      r.szUnit = szUnit;
      r.szDevice = "udp:127.0.0.1:40000";
      r.szOperation = "download";
      r.szImage = "fw.s19";
      r.szImageSha256 = "aa";
      r.szResult = std::string(szReason) == "ok" ? "ok" : "failed";
      r.szReason = szReason;
      r.szDetail = r.szResult == "ok" ? "" : "why & <how>";
      r.nRetries = nRetries;
      r.bFinal = std::string(szReason) == "ok" || std::string(szUnit) == "u3";
      r.nStartMS = nStartMS;
      return r;
    };
    pStore->Write(record("a1", "<b>u1</b>", kStartMS + 1000, "ok", 0));
    pStore->Write(record("a2", "u2", kStartMS + 2000, "no-answer", 0));
    pStore->Write(record("a3", "u2", kStartMS + 3000, "ok", 1));
    pStore->Write(record("a4", "u3", kStartMS + kHourMS + 1000, "unit-rejected", 0));
  }
  StoreHistory history(szDb);
  Served served(nullptr, std::nullopt, &history);
  httplib::Client client = served.Client();

  const auto all = client.Get("/api/results?since=2024-05-01T08:00");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200);
  EXPECT_EQ(all->body.find_first_of("<>&"), std::string::npos) << all->body;
  for (
      const char* szPart : {
          R"({"attempts":4,"first_units":3,"first_pass":1,"first_pass_yield":0.3333,"hours":[)",
          R"({"hour":"2024-05-01T08:00:00.000Z","attempts":3,"failed_attempts":1,"first_units":2,"first_pass":1,"first_pass_yield":0.5000})",
          R"({"hour":"2024-05-01T09:00:00.000Z","attempts":1,"failed_attempts":1,"first_units":1,"first_pass":0,"first_pass_yield":0.0000})",
          R"("reasons":[{"reason":"no-answer","attempts":1},{"reason":"unit-rejected","attempts":1}])",
          R"("unit":"\u003cb\u003eu1\u003c/b\u003e")",
          R"("detail":"why \u0026 \u003chow\u003e")",
      }) {
    EXPECT_NE(all->body.find(szPart), std::string::npos) << szPart << "\nin " << all->body;
  }
  // Newest first; the limit and failed=1 narrow the records, not the yield.
  EXPECT_LT(all->body.find(R"("attempt_id":"a4")"), all->body.find(R"("attempt_id":"a1")"));
  const auto failed = client.Get("/api/results?failed=1&limit=1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 200);
  EXPECT_NE(failed->body.find(R"({"attempts":4,)"), std::string::npos);
  EXPECT_NE(failed->body.find(R"("attempt_id":"a4")"), std::string::npos);
  for (const char* szOther :
       {R"("attempt_id":"a1")", R"("attempt_id":"a2")", R"("attempt_id":"a3")"}) {
    EXPECT_EQ(failed->body.find(szOther), std::string::npos) << szOther;
  }
  const auto unit = client.Get("/api/results?unit=u3");
  ASSERT_TRUE(unit);
  EXPECT_NE(unit->body.find(R"({"attempts":1,"first_units":1,"first_pass":0,)"), std::string::npos)
      << unit->body;

  for (const char* szBad : {"/api/results?since=yesterday", "/api/results?limit=-1",
                            "/api/results?limit=100000", "/api/results?colour=red"}) {
    const auto answer = client.Get(szBad);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << szBad;
    EXPECT_TRUE(answer->body.starts_with(R"({"error":")")) << answer->body;
  }
  // No run here: the history page is the first page, and no tiles are served.
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(R"(<script src="/history.js" defer>)"), std::string::npos);
  const auto tiles = client.Get("/api/units");
  ASSERT_TRUE(tiles);
  EXPECT_EQ(tiles->status, 404);
}

#endif

#endif

}  // namespace
