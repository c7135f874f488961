// Where the station's web view listens (`--serve ADDR`) and the token that a
// reader must show when it listens beyond this machine (`--serve-token-file`).
// Loopback is the default: an address that other hosts reach is taken only
// with a token, which every request must then carry.
#pragma once

#include <bootloader/core/Sha256.h>

#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace Bootload {

// `--serve ADDR` and `--serve-token-file FILE` as given.
struct ServeArgs {
  std::string szAddress;  // empty: no web view
  std::string szTokenFile;
  [[nodiscard]] bool Given() const { return !szAddress.empty(); }
};

// --serve and --serve-token-file, added to `app` (`what` names what is
// served: "a live view of the run"), filling `args`.
void AddServeOptions(CLI::App& app, ServeArgs& args, const std::string& szWhat);

// A parsed --serve address.
struct ServeAddress {
  std::string szHost;     // as given ("127.0.0.1" when only a port was)
  std::string szBindTo;   // the numeric address the server binds
  int nPort = 0;          // 0: any free port
  bool bLoopback = true;  // every address of szHost is a loopback one
};

// "PORT", "HOST:PORT" or "[IPV6]:PORT" (PORT 0 to 65535, 0 for any free one);
// UsageError when it is none of these or HOST does not resolve.
[[nodiscard]] ServeAddress ParseServeAddress(const std::string& szText);

// True when szHost (a request's Host header: NAME, NAME:PORT, [IPV6]:PORT)
// names this machine's loopback: "localhost", 127.0.0.0/8 or [::1].
[[nodiscard]] bool IsLoopbackHost(std::string_view szHost);

// What the server is started with: the address, and the digest of the token
// (none: no token) that a non-loopback address requires; the token's text is
// wiped once its digest is taken. UsageError (exit 2) for a bad address, a
// non-loopback one without a token file, or a token file that does not hold
// a token: its first line, 16 to 256 letters, digits or "-._~" (what a URL
// carries as it is).
struct ServeSetup {
  ServeAddress address;
  std::optional<Bootloader::Core::Sha256Digest> token;
};
[[nodiscard]] ServeSetup PrepareServe(const ServeArgs& args);

// True when szGiven is the token of `digest`; the time it takes does not
// depend on where a guess differs from the token, nor on the token's length.
[[nodiscard]] bool IsToken(std::string_view szGiven, const Bootloader::Core::Sha256Digest& digest);

}  // namespace Bootload
