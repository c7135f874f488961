// The web view's server on cpp-httplib (Debian's libcpp-httplib).
#include "station/web/WebServer.h"

#include "Json.h"
#include "station/web/WebAssets.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace Bootload {

namespace {

using std::chrono::steady_clock;

// Threads that serve connections, each one connection at a time (an event
// stream holds its thread for as long as it runs).
constexpr std::size_t kWorkerThreads = 8;
// Connections accepted while every thread is busy; beyond them the server
// accepts no more until one is free (the OS's backlog then holds them).
constexpr std::size_t kQueuedConnections = 16;
// Event streams at once: fewer than the threads, so that pages and the API
// are served while they run.
constexpr int kMaxStreams = 4;
// A request carries no body: a larger one is refused (413) unread.
constexpr std::size_t kMaxBodyBytes = 1024;
// A request's line and headers together, at most, and the time they may take
// to arrive: the library bounds each line's length but neither their number
// nor a line that never ends, and a byte every few seconds would hold a
// thread for good. A browser's request is a few hundred bytes.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
constexpr auto kHeadTimeLimit = std::chrono::seconds(10);
// How often a connection between requests looks for a stop, in µs.
constexpr time_t kIdleLookUS = 100000;
constexpr std::size_t kKeepAliveRequests = 50;
constexpr time_t kKeepAliveS = 2;
constexpr time_t kReadTimeOutS = 5;
constexpr time_t kWriteTimeOutS = 5;
// How often a stream looks for changed tiles, and how long it stays silent
// before a comment line shows that the connection is alive.
constexpr auto kStreamTick = std::chrono::milliseconds(250);
constexpr auto kStreamIdle = std::chrono::seconds(10);
// How often a connection waiting for room in the full queue looks for a stop.
constexpr auto kFullQueueLook = std::chrono::milliseconds(100);
// How long Stop waits for the streams' last messages.
constexpr auto kLastMessageWait = std::chrono::seconds(2);
// The page reconnects after this long when its stream breaks.
constexpr int kReconnectMS = 3000;

constexpr const char* kCookieName = "bootload_view";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kJsonType = "application/json";

// The server's own pages and their script and style, nothing inline; SVG
// charts are drawn by the script as elements, not styles.
constexpr const char* kSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A fixed pool of threads with a bounded queue of accepted connections: while
// the queue is full, enqueue waits (and the server accepts no more), until the
// server stops (`stopping`, which outlives the pool).
class BoundedPool final : public httplib::TaskQueue {
 public:
  explicit BoundedPool(const std::atomic<bool>& stopping) : m_stopping(stopping) {
    for (std::size_t i = 0; i < kWorkerThreads; ++i) m_threads.emplace_back([this] { Work(); });
  }
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The stop is looked at now and then: a full queue is rare, and the
    // flag needs no one to wake this wait.
    while (!m_room.wait_for(lock, kFullQueueLook, [this] {
      return m_jobs.size() < kQueuedConnections;
    }) && !m_stopping.load()) {
    }
    m_jobs.push_back(std::move(fn));
    m_ready.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_shutdown = true;
      m_ready.notify_all();
    }
    for (std::thread& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_jobs.empty() || m_shutdown; });
        if (m_jobs.empty()) return;
        fn = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_room.notify_one();
      }
      fn();
    }
  }

  const std::atomic<bool>& m_stopping;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::condition_variable m_room;
  std::deque<std::function<void()>> m_jobs;  // under m_mutex
  bool m_shutdown = false;                   // under m_mutex
  std::vector<std::thread> m_threads;
};

// A connection's stream that hands the parser at most kMaxHeadBytes of a
// request's head, within kHeadTimeLimit; past either it reads nothing more.
// The body, once the head is read, is bounded by the payload limit.
class CappedStream final : public httplib::Stream {
 public:
  explicit CappedStream(httplib::Stream& inner)
      : m_inner(inner), m_headDeadline(steady_clock::now() + kHeadTimeLimit) {}

  bool is_readable() const override { return m_inner.is_readable(); }
  bool is_writable() const override { return m_inner.is_writable(); }
  ssize_t read(char* pBuffer, size_t nSize) override {
    if (m_inHead) {
      if (m_headBytes >= kMaxHeadBytes || steady_clock::now() >= m_headDeadline) {
        m_cut = true;
        return -1;
      }
      nSize = std::min(nSize, kMaxHeadBytes - m_headBytes);
    }
    const ssize_t nRead = m_inner.read(pBuffer, nSize);
    if (m_inHead && nRead > 0) m_headBytes += static_cast<std::size_t>(nRead);
    return nRead;
  }
  ssize_t write(const char* pData, size_t nSize) override { return m_inner.write(pData, nSize); }
  void get_remote_ip_and_port(std::string& szIp, int& nPort) const override {
    m_inner.get_remote_ip_and_port(szIp, nPort);
  }
  void get_local_ip_and_port(std::string& szIp, int& nPort) const override {
    m_inner.get_local_ip_and_port(szIp, nPort);
  }
  socket_t socket() const override { return m_inner.socket(); }

