// The serial lines of this machine, named by what they are: the stable path
// under /dev/serial/by-id and, for a USB adapter, its vendor, product and
// serial number, read from sysfs (no other library needed). The root folder
// is a parameter so that tests read a fixture tree instead of /.
#pragma once

#include "Bootload.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace Bootload {

inline constexpr const char* kPortsUsage = "usage: bootload ports [--json]";

struct SerialLine {
  std::string szDevice;  // /dev/ttyUSB0
  std::string szById;    // /dev/serial/by-id/..., empty when the line has none
  // USB: four hex digits each, and the strings the adapter reports; empty
  // for a line that is not on USB or does not report them.
  std::string szVendorId;
  std::string szProductId;
  std::string szSerial;
  std::string szManufacturer;
  std::string szProduct;
};

// Every tty under ROOT/sys/class/tty with a device behind it, by name;
// platform 8250 ports are left out (the kernel lists them whether or not a
// UART is there). Paths in the result are as seen from / (not from root).
[[nodiscard]] std::vector<SerialLine> ListSerialLines(const std::filesystem::path& root);

// The line that `szPath` (a by-id link, /dev/ttyUSB0, ...) names, or nullopt.
[[nodiscard]] std::optional<SerialLine> FindSerialLine(const std::filesystem::path& root,
                                                       const std::string& szPath);

// A one-line identity for results: "usb 0403:6001 serial A12345 (/dev/ttyUSB0)",
// or the path itself when nothing more is known.
[[nodiscard]] std::string SerialIdentity(const std::filesystem::path& root,
                                         const std::string& szPath);

// The command line of `bootload ports`.
struct PortsArgs {
  bool bJson = false;
  std::string szRoot = "/";  // where sysfs and /dev are read
};
// Its options, added to `app` (the ports command of bootload's parser, or a
// parser of its own), filling `a`.
void AddPortsOptions(CLI::App& app, PortsArgs& a);

// `bootload ports [--json]`: the lines, one a line (by-id path, device, USB
// identity), or one JSON object with a "ports" array.
int RunPortsWith(const PortsArgs& a, const BootloadIo& io);
// The same from the command line without the program name and the word "ports".
int RunPorts(const std::vector<std::string>& args, const BootloadIo& io);

}  // namespace Bootload
