// RunBootload: the command line parsed, one Session run, and the errors that
// stop a run turned into the exit status and the JSON result.
#include "Bootload.h"

#include "Console.h"
#include "ExitCodes.h"
#include "Json.h"
#include "Messages.h"
#include "Options.h"
#include "Ports.h"
#include "Session.h"
#include "fleet/FleetCommand.h"

#include <bootloader/comms/DeviceError.h>
#include <bootloader/interface/Bootloader_Base.h>
#include <bootloader/interface/LibraryVersion.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace Bootload {

namespace {

namespace KC = Kestrix::Communication;
using Bootloader::Outcome;

// The tool's version: that of the project it was built with.
constexpr const char* kszToolVersion = BOOTLOAD_VERSION;

// --version: the tool's, the library's and each protocol variant's.
void PrintVersions(std::ostream& out, bool bJson) {
  const std::vector<VariantVersion> variants = VariantVersions();
  if (bJson) {
    JsonObject json;
    json.Bool("ok", true)
        .String("reason", ReasonText(Outcome::Ok))
        .String("bootload", kszToolVersion)
        .String("library", Bootloader::LibraryVersion());
    for (const VariantVersion& v : variants) json.String(v.szKey, v.szVersion);
    out << json.Strings("status", {}).Text() << std::endl;
    return;
  }
  out << "bootload " << kszToolVersion << "\nlibrary " << Bootloader::LibraryVersion() << '\n';
  for (const VariantVersion& v : variants) {
    out << v.szShown << ": " << DisplayText(v.szVersion) << '\n';
  }
  out.flush();
}

int RunCommand(const std::vector<std::string>& args, const BootloadIo& io) {
  // The commands over many units or none have their own command lines.
  if (const auto szWord = CommandWord(args); szWord == "fleet" || szWord == "ports") {
    std::vector<std::string> rest = args;
    rest.erase(std::find(rest.begin(), rest.end(), *szWord));
    return *szWord == "fleet" ? RunFleet(rest, io) : RunPorts(rest, io);
  }
  Options options;
  // --json is looked for before parsing, so that a usage error is JSON too.
  options.bJson = std::find(args.begin(), args.end(), "--json") != args.end();
  Console console(io.err, io.bErrIsTerminal, false);

  CLI::App app(
      "bootload: firmware update of embedded units over a serial line, UDP or TCP, or "
      "of a simulated unit",
      "bootload");
  BuildParser(app, options);
  const auto usageJson = [&](const std::string& szError) {
    if (!options.bJson) return;
    JsonObject json;
    json.Bool("ok", false)
        .OptionalString("reason", std::nullopt)
        .String("error", szError)
        .Strings("status", {});
    io.out << json.Text() << std::endl;
  };
  // `--udp=` would take the next word as its value, and the error would name
  // the missing command instead.
  for (const char* szDevice : {"--serial", "--udp", "--tcp"}) {
    if (std::find(args.begin(), args.end(), std::string(szDevice) + "=") == args.end()) continue;
    const std::string szError = std::string(szDevice) + " needs a value";
    console.Error(szError);
    io.err << kszUsage << std::endl;
    usageJson(szError);
    return kExitUsage;
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForVersion&) {
    PrintVersions(io.out, options.bJson);
    return kExitOk;
  } catch (const CLI::CallForHelp&) {
    if (!options.bJson) {
      io.out << app.help();
      return kExitOk;
    }
    JsonObject json;
    json.Bool("ok", true).String("reason", ReasonText(Outcome::Ok)).String("help", app.help());
    io.out << json.Strings("status", {}).Text() << std::endl;
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const std::string szError = ParseMessage(args, e);
    console.Error(szError);
    io.err << kszUsage << std::endl;
    usageJson(szError);
    return kExitUsage;
  }
  options.bProtocolGiven = app.count("--protocol") > 0;
  options.bBreakMSGiven = app.count("--break-ms") > 0;
  options.bFormatGiven = app.count("--format") > 0 || app.count("--base") > 0;
  for (const auto& [szName, szValue] :
       {std::pair{"--serial", &options.szSerial}, std::pair{"--udp", &options.szUdp},
        std::pair{"--tcp", &options.szTcp}}) {
    if (app.count(szName) > 0 && szValue->empty()) options.szEmptyDevice = szName;
  }

  Console runConsole(io.err, io.bErrIsTerminal, options.bQuiet);
  Session session(options, io, runConsole);
  std::string szError;
  // None for a usage error and an unexpected one: no operation gave a reason.
  std::optional<Outcome> eReason;
  int nExit = kExitFailed;
  try {
    return session.Run();
  } catch (const UsageError& e) {
    runConsole.Error(e.what(), e.eReason);
    io.err << kszUsage << std::endl;
    szError = e.what();
    eReason = e.eReason;
    nExit = kExitUsage;
  } catch (const OpenError& e) {
    runConsole.Error(e.what(), e.eReason);
    szError = e.what();
    eReason = e.eReason;
    nExit = ExitCodeFor(e.eReason, Stage::Setup);
  } catch (const ImageRefused& e) {
    runConsole.Error(e.what(), e.eReason);
    szError = e.what();
    eReason = e.eReason;
    nExit = ExitCodeFor(e.eReason);
  } catch (const KC::DeviceError& e) {
    szError = WithoutClassNames(e.what());
    eReason = Outcome::DeviceError;
    runConsole.Error(szError, eReason);
    nExit = ExitCodeFor(Outcome::DeviceError, Stage::Setup);
  } catch (const Bootloader::ImageFileError& e) {
    szError = WithoutClassNames(e.what());
    eReason = Outcome::ImageInvalid;
    runConsole.Error(szError, eReason);
    nExit = ExitCodeFor(Outcome::ImageInvalid, Stage::Setup);
  } catch (const std::exception& e) {
    szError = "unexpected error: " + WithoutClassNames(e.what());
    runConsole.Error(szError);
    nExit = kExitFailed;
  }
  session.PrintFailureJson(szError, eReason);
  return nExit;
}

}  // namespace

int RunBootload(const std::vector<std::string>& args, const BootloadIo& io) {
  int nExit = RunCommand(args, io);
  // A result that did not reach its reader (a full disk, a closed stdout) is
  // no success, whatever the unit did.
  io.out.flush();
  if (!io.out) {
    Console(io.err, io.bErrIsTerminal, false)
        .Error("the result could not be written to standard output");
    if (nExit == kExitOk) nExit = kExitFailed;
  }
  return nExit;
}

}  // namespace Bootload
