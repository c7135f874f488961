// RunBootload: the whole command line parsed once, and the command it names
// run: one unit's operation (a Session), a fleet, or the list of ports.
#include "Bootload.h"

#include "Console.h"
#include "Errors.h"
#include "ExitCodes.h"
#include "Json.h"
#include "Messages.h"
#include "Options.h"
#include "Ports.h"
#include "Session.h"
#include "fleet/FleetCommand.h"

#include <bootloader/interface/LibraryVersion.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace Bootload {

namespace {

using Bootloader::Outcome;

// The tool's version: that of the project it was built with.
constexpr const char* kToolVersion = BOOTLOAD_VERSION;

// --version: the tool's, the library's and each protocol variant's.
void PrintVersions(std::ostream& out, bool bJson) {
  const std::vector<VariantVersion> variants = VariantVersions();
  if (bJson) {
    JsonObject json;
    json.Bool("ok", true)
        .String("reason", ReasonText(Outcome::Ok))
        .String("bootload", kToolVersion)
        .String("library", Bootloader::LibraryVersion());
    for (const VariantVersion& v : variants) json.String(v.szKey, v.szVersion);
    out << json.Strings("status", {}).Text() << std::endl;
    return;
  }
  out << "bootload " << kToolVersion << "\nlibrary " << Bootloader::LibraryVersion() << '\n';
  for (const VariantVersion& v : variants) {
    out << v.szShown << ": " << DisplayText(v.szVersion) << '\n';
  }
  out.flush();
}

// What the one parse of a command line fills.
struct CommandLine {
  Options options;
  FleetArgs fleet;
  PortsArgs ports;
};

// The commands of the parser: each operation of Operations.h runs on one unit
// (a Session); fleet and ports have command lines of their own.
enum class CommandKind { Operation, Fleet, Ports };
struct Command {
  const CLI::App* pApp;
  CommandKind eKind;
};

// The parser of the whole command line, and its table of commands.
std::vector<Command> BuildCommands(CLI::App& app, CommandLine& line) {
  BuildParser(app, line.options);
  std::vector<Command> commands;
  for (const CLI::App* pSub : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands.push_back({pSub, CommandKind::Operation});
  }
  CLI::App* pFleet = app.add_subcommand("fleet", "every unit of a TOML manifest at once");
  AddFleetOptions(*pFleet, line.fleet);
  commands.push_back({pFleet, CommandKind::Fleet});
  CLI::App* pPorts =
      app.add_subcommand("ports", "the serial lines of this machine by their stable names");
  AddPortsOptions(*pPorts, line.ports);
  commands.push_back({pPorts, CommandKind::Ports});
  return commands;
}

// The command that the parse chose (or was in when it failed), or null.
const Command* Chosen(const std::vector<Command>& commands) {
  for (const Command& command : commands) {
    if (command.pApp->parsed() > 0) return &command;
  }
  return nullptr;
}

// The options of bootload itself that a command with a command line of its
// own does not take: all but --json, which it has too.
std::string ForeignOption(const CLI::App& app) {
  for (const CLI::Option* pOption : app.get_options()) {
    if (pOption->count() > 0 && pOption->get_name() != "--json") return pOption->get_name();
  }
  return {};
}

// One unit's command: its checks, one Session run, and the errors that stop
// it turned into the exit status and the JSON result.
int RunOperation(CommandLine& line, const CLI::App& app, const BootloadIo& io) {
  Options& options = line.options;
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
  try {
    return session.Run();
  } catch (...) {
    return session.Stopped(StopReasonOf(std::current_exception()));
  }
}

int RunCommand(const std::vector<std::string>& args, const BootloadIo& io) {
  CommandLine line;
  // --json is looked for before parsing, so that a usage error is JSON too.
  const bool bJson = std::find(args.begin(), args.end(), "--json") != args.end();
  line.options.bJson = bJson;
  Console console(io.err, io.bErrIsTerminal, false);

  CLI::App app(
      "bootload: firmware update of embedded units over a serial line, UDP or TCP, or "
      "of a simulated unit",
      "bootload");
  const std::vector<Command> commands = BuildCommands(app, line);
  const auto usage = [&](const std::string& szError) {
    const Command* pChosen = Chosen(commands);
    if (pChosen != nullptr && pChosen->eKind == CommandKind::Fleet) {
      return FleetUsageError(szError, bJson, io);
    }
    console.Error(szError);
    if (pChosen != nullptr && pChosen->eKind == CommandKind::Ports) {
      io.err << kPortsUsage << std::endl;
      return kExitUsage;
    }
    io.err << kUsage << std::endl;
    if (bJson) {
      JsonObject json;
      json.Bool("ok", false).Append(ErrorMembers(std::nullopt, szError)).Strings("status", {});
      io.out << json.Text() << std::endl;
    }
    return kExitUsage;
  };
  // `--udp=` would take the next word as its value, and the error would name
  // the missing command instead.
  for (const char* szDevice : {"--serial", "--udp", "--tcp"}) {
    if (std::find(args.begin(), args.end(), std::string(szDevice) + "=") == args.end()) continue;
    return usage(std::string(szDevice) + " needs a value");
  }
  try {
    // CLI11 takes its arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForVersion&) {
    PrintVersions(io.out, line.options.bJson);
    return kExitOk;
  } catch (const CLI::CallForHelp&) {
    if (!line.options.bJson) {
      io.out << app.help();
      return kExitOk;
    }
    JsonObject json;
    json.Bool("ok", true).String("reason", ReasonText(Outcome::Ok)).String("help", app.help());
    io.out << json.Strings("status", {}).Text() << std::endl;
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    const Command* pChosen = Chosen(commands);
    if (pChosen != nullptr && pChosen->eKind != CommandKind::Operation) {
      std::string szError = e.what();
      std::replace(szError.begin(), szError.end(), '\n', ' ');
      return usage(szError);
    }
    return usage(ParseMessage(app, args, e));
  }
  const Command* pChosen = Chosen(commands);
  switch (pChosen->eKind) {
    case CommandKind::Operation:
      return RunOperation(line, app, io);
    case CommandKind::Fleet:
    case CommandKind::Ports:
      break;
  }
  if (const std::string szOption = ForeignOption(app); !szOption.empty()) {
    return usage(szOption + " is not an option of bootload " + pChosen->pApp->get_name());
  }
  if (pChosen->eKind == CommandKind::Fleet) {
    line.fleet.bJson = line.fleet.bJson || line.options.bJson;
    return RunFleetWith(line.fleet, io);
  }
  line.ports.bJson = line.ports.bJson || line.options.bJson;
  return RunPortsWith(line.ports, io);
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
