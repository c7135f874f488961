// The web view where the tool is built without cpp-httplib (the Windows
// cross build: Debian's cpp-httplib is a library for this machine, its
// header only declares): --serve is refused with a reason.
#include "station/web/WebServer.h"

namespace Bootload {

struct WebServer::Impl {};

WebServer::WebServer(WebServerSetup /*setup*/) {}

WebServer::~WebServer() = default;

bool WebServer::Start(std::string& szError) {
  szError = "--serve: this bootload was built without its web server (cpp-httplib)";
  return false;
}

std::string WebServer::Url() const { return {}; }

void WebServer::Stop() {}

bool WebServerBuilt() { return false; }

}  // namespace Bootload