  void HeadRead() { m_inHead = false; }
  [[nodiscard]] bool Cut() const { return m_cut; }

 private:
  httplib::Stream& m_inner;
  steady_clock::time_point m_headDeadline;
  std::size_t m_headBytes = 0;
  bool m_inHead = true;
  bool m_cut = false;
};

// The library's server with each request read through a CappedStream. Its
// connection loop is the library's own (keep-alive up to a count and an idle
// time, a fresh socket stream for each request); a cut head ends the
// connection.
class BoundedServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    bool bServed = false;
    for (std::size_t nLeft = keep_alive_max_count_; nLeft > 0 && WaitForRequest(sock); --nLeft) {
      bool bClosed = false;
      bool bCut = false;
      bServed = httplib::detail::process_client_socket(
          sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
          [&](httplib::Stream& stream) {
            CappedStream capped(stream);
            const bool bOk = process_request(capped, nLeft == 1, bClosed,
                                             [&capped](httplib::Request&) { capped.HeadRead(); });
            bCut = capped.Cut();
            return bOk;
          });
      if (!bServed || bClosed || bCut) break;
    }
    httplib::detail::close_socket(sock);
    return bServed;
  }

  // True when the next request's first bytes are there within the idle
  // time, false at its end, on a hang-up or when the server stops.
  bool WaitForRequest(socket_t sock) const {
    const auto end = steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      // A socket stream of the library that waits a slice for the bytes.
      if (httplib::detail::process_client_socket(
              sock, 0, kIdleLookUS, write_timeout_sec_, write_timeout_usec_,
              [](httplib::Stream& stream) { return stream.is_readable(); })) {
        return true;
      }
      if (steady_clock::now() >= end) return false;
    }
    return false;
  }
};

// 32 random bytes as hex: the value of the cookie that stands for the token.
std::string NewSessionValue() {
  std::random_device random;
  std::string sz;
  for (int i = 0; i < 8; ++i) {
    char szPart[16];
    std::snprintf(szPart, sizeof szPart, "%08x", static_cast<unsigned>(random()));
    sz += szPart;
  }
  return sz;
}

Bootloader::Core::Sha256Digest DigestOf(const std::string& sz) {
  return Bootloader::Core::Sha256::Of(
      {reinterpret_cast<const std::uint8_t*>(sz.data()), sz.size()});
}

// The value of cookie szName in a Cookie header; empty when it is not there.
std::string CookieValue(const std::string& szHeader, std::string_view szName) {
  std::string_view sz = szHeader;
  while (!sz.empty()) {
    const auto nEnd = std::min(sz.find(';'), sz.size());
    std::string_view szPair = sz.substr(0, nEnd);
    while (szPair.starts_with(' ')) szPair.remove_prefix(1);
    const auto nEquals = szPair.find('=');
    if (nEquals != std::string_view::npos && szPair.substr(0, nEquals) == szName) {
      return std::string(szPair.substr(nEquals + 1));
    }
    sz.remove_prefix(std::min(nEnd + 1, sz.size()));
  }
  return {};
}

void SetText(httplib::Response& res, int nStatus, const std::string& szText) {
  res.status = nStatus;
  res.set_content(szText + "\n", kTextType);
}

}  // namespace

struct ServerState {
  explicit ServerState(WebServerSetup setupIn) : setup(std::move(setupIn)) {
    if (setup.serve.token) session = DigestOf(szSession = NewSessionValue());
  }

  void Route();
  // Refuses what no route may serve: another method, a foreign Host, a
  // missing token.
  httplib::Server::HandlerResponse Admit(const httplib::Request& req, httplib::Response& res);
  void Page(const std::string& szPath, httplib::Response& res) const;
  void Events(httplib::Response& res);
  // One step of an event stream; false when the client is gone.
  bool StreamStep(std::vector<std::uint64_t>& seen, bool& bFirst,
                  steady_clock::time_point& lastWrite, httplib::DataSink& sink);

