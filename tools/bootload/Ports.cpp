/*
 * Finds the serial lines by reading sysfs, joins them with the by-id links and prints them as text
 * or as one JSON object. ListSerialLines does the gathering, and both the lookup of a single path
 * and the printing work on its result. Nothing is cached: each call reads the tree again, so a
 * line plugged in meanwhile shows up. Files are opened below the given root, while the paths in
 * the results start at /dev. A missing folder or attribute leaves a list or a field empty instead
 * of raising an error.
 */
#include "Ports.h"

#include "Console.h"
#include "Json.h"
#include "Options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <fstream>
#include <ostream>

namespace Bootload {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute's first line; empty when absent.
std::string Attribute(const fs::path& path) {
  // If the file cannot be opened, getline leaves the string empty, so an absent attribute and an
  // empty one look the same to the caller.
  std::ifstream file(path);
  std::string sz;
  std::getline(file, sz);
  while (!sz.empty() && (sz.back() == '\n' || sz.back() == '\r' || sz.back() == ' ')) sz.pop_back();
  return sz;
}

// The tty's name that a by-id link leads to, or the name of a /dev path.
std::string TtyName(const fs::path& root, const std::string& szPath) {
  fs::path path(szPath);
  std::error_code ec;
  // Links are resolved inside root: a by-id link reads ../../ttyUSB0.
  for (int nHops = 0; nHops < 8; ++nHops) {
    // relative_path() drops the leading slash; joining an absolute path to root would throw root
    // away. The limit of 8 hops ends the loop when links point at each other.
    const fs::path inRoot = root / path.relative_path();
    if (!fs::is_symlink(inRoot, ec)) break;
    const fs::path target = fs::read_symlink(inRoot, ec);
    if (ec) break;
    // A relative target counts from the link's own folder: /dev/serial/by-id joined with
    // ../../ttyUSB0 normalises to /dev/ttyUSB0. The result is again a path as seen from /, ready
    // for the next hop.
    path = target.is_absolute() ? target : (path.parent_path() / target).lexically_normal();
  }
  return path.filename().string();
}

// The USB device folder above a tty's device: the first with idVendor.
std::optional<fs::path> UsbDevice(const fs::path& device) {
  std::error_code ec;
  // The device entry is a link. It has to be resolved first, so that parent_path() climbs the real
  // device tree and not the class folder.
  fs::path dir = fs::canonical(device, ec);
  if (ec) return std::nullopt;
  // The nearest match wins, which keeps a hub further up from being taken for the adapter. From
  // .../1-1/1-1:1.0/ttyUSB0 the climb passes 1-1:1.0 and stops at 1-1, the folder with idVendor.
  for (int nDepth = 0; nDepth < 8 && dir.has_relative_path(); ++nDepth) {
    if (fs::exists(dir / "idVendor", ec)) return dir;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

}  // namespace

std::vector<SerialLine> ListSerialLines(const fs::path& root) {
  std::vector<SerialLine> lines;
  std::error_code ec;
  const fs::path ttys = root / "sys/class/tty";
  for (const auto& entry : fs::directory_iterator(ttys, ec)) {
    const fs::path device = entry.path() / "device";
    // Virtual terminals and the like have no device entry and are not serial lines.
    if (!fs::exists(device, ec)) continue;
    // Without a driver link read_symlink gives an empty path, whose name matches nothing, so such
    // a line is kept.
    if (fs::read_symlink(device / "driver", ec).filename() == "serial8250") continue;
    SerialLine line;
    line.szDevice = "/dev/" + entry.path().filename().string();
    if (const auto usb = UsbDevice(device)) {
      line.szVendorId = Attribute(*usb / "idVendor");
      line.szProductId = Attribute(*usb / "idProduct");
      line.szSerial = Attribute(*usb / "serial");
      line.szManufacturer = Attribute(*usb / "manufacturer");
      line.szProduct = Attribute(*usb / "product");
    }
    lines.push_back(line);
  }
  // Directory order is unspecified, so the list is sorted to be repeatable. The order is that of
  // text: ttyUSB10 comes before ttyUSB2.
  std::sort(lines.begin(), lines.end(),
            [](const SerialLine& a, const SerialLine& b) { return a.szDevice < b.szDevice; });
  // Second pass, once all lines are known: each link is reduced to its tty name and matched
  // against the list. A link to a line that was left out above is ignored, and without a by-id
  // folder szById stays empty.
  for (const auto& entry : fs::directory_iterator(root / "dev/serial/by-id", ec)) {
    const std::string szLink = "/dev/serial/by-id/" + entry.path().filename().string();
    const std::string szName = TtyName(root, szLink);
    for (SerialLine& line : lines) {
      // Of several links to one line the first by name, so the choice is stable.
      if (line.szDevice == "/dev/" + szName && (line.szById.empty() || szLink < line.szById)) {
        line.szById = szLink;
      }
    }
  }
  return lines;
}

std::optional<SerialLine> FindSerialLine(const fs::path& root, const std::string& szPath) {
  // Both sides are brought to the /dev/NAME form, so a by-id link and the plain device path find
  // the same line.
  const std::string szDevice = "/dev/" + TtyName(root, szPath);
  for (const SerialLine& line : ListSerialLines(root)) {
    if (line.szDevice == szDevice) return line;
  }
  return std::nullopt;
}

std::string SerialIdentity(const fs::path& root, const std::string& szPath) {
  const auto line = FindSerialLine(root, szPath);
  // Three levels of detail: the given path when no line matches, the device name for a line that
  // is not on USB, else the USB numbers with the serial number if there is one. A by-id link and
  // its device path give the same text.
  if (!line) return szPath;
  if (line->szVendorId.empty()) return line->szDevice;
  std::string sz = "usb " + line->szVendorId + ":" + line->szProductId;
  if (!line->szSerial.empty()) sz += " serial " + line->szSerial;
  return sz + " (" + line->szDevice + ")";
}

void AddPortsOptions(CLI::App& app, PortsArgs& a) {
  app.add_flag("--json", a.bJson, "one JSON object on stdout");
  // An empty group name hides the option from the help; it is still parsed.
  app.add_option("--sys-root", a.szRoot, "where sysfs and /dev are read (for tests)")->group("");
}

int RunPorts(const std::vector<std::string>& args, const BootloadIo& io) {
  PortsArgs a;
  CLI::App app("bootload ports: the serial lines of this machine by stable name", "bootload ports");
  app.set_help_flag("-h,--help", "this help");
  AddPortsOptions(app, a);
  std::string szError;
  if (!ParseCommandLine(app, args, io.out, szError)) {
    // An empty error means the help was printed, which counts as success.
    if (szError.empty()) return kExitOk;
    Console(io.err, io.bErrIsTerminal, false).Error(szError);
    io.err << kPortsUsage << std::endl;
    return kExitUsage;
  }
  return RunPortsWith(a, io);
}

int RunPortsWith(const PortsArgs& a, const BootloadIo& io) {
  const std::vector<SerialLine> lines = ListSerialLines(a.szRoot);
  // Turns an empty field into "no value" for the optional JSON members.
  const auto optional = [](const std::string& sz) {
    return sz.empty() ? std::nullopt : std::optional<std::string>(sz);
  };
  if (a.bJson) {
    std::string szPorts = "[";
    for (const SerialLine& line : lines) {
      // A length above 1 means an entry already follows the opening bracket, so a comma is due.
      if (szPorts.size() > 1) szPorts += ",";
      szPorts += JsonObject()
                     .String("device", line.szDevice)
                     .OptionalString("by_id", optional(line.szById))
                     .OptionalString("vendor_id", optional(line.szVendorId))
                     .OptionalString("product_id", optional(line.szProductId))
                     .OptionalString("serial", optional(line.szSerial))
                     .OptionalString("manufacturer", optional(line.szManufacturer))
                     .OptionalString("product", optional(line.szProduct))
                     .Text();
    }
    io.out << JsonObject().Bool("ok", true).Raw("ports", szPorts + "]").Text() << std::endl;
    return kExitOk;
  }
  // Finding no line is still a success, here as in the JSON form with its empty array.
  if (lines.empty()) io.out << "no serial lines found\n";
  for (const SerialLine& line : lines) {
    // The by-id path leads when there is one, as it stays the same when the device number changes;
    // the device name then follows in brackets.
    io.out << (line.szById.empty() ? line.szDevice : line.szById);
    if (!line.szById.empty()) io.out << "  (" << line.szDevice << ")";
    if (!line.szVendorId.empty()) {
      io.out << "  usb " << line.szVendorId << ":" << line.szProductId;
      // This text and the names below are whatever the adapter reports, so they go through
      // DisplayText before they are printed.
      if (!line.szSerial.empty()) io.out << " serial " << DisplayText(line.szSerial);
      const std::string szWho =
          line.szManufacturer + (line.szManufacturer.empty() ? "" : " ") + line.szProduct;
      if (!szWho.empty()) io.out << "  " << DisplayText(szWho);
    }
    io.out << '\n';
  }
  io.out.flush();
  return kExitOk;
}

}  // namespace Bootload
