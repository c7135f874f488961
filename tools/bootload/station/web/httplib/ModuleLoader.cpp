// The tool's side of the web server: the module that holds the server
// (httplib/WebServer.cpp, built as its own shared object) is loaded by the
// first Start, so that a run that serves nothing never loads the HTTP library.
#include "os/ToolOs.h"
#include "station/web/WebServer.h"

#include <filesystem>

namespace Bootload {

struct WebServer::Impl {
  WebServerSetup setup;
  std::unique_ptr<Os::SharedLibrary> library;
  std::unique_ptr<WebServerBackend> backend;
};

std::string WebServerModulePath() {
  const std::string szProgram = Os::ProgramPath();
  if (szProgram.empty()) return {};
  // Where the build installs it, taken from the program's own folder, so that
  // an installed tree and the build tree alike find their own module.
  return (std::filesystem::path(szProgram).parent_path() / BOOTLOAD_WEB_MODULE)
      .lexically_normal()
      .string();
}

WebServer::WebServer(WebServerSetup setup) : m_impl(std::make_unique<Impl>()) {
  m_impl->setup = std::move(setup);
}

WebServer::~WebServer() { Stop(); }

bool WebServer::Start(std::string& szError) {
  Impl& impl = *m_impl;
  if (impl.backend == nullptr) {
    const std::string szModule =
        impl.setup.szModule.empty() ? WebServerModulePath() : impl.setup.szModule;
    if (szModule.empty()) {
      szError =
          "--serve: cannot tell where this program is, so not where its web server's module is";
      return false;
    }
    std::string szWhy;
    auto library = std::make_unique<Os::SharedLibrary>(szModule, szWhy);
    MakeWebServerBackend make = nullptr;
    if (!library->Loaded() || !library->Bind(kMakeWebServerBackend, make)) {
      // The OS's reason names the file already.
      szError = szWhy.empty() ? "--serve: the web server's module '" + szModule + "' has no " +
                                    kMakeWebServerBackend
                              : "--serve: cannot load the web server's module: " + szWhy;
      return false;
    }
    impl.backend.reset(make(&impl.setup));
    impl.library = std::move(library);
  }
  return impl.backend->Start(szError);
}

std::string WebServer::Url() const {
  return m_impl->backend != nullptr ? m_impl->backend->Url() : std::string();
}

void WebServer::Stop() {
  if (m_impl->backend != nullptr) m_impl->backend->Stop();
}

bool WebServerBuilt() { return true; }

}  // namespace Bootload

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// cpp-httplib is Debian's shared library, built without ThreadSanitizer: the
// end marker of a chunked answer is a function-local static that its inlined
// guard reads with no fence the sanitizer sees, so each stream's send of it
// looks like a race with the first stream's construction of it. The
// sanitizer asks the program for its suppressions, not the module, so they
// stand here, on the program's side.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "race:httplib::detail::send_socket\n";
}
#endif
#endif