  WebServerSetup setup;
  std::string szSession;  // the cookie's value, when there is a token
  Bootloader::Core::Sha256Digest session{};
  BoundedServer server;
  std::thread thread;
  int nPort = 0;
  std::atomic<bool> bPoolStopping{false};  // for the server's pool (it may wait for room)
  std::mutex mutex;
  std::condition_variable wake;
  bool bStopping = false;  // under mutex
  int nStreams = 0;        // under mutex
};

httplib::Server::HandlerResponse ServerState::Admit(const httplib::Request& req,
                                                    httplib::Response& res) {
  using Handled = httplib::Server::HandlerResponse;
  if (req.method != "GET") {
    res.set_header("Allow", "GET");
    SetText(res, 405, "this view is read-only: GET only");
    return Handled::Handled;
  }
  const ServeSetup& serve = setup.serve;
  if (serve.address.bLoopback && !serve.token && req.has_header("Host") &&
      !IsLoopbackHost(req.get_header_value("Host"))) {
    SetText(res, 403, "this view answers to this machine's loopback names only");
    return Handled::Handled;
  }
  if (!serve.token) return Handled::Unhandled;
  if (const std::string szCookie = CookieValue(req.get_header_value("Cookie"), kCookieName);
      !szCookie.empty() && IsToken(szCookie, session)) {
    return Handled::Unhandled;
  }
  const std::string szAuthorization = req.get_header_value("Authorization");
  if (szAuthorization.starts_with("Bearer ") &&
      IsToken(std::string_view(szAuthorization).substr(7), *serve.token)) {
    return Handled::Unhandled;
  }
  if (req.has_param("token") && IsToken(req.get_param_value("token"), *serve.token)) {
    // The token leaves the address (and the browser's history) at once; the
    // cookie that stands for it is of no use to a script of the page.
    res.set_header("Set-Cookie", std::string(kCookieName) + "=" + szSession +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect(req.path == "/history" ? "/history" : "/", 303);
    return Handled::Handled;
  }
  res.set_header("WWW-Authenticate", "Bearer realm=\"bootload\"");
  SetText(res, 401,
          "this station's view needs its token: open its address with ?token= and the token "
          "once, or send Authorization: Bearer and the token");
  return Handled::Handled;
}

void ServerState::Page(const std::string& szPath, httplib::Response& res) const {
  std::string_view szName;
  if (szPath == "/") {
    szName = setup.pBoard != nullptr ? "live.html" : "history.html";
  } else if (szPath == "/history") {
    if (setup.pHistory != nullptr) szName = "history.html";
  } else if (szPath.find(".html") == std::string::npos) {
    szName = std::string_view(szPath).substr(1);
  }
  for (const WebAsset& asset : WebAssets()) {
    if (szName.empty() || asset.szName != szName) continue;
    res.set_content(asset.bytes.data(), asset.bytes.size(), std::string(asset.szType).c_str());
    return;
  }
  SetText(res, 404, "not found");
}

bool ServerState::StreamStep(std::vector<std::uint64_t>& seen, bool& bFirst,
                             steady_clock::time_point& lastWrite, httplib::DataSink& sink) {
  std::string szOut;
  bool bStopping = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (bFirst) {
      szOut = "retry: " + std::to_string(kReconnectMS) + "\n\n";
    } else {
      wake.wait_for(lock, kStreamTick, [this] { return this->bStopping; });
    }
    bStopping = this->bStopping;
  }
  const LiveBoard& board = *setup.pBoard;
  // Finished is read before the tiles: they then hold every unit's end.
  const bool bFinished = board.Finished() || bStopping;
  const std::vector<Tile> changed = board.Changes(seen);
  const auto now = steady_clock::now();
  if (bFirst || bFinished || !changed.empty()) {
    szOut += "event: units\ndata: " + ChangesJson(board, changed, bFinished) + "\n\n";
  } else if (now - lastWrite >= kStreamIdle) {
    szOut += ": idle\n\n";
  }
  bFirst = false;
  if (!szOut.empty()) {
    if (!sink.write(szOut.data(), szOut.size())) return false;
    lastWrite = now;
  }
  if (bFinished) sink.done();
  return true;
}

void ServerState::Events(httplib::Response& res) {
  if (setup.pBoard == nullptr) {
    SetText(res, 404, "no run is served here");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (nStreams >= kMaxStreams || bStopping) {
      res.set_header("Retry-After", "5");
      SetText(res, 503, "too many event streams at once");
      return;
    }
    ++nStreams;
  }
  struct Stream {
    std::vector<std::uint64_t> seen;
    bool bFirst = true;
    steady_clock::time_point lastWrite = steady_clock::now();
  };
  auto pStream = std::make_shared<Stream>();
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, pStream](std::size_t /*nOffset*/, httplib::DataSink& sink) {
        return StreamStep(pStream->seen, pStream->bFirst, pStream->lastWrite, sink);
      },
      [this](bool /*bSuccess*/) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          --nStreams;
        }
        wake.notify_all();
      });
}

