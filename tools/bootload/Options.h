// The bootload tool's command line: the options and the command it names, the
// parser that fills them, the checks of a slot number and a HOST:PORT, and the
// errors that stop the tool before an operation runs.
#pragma once

#include "Errors.h"
#include "Operations.h"

#include <bootloader/interface/Outcome.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace Bootload {

inline constexpr const char* kUsage =
    "usage: bootload [options] COMMAND [ARGS] (bootload --help lists them)";
// The options that name the unit a command talks to.
inline constexpr const char* kDeviceChoice =
    "--serial PATH, --udp HOST:PORT, --tcp HOST:PORT or --sim (the simulated unit)";
inline constexpr std::int32_t kLastSlot = 3;
inline constexpr std::int32_t kDefaultBreakMS = 300;

enum class Variant { Simulation, Packet, Text };

struct Options {
  bool bSim = false;
  std::string szSerial;
  std::string szUdp;
  std::string szTcp;
  std::string szProtocol = "packet";
  bool bProtocolGiven = false;
  std::optional<std::int32_t> nBaud;
  std::int32_t nBreakMS = kDefaultBreakMS;
  bool bBreakMSGiven = false;
  bool bNoBreak = false;
  bool bUnlock = false;
  bool bBrenvik = false;
  std::optional<std::string> szKeyFile;
  bool bJson = false;
  bool bQuiet = false;
  bool bSimInstant = false;
  std::optional<double> dSimSpeed;
  // activate: also a slot whose entry holds no image; download,
  // update-bootloader, verify: no pre-flight check of the file (the library
  // still refuses what it cannot send).
  bool bForce = false;
  // The image file's format (auto|srec|hex|elf|bin) and a raw binary's base
  // address, as given.
  std::string szFormat = "auto";
  bool bFormatGiven = false;
  std::string szBase;

  // Wire trace, time-outs and the automatic download speed (AddLinkOptions).
  std::optional<std::string> szTrace;  // a file, or "-" for stderr
  bool bBaudAuto = false;              // --baud auto
  std::optional<double> dTimeOutScale;
  std::optional<std::int32_t> nTimeOutAnswerMS;
  std::optional<std::int32_t> nTimeOutInitMS;
  std::optional<std::int32_t> nTimeOutEraseMS;
  std::optional<std::int32_t> nTimeOutVersionMS;
  [[nodiscard]] bool HasTimeOuts() const {
    return dTimeOutScale || nTimeOutAnswerMS || nTimeOutInitMS || nTimeOutEraseMS ||
           nTimeOutVersionMS;
  }

  // The command's operation (none for fleet and ports, which take their own).
  Operation eOperation = Operation::Info;
  std::string szSlot;
  std::string szFile;
  // A device option given with an empty value: a usage error, never the
  // simulated unit.
  std::string szEmptyDevice;

  // The simulated unit was named (--sim-instant and --sim-speed name it too).
  [[nodiscard]] bool NamesSim() const { return bSim || bSimInstant || dSimSpeed.has_value(); }
};

// The slot of a command line, 0 to kLastSlot; UsageError otherwise.
std::int32_t ParseSlot(const std::string& szSlot);
// HOST:PORT (the host may be [bracketed]); UsageError naming szOption otherwise.
std::pair<std::string, std::uint16_t> SplitHostPort(const std::string& szAddress,
                                                    const char* szOption);

// A --base value: decimal, or hexadecimal after 0x; UsageError otherwise.
std::uint64_t ParseBase(const std::string& szBase);

// A file the run reads, for the check of the files it writes.
struct InputFile {
  std::string szWhat;  // "the image file", "the manifest", "the key file"
  std::string szPath;
};
// UsageError when the output `szOutput` (the value of szOption) is the same
// file as one of `inputs`, links resolved (the same file on the same device),
// so that no output ever overwrites what the run reads. Call it before
// anything is opened for writing; an output that does not exist yet is none.
void RefuseOutputOverInput(const char* szOption, const std::string& szOutput,
                           const std::vector<InputFile>& inputs);

// Parses a command's own command line (fleet, ports) into `app`: true when
// it parsed; false with the help printed to `out` (szError empty) or with a
// one-line error in szError.
bool ParseCommandLine(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                      std::string& szError);

// The options, flags and the operations' commands (Operations.h), filling `o`;
// each command's subcommand sets o.eOperation when it is parsed.
void BuildParser(CLI::App& app, Options& o);
// --baud (a rate or "auto"), --trace and the time-out options.
void AddLinkOptions(CLI::App& app, Options& o);
// A one-line form of a parse error of `app` (BuildParser's tree with its
// other commands): an unknown option or command named, else CLI11's words.
std::string ParseMessage(const CLI::App& app, const std::vector<std::string>& args,
                         const CLI::ParseError& e);

}  // namespace Bootload
