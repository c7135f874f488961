/*
 * Turns the words of a command line into an Options record and checked values, and words the
 * errors when that fails. BuildParser ties CLI11 options to the fields of one Options that the
 * caller owns, AddLinkOptions adds the link group to the same parser, and each operation's
 * subcommand stores its operation there. After a failed parse ParseMessage walks the raw arguments
 * again to name the culprit. The small parsers for slots, addresses and bases take the stored text
 * later and throw UsageError. The bProtocolGiven, bBreakMSGiven, bFormatGiven and szEmptyDevice
 * fields are not filled by the parser; they must be set before Session reads them.
 */
#include "Options.h"

#include <bootloader/comms/DeviceAddress.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <ostream>
#include <string_view>

namespace Bootload {

namespace {

namespace KC = Kestrix::Communication;

// The command of `app` named szName, or null.
const CLI::App* FindCommand(const CLI::App& app, const std::string& szName) {
  // With a filter CLI11 searches the subcommands that were defined, not those that were parsed, so
  // this also works after a parse that failed.
  const auto found =
      app.get_subcommands([&](const CLI::App* pSub) { return pSub->check_name(szName); });
  return found.empty() ? nullptr : found.front();
}

// An option of `app` or of an operation's command by name ("--serial", "-h").
const CLI::Option* FindOption(const CLI::App& app, const std::string& szName) {
  // The parser's own options come first, then those of each operation in table order. Several
  // commands can share a name such as --force; the first match is enough, since ParseMessage only
  // asks whether there is one.
  if (const CLI::Option* pOption = app.get_option_no_throw(szName)) return pOption;
  for (const OperationSpec& spec : Operations()) {
    const CLI::App* pSub = FindCommand(app, std::string(spec.szName));
    if (pSub == nullptr) continue;
    if (const CLI::Option* pOption = pSub->get_option_no_throw(szName)) return pOption;
  }
  return nullptr;
}

// The first argument that is not an option or the value of one of `app`'s.
std::optional<std::string> FirstWord(const CLI::App& app, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-")) {
      // Only the options of `app` itself are looked up, because those of a command come after the
      // word that is searched for here.
      const CLI::Option* pOption = app.get_option_no_throw(a);
      // An option that takes a value hides the next argument. In "--serial /dev/ttyUSB0 info"
      // index 1 is skipped and "info" is the word; "--json info" skips nothing, since a flag
      // expects no items. With "--serial=/dev/ttyUSB0" the value sits in the same argument, so the
      // next one must still be looked at.
      if (a.find('=') == std::string::npos && pOption != nullptr &&
          pOption->get_items_expected_max() > 0) {
        ++i;
      }
      continue;
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace

// The whole text has to be consumed: "2" gives 2, while "2x" stops at the x and is refused. A
// number too large for 32 bits sets ec and is also reported as no number; "-1" and "4" do parse
// and fail the range check instead.
std::int32_t ParseSlot(const std::string& szSlot) {
  std::int32_t nSlot = 0;
  const auto* pEnd = szSlot.data() + szSlot.size();
  const auto [ptr, ec] = std::from_chars(szSlot.data(), pEnd, nSlot);
  if (szSlot.empty() || ec != std::errc() || ptr != pEnd) {
    throw UsageError("slot '" + szSlot + "' is not a number");
  }
  if (nSlot < 0 || nSlot > kLastSlot) {
    throw UsageError("slot " + szSlot + " is out of range (0 to " + std::to_string(kLastSlot) +
                     ")");
  }
  return nSlot;
}

std::pair<std::string, std::uint16_t> SplitHostPort(const std::string& szAddress,
                                                    const char* szOption) {
  std::string szError;
  auto remote = KC::ParseHostPort(szAddress, szError);
  // The reason comes from ParseHostPort; the option's name goes in front because the same check
  // serves more than one option.
  if (!remote) throw UsageError(std::string(szOption) + " " + szError);
  return {std::move(remote->szHost), remote->nPort};
}

// from_chars does not take a 0x prefix, so it is cut off first and only selects the base: "0x8000"
// gives 32768 and "8000" gives 8000. Hex digits without the prefix, a minus sign, a bare "0x" and
// a value above 64 bits are all refused.
std::uint64_t ParseBase(const std::string& szBase) {
  const bool bHex = szBase.starts_with("0x") || szBase.starts_with("0X");
  const std::string_view szDigits = std::string_view(szBase).substr(bHex ? 2 : 0);
  std::uint64_t nBase = 0;
  const auto* pEnd = szDigits.data() + szDigits.size();
  const auto [ptr, ec] = std::from_chars(szDigits.data(), pEnd, nBase, bHex ? 16 : 10);
  if (szDigits.empty() || ec != std::errc() || ptr != pEnd) {
    throw UsageError("--base '" + szBase + "' is not an address (decimal, or hex after 0x)");
  }
  return nBase;
}

void RefuseOutputOverInput(const char* szOption, const std::string& szOutput,
                           const std::vector<InputFile>& inputs) {
  for (const InputFile& input : inputs) {
    std::error_code ec;
    // An empty path stands for an input that was not given. equivalent() compares the files rather
    // than the spelling, so "a.hex" and "./a.hex" match. With the error code it returns false
    // instead of throwing when a file cannot be looked up, which lets an output that does not
    // exist yet pass.
    if (input.szPath.empty() || !std::filesystem::equivalent(szOutput, input.szPath, ec)) continue;
    throw UsageError(std::string(szOption) + " '" + szOutput + "' is " + input.szWhat + " '" +
                     input.szPath + "': an output never overwrites what the run reads");
  }
}

bool ParseCommandLine(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                      std::string& szError) {
  // Cleared up front, because a false result with an empty szError is how the caller recognises
  // that help was asked for.
  szError.clear();
  // As in BuildParser: a path that starts with '/' is no option on Windows either.
  app.allow_windows_style_options(false);
  try {
    // CLI11 takes its arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
    return true;
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself a ParseError, so its handler has to stand before the general one, or a
    // request for help would be reported as an error.
    out << app.help();
  } catch (const CLI::ParseError& e) {
    szError = e.what();
    // CLI11 can put several lines in one message; the caller prints a single line.
    std::replace(szError.begin(), szError.end(), '\n', ' ');
  }
  return false;
}

// The parser keeps references to the fields of `o`, so `o` must stay alive and in place until the
// parse is over.
void BuildParser(CLI::App& app, Options& o) {
  app.set_help_flag("-h,--help", "this help");
  app.set_version_flag("--version", std::string(),
                       "the versions of bootload, of the library and of its protocol variants");
  // Options start with '-' on every OS: on Windows CLI11 would also take
  // "/x" for one, and so a path that starts with '/' (Z:-less Wine paths,
  // //server/share) for an unknown option.
  app.allow_windows_style_options(false);
  // Exactly one command: none or a second one is a parse error. The shared fields szSlot, szFile
  // and bForce rely on this, since several subcommands write to them.
  app.require_subcommand(1);
  // Lets a general option follow the command, as in "info --json": what the subcommand does not
  // know is offered to its parent. A subcommand copies this setting and the Windows one above when
  // it is added, so both have to be set before the loop below.
  app.fallthrough();
  app.add_flag("--sim", o.bSim,
               "the simulated unit, in memory (a command that talks to a unit needs one of "
               "--serial, --udp, --tcp or --sim)");
  app.add_option("--serial", o.szSerial, "a serial line, e.g. /dev/ttyUSB0")->type_name("PATH");
  app.add_option("--udp", o.szUdp, "a unit on UDP")->type_name("HOST:PORT");
  app.add_option("--tcp", o.szTcp, "a unit on TCP")->type_name("HOST:PORT");
  app.add_option("--protocol", o.szProtocol, "the bootloader on that device (default packet)")
      ->type_name("packet|text");
  AddLinkOptions(app, o);
  // Only the type is checked during the parse; the range is enforced by Session::CheckOptions.
  app.add_option("--break-ms", o.nBreakMS, "BREAK length in ms, 0 to 10000 (packet; default 300)")
      ->type_name("N");
  app.add_flag("--no-break", o.bNoBreak, "do not wake the unit (packet)");
  app.add_flag("--unlock", o.bUnlock, "wake with the unlock text instead of a BREAK (packet)");
  app.add_flag("--brenvik", o.bBrenvik, "Brenvik mode (packet, serial)");
  app.add_option("--key-file", o.szKeyFile,
                 "the update access text, for update-bootloader (else read from standard input)")
      ->type_name("PATH");
  app.add_flag("--json", o.bJson, "one JSON object on stdout: the result, \"ok\" and \"status\"");
  app.add_flag("--quiet", o.bQuiet, "no status lines and no progress bar");
  app.add_flag("--sim-instant", o.bSimInstant,
               "the simulated unit without its pauses (for tests and scripts)");
  app.add_option("--sim-speed", o.dSimSpeed, "the simulated unit's pauses N times as fast")
      ->type_name("N");
  app.add_option("--format", o.szFormat,
                 "the image file's format (default auto: recognised from the content)")
      ->type_name("auto|srec|hex|elf|bin");
  app.add_option("--base", o.szBase, "a raw binary's load address (default 0)")->type_name("ADDR");

  for (const OperationSpec& spec : Operations()) {
    CLI::App* pSub = app.add_subcommand(std::string(spec.szName), spec.szHelp);
    // The operation is copied into the callback, while `o` is held by reference. Without the
    // callback eOperation would keep its default, Info.
    pSub->callback([&o, eOperation = spec.eOperation] { o.eOperation = eOperation; });
    if (spec.bSlot) pSub->add_option("SLOT", o.szSlot)->required();
    if (spec.bFile) pSub->add_option("FILE", o.szFile)->required();
    // A command without a force help text has no --force at all, so giving it there is an unknown
    // option rather than a flag that is silently ignored.
    if (spec.szForceHelp != nullptr) pSub->add_flag("--force", o.bForce, spec.szForceHelp);
  }
}

// ---- Link options: the download speed, the wire trace and the time-outs ----

void AddLinkOptions(CLI::App& app, Options& o) {
  // The value has two forms, hence a function instead of a bound field. "auto" sets bBaudAuto and
  // leaves nBaud empty; "115200" sets nBaud to 115200. Only the form is judged here, and Session
  // checks whether auto fits the chosen device.
  app.add_option_function<std::string>(
         "--baud",
         [&o](const std::string& szRate) {
           if (szRate == "auto") {
             o.bBaudAuto = true;
             return;
           }
           std::int32_t nRate = 0;
           const auto* pEnd = szRate.data() + szRate.size();
           const auto [ptr, ec] = std::from_chars(szRate.data(), pEnd, nRate);
           if (szRate.empty() || ec != std::errc() || ptr != pEnd) {
             // A ValidationError is a ParseError, so a bad rate takes the same path as the errors
             // CLI11 raises itself.
             throw CLI::ValidationError("--baud", "'" + szRate + "' is neither a rate nor auto");
           }
           o.nBaud = nRate;
         },
         "download speed in bit/s, or auto (packet, serial): the highest the unit takes")
      ->type_name("RATE|auto");
  app.add_option("--trace", o.szTrace,
                 "write every byte on the line, with its time, to FILE (- : standard error)")
      ->type_name("FILE");
  // This field and the time-outs below are optionals without a default: one that was not given
  // stays empty, which is what HasTimeOuts tests and what lets the job tell "not set" from a
  // number.
  app.add_option("--timeout-scale", o.dTimeOutScale,
                 "every answer time-out N times as long, 0.1 to 100 (slow links)")
      ->type_name("N");
  app.add_option("--timeout-answer-ms", o.nTimeOutAnswerMS, "time-out of an answer, 1 to 600000 ms")
      ->type_name("MS");
  app.add_option("--timeout-init-ms", o.nTimeOutInitMS,
                 "time-out of the programming init (packet) or pause after the download start "
                 "(text), 1 to 600000 ms")
      ->type_name("MS");
  app.add_option("--timeout-erase-ms", o.nTimeOutEraseMS,
                 "time-out (packet) or pause (text) of an erase, 1 to 600000 ms")
      ->type_name("MS");
  app.add_option("--timeout-version-ms", o.nTimeOutVersionMS,
                 "time-out of the bootloader version query, 1 to 600000 ms")
      ->type_name("MS");
}

// ---- end of the link options ----

std::string ParseMessage(const CLI::App& app, const std::vector<std::string>& args,
                         const CLI::ParseError& e) {
  // Unknown options are looked for first, so a mistyped option is named even when the command is
  // missing or wrong too.
  for (const std::string& a : args) {
    if (!a.starts_with("-")) continue;
    // "--baud=9600" is looked up as "--baud"; without an equals sign find() returns npos and
    // substr keeps the whole argument.
    const std::string szName = a.substr(0, a.find('='));
    if (FindOption(app, szName) == nullptr) return "unknown option '" + szName + "'";
  }
  const auto word = FirstWord(app, args);
  if (!word) return "no command given";
  if (FindCommand(app, *word) == nullptr) return "unknown command '" + *word + "'";
  // The option names and the command are known by now, so the fault is in a value or in the number
  // of arguments, which CLI11 describes itself.
  std::string sz = e.what();
  std::replace(sz.begin(), sz.end(), '\n', ' ');
  return sz;
}

}  // namespace Bootload