void ServerState::Route() {
  server.new_task_queue = [this] { return new BoundedPool(bPoolStopping); };
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_keep_alive_timeout(kKeepAliveS);
  server.set_read_timeout(kReadTimeOutS);
  server.set_write_timeout(kWriteTimeOutS);
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_default_headers({{"Content-Security-Policy", kSecurityPolicy},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Cache-Control", "no-store"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"},
                              {"Cross-Origin-Resource-Policy", "same-origin"},
                              {"Cross-Origin-Opener-Policy", "same-origin"}});
  server.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Admit(req, res); });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        SetText(res, 500, "the view could not answer");
      });
  // A refusal of the library's own (404, 413, 400) gets a text too.
  const httplib::Server::HandlerWithResponse errorText = [](const httplib::Request&,
                                                            httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    SetText(res, res.status, res.status == 404 ? "not found" : "refused");
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(errorText);
  server.Get("/api/units", [this](const httplib::Request&, httplib::Response& res) {
    if (setup.pBoard == nullptr) return SetText(res, 404, "no run is served here");
    res.set_content(UnitsJson(*setup.pBoard, setup.facts), kJsonType);
  });
  server.Get("/api/events",
             [this](const httplib::Request&, httplib::Response& res) { Events(res); });
  server.Get("/api/results", [this](const httplib::Request& req, httplib::Response& res) {
    if (setup.pHistory == nullptr) return SetText(res, 404, "no database is served here");
    std::string szJson;
    std::string szError;
    if (!setup.pHistory->ResultsJson(req.params, szJson, szError)) {
      res.status = 400;
      res.set_content(WebSafeJson(JsonObject().String("error", szError).Text()), kJsonType);
      return;
    }
    res.set_content(WebSafeJson(szJson), kJsonType);
  });
  server.Get("/.*",
             [this](const httplib::Request& req, httplib::Response& res) { Page(req.path, res); });
}

namespace {

class HttplibBackend final : public WebServerBackend {
 public:
  explicit HttplibBackend(const WebServerSetup& setup) : m_state(setup) {}
  ~HttplibBackend() override { HttplibBackend::Stop(); }

  bool Start(std::string& szError) override;
  [[nodiscard]] std::string Url() const override;
  void Stop() override;

 private:
  ServerState m_state;
};

bool HttplibBackend::Start(std::string& szError) {
  ServerState& impl = m_state;
  impl.Route();
  const ServeAddress& address = impl.setup.serve.address;
  if (address.nPort == 0) {
    impl.nPort = impl.server.bind_to_any_port(address.szBindTo);
  } else if (impl.server.bind_to_port(address.szBindTo, address.nPort)) {
    impl.nPort = address.nPort;
  } else {
    impl.nPort = -1;
  }
  if (impl.nPort <= 0) {
    szError = "--serve: cannot listen on " + address.szHost + " port " +
              std::to_string(address.nPort) + " (in use, or not this machine's address)";
    return false;
  }
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  return true;
}

std::string HttplibBackend::Url() const {
  const ServeAddress& address = m_state.setup.serve.address;
  const bool bV6 = address.szHost.find(':') != std::string::npos;
  return "http://" + (bV6 ? "[" + address.szHost + "]" : address.szHost) + ":" +
         std::to_string(m_state.nPort) + "/";
}

void HttplibBackend::Stop() {
  ServerState& impl = m_state;
  if (!impl.thread.joinable()) return;
  std::unique_lock<std::mutex> lock(impl.mutex);
  impl.bStopping = true;
  impl.wake.notify_all();
  impl.wake.wait_for(lock, kLastMessageWait, [&impl] { return impl.nStreams == 0; });
  lock.unlock();
  impl.bPoolStopping.store(true);
  impl.server.stop();
  impl.thread.join();
}

}  // namespace

}  // namespace Bootload

// The module's one entry; a C name, so that the tool finds it by that name
// (kMakeWebServerBackend).
extern "C" __attribute__((visibility("default"))) Bootload::WebServerBackend*
// NOLINTNEXTLINE(readability-identifier-naming)
bootload_make_web_server_backend(const Bootload::WebServerSetup* pSetup) {
  return new Bootload::HttplibBackend(*pSetup);
}
