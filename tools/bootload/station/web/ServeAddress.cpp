/*
 * Turns the serve options into an address to bind and an optional token digest, and offers the
 * checks for a request's host and token. Parsing splits host and port, resolves the host and
 * decides whether it is loopback. That decision then settles whether a token file is compulsory.
 * Bad input on this path ends in a UsageError that names the option.
 */
#include "station/web/ServeAddress.h"

#include "Errors.h"
#include "KeyFile.h"
#include "os/ToolOs.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

namespace Bootload {

namespace {

constexpr std::size_t kMinTokenBytes = 16;
constexpr std::size_t kMaxTokenBytes = 256;
constexpr const char* kLoopbackHost = "127.0.0.1";

bool IsLoopbackAddress(const std::string& szAddress) {
  if (szAddress == "::1") return true;
  // IPv4 127.0.0.0/8, also as an IPv4-mapped IPv6 address.
  std::string_view sz = szAddress;
  if (sz.starts_with("::ffff:")) sz.remove_prefix(7);
  return sz.starts_with("127.") && sz.find(':') == std::string_view::npos;
}

// The whole text must be a number: "80a" stops early and an empty port fails. 0 is accepted and
// asks for a free port. szText is only for the message.
int ParsePort(std::string_view szPort, const std::string& szText) {
  int nPort = -1;
  const auto [pEnd, ec] = std::from_chars(szPort.data(), szPort.data() + szPort.size(), nPort);
  if (szPort.empty() || ec != std::errc() || pEnd != szPort.data() + szPort.size() || nPort < 0 ||
      nPort > 65535) {
    throw UsageError("--serve '" + szText + "': the port must be 0 to 65535");
  }
  return nPort;
}

bool IsTokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// The parser writes into `args` when it runs, so `args` must still exist then. How the two options
// depend on each other is checked in PrepareServe().
void AddServeOptions(CLI::App& app, ServeArgs& args, const std::string& szWhat) {
  app.add_option("--serve", args.szAddress,
                 "serve " + szWhat + " at ADDR: HOST:PORT, or PORT on 127.0.0.1 (0: a free one)")
      ->type_name("ADDR");
  app.add_option("--serve-token-file", args.szTokenFile,
                 "the token every request to the view must carry (needed beyond loopback)")
      ->type_name("FILE");
}

// "[::1]:8080" gives host "::1", "bench:8080" gives "bench", and "8080" alone falls back to
// loopback. An unbracketed "::1:80" splits at its last colon, leaves colons in the host and is
// refused, because its port would be ambiguous.
ServeAddress ParseServeAddress(const std::string& szText) {
  ServeAddress address;
  std::string_view sz = szText;
  std::string_view szPort = sz;
  if (sz.starts_with('[')) {
    const auto nClose = sz.find(']');
    // The size is tested before the character after the bracket is read, so "[::1]" without a port
    // is refused without reading past the end.
    if (nClose == std::string_view::npos || nClose + 1 >= sz.size() || sz[nClose + 1] != ':') {
      throw UsageError("--serve '" + szText + "': an IPv6 address is written [ADDRESS]:PORT");
    }
    address.szHost = std::string(sz.substr(1, nClose - 1));
    szPort = sz.substr(nClose + 2);
  } else if (const auto nColon = sz.rfind(':'); nColon != std::string_view::npos) {
    address.szHost = std::string(sz.substr(0, nColon));
    szPort = sz.substr(nColon + 1);
    if (address.szHost.find(':') != std::string::npos) {
      throw UsageError("--serve '" + szText + "': an IPv6 address is written [ADDRESS]:PORT");
    }
  } else {
    address.szHost = kLoopbackHost;
  }
  address.nPort = ParsePort(szPort, szText);
  // ":8080" ends here: an empty host is an error and does not mean every interface.
  if (address.szHost.empty()) {
    throw UsageError("--serve '" + szText + "': HOST:PORT, or a port alone for 127.0.0.1");
  }
  const std::vector<std::string> addresses = Os::ResolveHost(address.szHost);
  if (addresses.empty()) {
    throw UsageError("--serve '" + szText + "': '" + address.szHost + "' does not resolve");
  }
  // A name is loopback only when each of its addresses is: the server binds
  // the first, and a name that also leads elsewhere is no promise.
  address.bLoopback = std::all_of(addresses.begin(), addresses.end(), IsLoopbackAddress);
  address.szBindTo = addresses.front();
  return address;
}

// Judges a host as a request writes it, with or without a port, and by its text alone: nothing is
// resolved. In brackets only "::1" counts. A bare "::1" is cut at its first colon to an empty name
// and fails in the loop below.
bool IsLoopbackHost(std::string_view szHost) {
  std::string_view szName = szHost;
  if (szName.starts_with('[')) {
    const auto nClose = szName.find(']');
    if (nClose == std::string_view::npos) return false;
    szName = szName.substr(1, nClose - 1);
    return szName == "::1";
  }
  if (const auto nColon = szName.find(':'); nColon != std::string_view::npos) {
    szName = szName.substr(0, nColon);
  }
  std::string szLower(szName);
  std::transform(szLower.begin(), szLower.end(), szLower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (szLower == "localhost" || szLower == "localhost.") return true;
  // Four decimal parts, the first 127.
  int nParts = 0;
  std::size_t nAt = 0;
  while (nAt <= szLower.size()) {
    const auto nDot = std::min(szLower.find('.', nAt), szLower.size());
    int nPart = -1;
    const auto [pEnd, ec] = std::from_chars(szLower.data() + nAt, szLower.data() + nDot, nPart);
    if (ec != std::errc() || pEnd != szLower.data() + nDot || nPart < 0 || nPart > 255) {
      return false;
    }
    if (nParts == 0 && nPart != 127) return false;
    ++nParts;
    nAt = nDot + 1;
  }
  return nParts == 4;
}

ServeSetup PrepareServe(const ServeArgs& args) {
  if (!args.Given()) throw UsageError("--serve-token-file needs --serve ADDR");
  ServeSetup setup;
  setup.address = ParseServeAddress(args.szAddress);
  // Without a token file only a loopback address is accepted. A file given for a loopback address
  // is still read and its token set.
  if (args.szTokenFile.empty()) {
    if (!setup.address.bLoopback) {
      throw UsageError("--serve " + args.szAddress +
                       " is reached from other hosts: it needs --serve-token-file FILE (or a "
                       "loopback address such as 127.0.0.1:PORT)");
    }
    return setup;
  }
  const std::string szWhat = "--serve-token-file '" + args.szTokenFile + "'";
  // A FIFO would hold the run until a writer came.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(args.szTokenFile, ec)) {
    throw UsageError(szWhat + ": no such file");
  }
  KeyFileText text = ReadKeyFile(args.szTokenFile);
  std::string& szToken = text.szKey;
  if (!text.bOpened) throw UsageError(szWhat + ": cannot be read");
  // These characters need no escaping in a URL, so the token can be passed as ?token= unchanged.
  // Both length limits are inclusive.
  if (szToken.size() < kMinTokenBytes || szToken.size() > kMaxTokenBytes ||
      !std::all_of(szToken.begin(), szToken.end(), IsTokenCharacter)) {
    throw UsageError(szWhat + ": its first line must be a token of " +
                     std::to_string(kMinTokenBytes) + " to " + std::to_string(kMaxTokenBytes) +
                     " letters, digits or -._~ characters");
  }
  // Only the digest goes into the setup; the token's text stays in this function.
  setup.token = Bootloader::Core::Sha256::Of(
      {reinterpret_cast<const std::uint8_t*>(szToken.data()), szToken.size()});
  return setup;
}

// The given text is hashed as it stands, so case and surrounding blanks count.
bool IsToken(std::string_view szGiven, const Bootloader::Core::Sha256Digest& digest) {
  // Digests of equal length compared in fixed time: neither the position of
  // a difference nor the token's length shows in the answer's time.
  return Bootloader::Core::DigestsEqual(
      Bootloader::Core::Sha256::Of(
          {reinterpret_cast<const std::uint8_t*>(szGiven.data()), szGiven.size()}),
      digest);
}

}  // namespace Bootload
