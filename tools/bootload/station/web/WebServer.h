// The station's web view: a small HTTP server that shows a fleet run as it
// goes (`bootload fleet MANIFEST --serve ADDR`) and the records of a database
// (`bootload results DB --serve ADDR`, and a fleet run that records into one).
//
//   GET /             the live page (the history page where no run is served)
//   GET /history      the history page: first-pass yield per hour, failure reasons
//   GET /api/units    the run's tiles and counts, as JSON (WebJson.h)
//   GET /api/events   the same as Server-Sent Events: every tile at first,
//                     then the tiles that changed, a few times a second, and
//                     a last message with "finished": true when the run ends
//   GET /api/results  the records of the database, as JSON (HistorySource)
//   GET /live.js, /history.js, /station.css, /favicon.svg: the pages' files
//
// It is read-only: it starts and stops nothing, takes GET only (405 for any
// other method) and no request body. It binds loopback unless told otherwise
// (ServeAddress.h); with a token every request must carry it: `?token=` in
// the first address (answered by a redirect to the same address without it
// and a HttpOnly, SameSite=Strict cookie that holds a value of the server's
// own, never the token), or an `Authorization: Bearer` header; without it
// 401. On a loopback address without a token, a request whose Host is no
// loopback name is refused (403), so that a page of another site cannot
// read the view through a name that it points at this machine. Every answer
// carries a Content-Security-Policy that allows the server's own script and
// style only (no inline code), nosniff, and no caching. Connections are
// served by a fixed pool of threads with a bounded queue; event streams are
// capped below the pool's size, so that pages and the API are still served;
// a request's line and headers are bounded in bytes and in time.
#pragma once

#include "station/web/LiveBoard.h"
#include "station/web/ServeAddress.h"
#include "station/web/WebJson.h"

#include <map>
#include <memory>
#include <string>

namespace Bootload {

// Where the history page's records come from (the database of
// `bootload results`, or the one a fleet run records into).
class HistorySource {
 public:
  HistorySource() = default;
  HistorySource(const HistorySource&) = delete;
  HistorySource& operator=(const HistorySource&) = delete;
  virtual ~HistorySource() = default;
  // The body of `/api/results` for the parameters of its address; false with
  // a reason for a person when a parameter is wrong (400). From the server's
  // threads, several at once.
  virtual bool ResultsJson(const std::multimap<std::string, std::string>& params,
                           std::string& szJson, std::string& szError) = 0;
};

// What the server shows. Both sources are borrowed and outlive the server;
// either may be null, not both.
struct WebServerSetup {
  ServeSetup serve;
  const LiveBoard* pBoard = nullptr;
  RunFacts facts;
  HistorySource* pHistory = nullptr;
  // The server's module (below); empty: where it is installed beside this
  // program (WebServerModulePath).
  std::string szModule;
};

// The server itself lives in a module of its own that the tool loads only
// when a run serves: the HTTP library and what it pulls in (TLS,
// compression) would otherwise cost every start of bootload milliseconds.
// The module's one C function makes a backend.
class WebServerBackend {
 public:
  WebServerBackend() = default;
  WebServerBackend(const WebServerBackend&) = delete;
  WebServerBackend& operator=(const WebServerBackend&) = delete;
  virtual ~WebServerBackend() = default;
  virtual bool Start(std::string& szError) = 0;
  [[nodiscard]] virtual std::string Url() const = 0;
  virtual void Stop() = 0;
};
// The module's function: a new backend for *pSetup (which outlives it), owned
// by the caller.
using MakeWebServerBackend = WebServerBackend* (*)(const WebServerSetup* pSetup);
inline constexpr const char* kMakeWebServerBackend = "bootload_make_web_server_backend";
// The module's path where it is installed beside this program; empty where
// the OS does not say where the program is.
[[nodiscard]] std::string WebServerModulePath();

class WebServer {
 public:
  explicit WebServer(WebServerSetup setup);
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  ~WebServer();  // Stop()

  // Binds and begins to serve on a thread of its own; false with a reason
  // when the address cannot be bound (or the tool was built without the
  // server).
  bool Start(std::string& szError);
  // The address it serves, http://HOST:PORT/ (the port bound when 0 was asked).
  [[nodiscard]] std::string Url() const;
  // The event streams send their last message (the board should be finished
  // first), for a moment at most; then the server stops and its threads end.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// True where this build of the tool has the web server (cpp-httplib).
[[nodiscard]] bool WebServerBuilt();

}  // namespace Bootload
