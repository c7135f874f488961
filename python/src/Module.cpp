// The `bootloader._bootloader` extension: devices, the three bootloader
// variants, results and errors over the library's public API. The package's
// __init__.py adds the event iterator and the operation names of the
// IBootloader interface as aliases; the contract for Python is written once,
// in the module's docstring (bootloader/__init__.py).
#include "Device.h"
#include "Loader.h"
#include "Secret.h"

#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/comms/DeviceError.h>
#include <bootloader/interface/Bootloader_Base.h>
#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/SlotListing.h>
#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>
#include <bootloader/simulation/SimulationBootloader.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifndef BOOTLOADER_PYTHON_VERSION
#error "BOOTLOADER_PYTHON_VERSION is set by python/CMakeLists.txt"
#endif

namespace py = pybind11;
namespace KC = Kestrix::Communication;

namespace BootloaderPython {

namespace {

// The three variants add no behaviour of their own. pybind11 keys a Python class on its C++ type,
// so each variant needs a distinct type to become a distinct class. What differs at run time is
// the Variant value and the factory that the Make functions hand to Loader.
struct PacketLoader : Loader {
  using Loader::Loader;
};
struct TextLoader : Loader {
  using Loader::Loader;
};
struct SimulatedLoader : Loader {
  using Loader::Loader;
};

// Looked up by import on each call rather than held in a static object, so no Python reference
// outlives the interpreter. Once the module is loaded, the import is only a lookup in sys.modules.
// The GIL must be held.
py::module_ Package() { return py::module_::import("bootloader._bootloader"); }

// Latin-1 maps each of the 256 byte values to one code point, so text from a unit or an image
// decodes whatever bytes it holds. pybind11's own conversion of std::string expects UTF-8 and
// would raise on a lone byte such as 0xE9, which becomes "é" here.
py::str Latin1(const std::string& sz) {
  // The decoder returns a new reference, so it is stolen; borrowing it would leak one string per
  // call.
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeLatin1(sz.data(), static_cast<Py_ssize_t>(sz.size()), nullptr));
}

// A path as the OS takes it: str, bytes or os.PathLike (pathlib.Path).
std::string FileName(const py::object& image) {
  // os.fsencode leaves bytes as they are and encodes str with the file system encoding and its
  // error handler, so file names that are not valid text survive the round trip. Anything that is
  // not path-like raises TypeError from here.
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(image);
  return std::string(encoded);
}

// An image argument: a loaded Image, or a path for the path-taking operation.
struct ImageArgument {
  // Decides which member counts: when set, szPath stays empty and unused; when empty, szPath holds
  // the encoded path.
  std::optional<Bootloader::FirmwareImage> image;
  std::string szPath;
};

// Runs Python code for a path, so callers use it before they start the operation, while the GIL is
// held. The operation then works from C++ values alone.
ImageArgument ImageOf(const py::object& image) {
  ImageArgument argument;
  if (py::isinstance<Bootloader::FirmwareImage>(image)) {
    // The cast by value gives the argument its own FirmwareImage, so it does not depend on the
    // Python object staying alive during the operation.
    argument.image = image.cast<Bootloader::FirmwareImage>();
  } else {
    argument.szPath = FileName(image);
  }
  return argument;
}

Bootloader::ImageLoadOptions LoadOptions(const std::string& szFormat, std::uint64_t nBase) {
  const auto eFormat = Bootloader::ParseImageFormat(szFormat);
  if (!eFormat) {
    throw py::value_error("format must be \"auto\", \"srec\", \"hex\", \"elf\" or \"bin\", not \"" +
                          szFormat + "\"");
  }
  // The image's sha256 property and its hash are the file's digest.
  return Bootloader::ImageLoadOptions{*eFormat, nBase, true};
}

Bootloader::FirmwareImage LoadImage(const py::object& path, const std::string& szFormat,
                                    std::uint64_t nBase) {
  const auto options = LoadOptions(szFormat, nBase);
  // The path is converted before the GIL is released, because FileName calls into Python. Load
  // then sees only C++ values, and other Python threads run while the file is read and decoded.
  // The GIL is back before pybind11 wraps the return value or translates an exception.
  const std::string szPath = FileName(path);
  py::gil_scoped_release release;
  return Bootloader::FirmwareImage::Load(szPath, options);
}

Bootloader::FirmwareImage ImageFromBytes(const py::buffer& content, const std::string& szFormat,
                                         std::uint64_t nBase, std::string szName) {
  const auto options = LoadOptions(szFormat, nBase);
  // Holds the buffer export open until the function ends, so a bytearray cannot be resized while
  // it is decoded without the GIL. It is declared before the release object and therefore
  // destroyed after it, when the GIL is held again, as giving back a buffer requires.
  const py::buffer_info info = content.request();
  // info.size counts items, not bytes, so the span below is right only for one-byte items. An
  // array of 4 four-byte integers has size 4 but holds 16 bytes, and without this test only its
  // first 4 bytes would be decoded.
  if (info.ndim != 1 || info.itemsize != 1) throw py::type_error("content must be bytes");
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(info.ptr),
                                            static_cast<std::size_t>(info.size));
  py::gil_scoped_release release;
  return Bootloader::FirmwareImage::FromBytes(bytes, options, std::move(szName));
}

// Gives the packet view and the base view the same keys, except that "origin" appears only for the
// packet view. A refused view still yields a full dict, with ok False and the cause in reason and
// refusal.
py::dict ViewSummary(const Bootloader::ImageView& view, bool bPacket) {
  py::dict d;
  d["ok"] = view.Ok();
  d["reason"] = std::string(Bootloader::OutcomeText(view.eFault));
  d["refusal"] = view.szRefusal;
  // The packet view carries its length as a number, while for the base view it is the count of its
  // bytes. Both branches are cast to one signed type so that the conditional expression has a
  // single type.
  d["length"] = bPacket ? static_cast<std::int64_t>(view.nLength)
                        : static_cast<std::int64_t>(view.bytes.size());
  if (bPacket) d["origin"] = view.nOrigin;
  d["version"] = Latin1(view.szVersion);
  return d;
}

std::int32_t SlotNumber(const py::handle& slot) {
  // Python's bool is a subclass of int, so the first test alone would let True through as slot 1.
  if (!py::isinstance<py::int_>(slot) || py::isinstance<py::bool_>(slot)) {
    throw py::type_error("slot must be an int");
  }
  // Read into a wider type first, so that 2147483648 is seen as it is and refused instead of
  // wrapping to a negative slot. Negative numbers within 32 bits, such as -1, pass here and are
  // left to the library to judge.
  const long long nSlot = slot.cast<long long>();
  if (nSlot < INT32_MIN || nSlot > INT32_MAX) throw py::value_error("slot is out of range");
  return static_cast<std::int32_t>(nSlot);
}

// Tests the callback when it is given, so a wrong one is a TypeError at the call instead of a
// failure in the middle of an operation. None passes through and stands for no callback.
py::object Callback(const py::object& callback, const char* szName) {
  if (!callback.is_none() && PyCallable_Check(callback.ptr()) == 0) {
    throw py::type_error(std::string(szName) + " must be callable or None");
  }
  return callback;
}

// Must come before Run: a bad callback then raises while nothing has been sent to the device. The
// name given here is the one that the Result and the error text show.
Operation MakeOperation(const char* szName, const py::object& progress, const py::object& status) {
  Operation op;
  op.szName = szName;
  op.progressCallback = Callback(progress, "progress");
  op.statusCallback = Callback(status, "status");
  return op;
}

// Works on the Python Result rather than the C++ one, so that Conclude and Result.check() share it
// and the exception's result attribute is the very object the caller may already hold.
[[noreturn]] void RaiseOperationError(const py::object& result) {
  std::string szMessage = result.attr("operation").cast<std::string>() +
                          " failed: " + result.attr("reason").cast<std::string>();
  const py::list status = result.attr("status");
  // Only the last status text joins the message, for example "erase failed: no-answer (text)".
  // Without any status the parentheses are left out; the full list stays reachable through
  // error.result.
  if (!status.empty()) {
    szMessage += " (" + py::str(status[status.size() - 1]).cast<std::string>() + ")";
  }
  const py::object type = Package().attr("OperationError");
  // The exception is built as an instance before it is raised, because the result attribute has to
  // be attached to it. error_already_set then picks up the pending Python error and carries it
  // through the C++ frames to pybind11.
  const py::object error = type(szMessage);
  error.attr("result") = result;
  PyErr_SetObject(type.ptr(), error.ptr());
  throw py::error_already_set();
}

// The Result of a finished operation: raises the interrupt that came meanwhile,
// or OperationError when asked to.
py::object Conclude(Loader& loader, Operation& op, bool bResult, bool bRaise) {
  // The Result is made first because both exceptions below carry it. The interrupt is tested
  // before the failure: a Ctrl-C that stopped a download also makes it fail, and with check=True
  // an OperationError would otherwise hide the KeyboardInterrupt.
  py::object result = py::cast(loader.MakeResult(op, bResult));
  loader.RaiseIfInterrupted(result);
  if (bRaise && !bResult) RaiseOperationError(result);
  return result;
}

// A query's value, or OperationError carrying its Result.
py::object Answer(Loader& loader, Operation& op, py::object value) {
  // A version text does not itself say whether the query worked, so the library's last outcome
  // decides. It has to be read before the library is used again. On failure Conclude throws and
  // the value is dropped; on success the Result is dropped and only the value is returned.
  const bool bOk = loader.Library().LastOutcome() == Bootloader::Outcome::Ok;
  Conclude(loader, op, bOk, true);
  return value;
}

// Asks the library directly, without Run or an Operation, so no callback is called and no Result
// is made.
py::object HostVersion(Loader& loader) { return Latin1(loader.Library().GetIBootloaderVersion()); }

py::object BootloaderVersion(Loader& loader, const py::object& progress, const py::object& status) {
  Operation op = MakeOperation("bootloader_version", progress, status);
  const std::string szVersion =
      loader.Run<std::string>(op, true, false, [&](KC::ICommunicationDevice* pDevice) {
        return loader.Library().GetBootLoaderVersion(pDevice);
      });
  return Answer(loader, op, Latin1(szVersion));
}

py::object Slots(Loader& loader, const py::object& progress, const py::object& status) {
  Operation op = MakeOperation("slots", progress, status);
  // The table is read entirely into C++ values inside the operation, and Python objects are made
  // from it only afterwards.
  const Bootloader::SlotTable table =
      loader.Run<Bootloader::SlotTable>(op, true, false, [&](KC::ICommunicationDevice* pDevice) {
        // The text protocol lists slots only after a version query.
        return Bootloader::ReadSlotTable(loader.Library(), pDevice, loader.Kind() == Variant::Text);
      });
  // Here the table's own flag decides, not the last outcome as in Answer, since reading the table
  // can take more than one library call. A failure raises before any row is built, so callers
  // never get a partial list.
  Conclude(loader, op, table.bOk, true);
  // The constructor is called with positional values, so their order has to match the field names
  // given to namedtuple in the module's setup.
  const py::object slotType = Package().attr("Slot");
  py::list rows;
  // The tests ask whether a field is present, not whether it is nonzero: a reported length or CRC
  // of 0 arrives as 0, and only a field that was not reported becomes None. The active flag comes
  // from comparing the row's number with the table's active slot.
  for (const Bootloader::SlotRow& row : table.rows) {
    rows.append(slotType(row.nSlot, row.szName ? py::object(Latin1(*row.szName)) : py::none(),
                         row.nLength ? py::object(py::int_(*row.nLength)) : py::none(),
                         row.nCrc ? py::object(py::int_(*row.nCrc)) : py::none(),
                         row.nSlot == table.nActive));
  }
  return rows;
}

py::object Download(Loader& loader, const py::object& slot, const py::object& image,
                    const py::object& progress, const py::object& status, bool bCheck) {
  // Slot, image and callbacks are all checked before Run, so a wrong argument raises without
  // starting an operation.
  const std::int32_t nSlot = SlotNumber(slot);
  const ImageArgument argument = ImageOf(image);
  Operation op = MakeOperation("download", progress, status);
  // Of the two flags, the first is false only in FileVersion, whose call ignores the device. The
  // second is true only here and in UpdateBootloader, the two operations that cancel() is
  // documented to stop. A new operation has to choose both.
  const bool bOk = loader.Run<bool>(op, true, true, [&](KC::ICommunicationDevice* pDevice) {
    // A loaded Image is sent as already decoded. A path is not opened here; it goes to the
    // library's overload that takes a file name.
    if (argument.image)
      return loader.Library().DownloadApplication(nSlot, *argument.image, pDevice);
    return loader.Library().DownloadApplication(nSlot, argument.szPath, pDevice);
  });
  return Conclude(loader, op, bOk, bCheck);
}

// A refusal by the unit is an ordinary return value: erase(2) gives a Result that tests false,
// while erase(2, check=True) turns the same Result into an OperationError. An interrupt is raised
// in either case.
py::object Erase(Loader& loader, const py::object& slot, const py::object& progress,
                 const py::object& status, bool bCheck) {
  const std::int32_t nSlot = SlotNumber(slot);
  Operation op = MakeOperation("erase", progress, status);
  const bool bOk = loader.Run<bool>(op, true, false, [&](KC::ICommunicationDevice* pDevice) {
    return loader.Library().EraseApplication(nSlot, pDevice);
  });
  return Conclude(loader, op, bOk, bCheck);
}

py::object Activate(Loader& loader, const py::object& slot, const py::object& progress,
                    const py::object& status, bool bCheck) {
  // The slot has the same 32-bit check as in Download and Erase. Whether the slot exists or may be
  // activated is decided by the library, and shows in the Result.
  const std::int32_t nSlot = SlotNumber(slot);
  Operation op = MakeOperation("activate", progress, status);
  const bool bOk = loader.Run<bool>(op, true, false, [&](KC::ICommunicationDevice* pDevice) {
    return loader.Library().SetRunningApplication(nSlot, pDevice);
  });
  return Conclude(loader, op, bOk, bCheck);
}

py::object FileVersion(Loader& loader, const py::object& image) {
  // Takes a path only. Unlike Download it does not go through ImageOf, so an Image object, which
  // is not path-like, raises TypeError in os.fsencode.
  const std::string szPath = FileName(image);
  Operation op = MakeOperation("file_version", py::none(), py::none());
  const std::string szVersion = loader.Run<std::string>(
      op, false, false,
      [&](KC::ICommunicationDevice*) { return loader.Library().GetFileVersion(szPath); });
  // Treated as a query: a file whose version cannot be read raises OperationError instead of
  // returning an empty text.
  return Answer(loader, op, Latin1(szVersion));
}

// update_bootloader(key=None, image=None, *, key_file=None, progress=None,
// status=None, check=False), parsed here rather than by pybind11, whose
// message for arguments that do not fit would show every argument's value,
// the key's among them.
py::object UpdateBootloader(Loader& loader, const py::args& args, const py::kwargs& kwargs) {
  static const char* const kNames[] = {"key", "image", "key_file", "progress", "status", "check"};
  constexpr std::size_t kPositional = 2;
  py::object values[6] = {py::none(), py::none(), py::none(),
                          py::none(), py::none(), py::bool_(false)};
  if (args.size() > kPositional) {
    throw py::type_error("update_bootloader takes at most 2 positional arguments");
  }
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (const auto& item : kwargs) {
    const std::string szName = py::str(item.first);
    const auto* pName = std::find_if(std::begin(kNames), std::end(kNames),
                                     [&](const char* p) { return szName == p; });
    if (pName == std::end(kNames)) {
      throw py::type_error("update_bootloader got an unexpected keyword argument '" + szName + "'");
    }
    const auto n = static_cast<std::size_t>(pName - std::begin(kNames));
    if (n < args.size()) {
      throw py::type_error("update_bootloader got multiple values for argument '" + szName + "'");
    }
    values[n] = py::reinterpret_borrow<py::object>(item.second);
  }
  const py::object& key = values[0];
  const py::object& image = values[1];
  const py::object& keyFile = values[2];
  if (image.is_none()) throw py::type_error("update_bootloader needs image");
  if (key.is_none() == keyFile.is_none()) {
    throw py::type_error("update_bootloader needs either key or key_file");
  }
  const ImageArgument argument = ImageOf(image);
  Operation op = MakeOperation("update_bootloader", values[3], values[4]);
  const bool bCheck = py::bool_(values[5]);
  bool bOk = false;
  {
    Secret secret;
    if (keyFile.is_none()) {
      secret.FromPython(key, "key");
    } else {
      secret.FromFile(keyFile);
    }
    bOk = loader.Run<bool>(op, true, true, [&](KC::ICommunicationDevice* pDevice) {
      if (argument.image) {
        return loader.Library().UpdateBootloader(secret.Text(), *argument.image, pDevice);
      }
      return loader.Library().UpdateBootloader(secret.Text(), argument.szPath, pDevice);
    });
  }
  return Conclude(loader, op, bOk, bCheck);
}

// Settings may change only between operations: an operation reads them.
void RequireIdle(const Loader& loader) {
  // Reaches Python as RuntimeError. Both SetAccessText and SetBaud call this first, before they
  // convert or change anything.
  if (loader.Busy()) throw std::runtime_error("an operation of this bootloader object is running");
}

bool SetAccessText(Loader& loader, const py::object& text) {
  RequireIdle(loader);
  Secret secret;
  secret.FromPython(text, "text");
  Bootloader::IBootloaderCapabilities* pCapabilities = loader.Library().Capabilities();
  return pCapabilities != nullptr && pCapabilities->SetUpdateAccessText(secret.View());
}

// Serves the Python method and, through ApplyCommon, the baud argument of the constructors. The
// library judges the speed, so the list of valid speeds is not repeated here.
void SetBaud(Loader& loader, std::int32_t nBaud) {
  RequireIdle(loader);
  if (!loader.Library().SetDownloadBaudRate(nBaud)) {
    throw py::value_error(std::to_string(nBaud) + " is not a download speed of this bootloader (" +
                          loader.LastOutcomeText() + ")");
  }
}

void ApplyCommon(Loader& loader, const py::object& baud, const py::object& progress,
                 const py::object& status) {
  loader.progressCallback = Callback(progress, "progress");
  loader.statusCallback = Callback(status, "status");
  if (!baud.is_none()) SetBaud(loader, baud.cast<std::int32_t>());
}

// The device parameters are plain objects so that None can stand for no device. That leaves the
// type test to this function, which can then tell the caller how to get a Device.
py::object CheckedDevice(const py::object& device) {
  if (!device.is_none() && !py::isinstance<Device>(device)) {
    throw py::type_error("device must be a bootloader.Device (see open_device) or None");
  }
  return device;
}

std::unique_ptr<PacketLoader> MakePacket(const py::object& device, const std::string& szWake,
                                         const py::object& baud, std::int32_t nBreakMS,
                                         bool bBrenvik, const py::object& progress,
                                         const py::object& status) {
  // The two flags encode the wake mode: "break" gives true and false, "unlock" gives true and
  // true, "none" gives false and false. Unlock thus keeps bBreak set, and the combination of false
  // and true is never passed.
  bool bBreak = true;
  bool bUnlock = false;
  if (szWake == "unlock") {
    bUnlock = true;
  } else if (szWake == "none") {
    bBreak = false;
  } else if (szWake != "break") {
    throw py::value_error("wake must be \"break\", \"unlock\" or \"none\", not \"" + szWake + "\"");
  }
  if (nBreakMS < 0) throw py::value_error("break_ms must be 0 or more");
  // The constructor used without a device has no parameter for this mode, so the request would be
  // lost without a word if it were not refused here.
  if (bBrenvik && device.is_none()) throw py::value_error("brenvik needs a device");
  // The factory captures this function's locals by reference, so it may only be called before this
  // function returns. A Loader that kept it for later would read dead variables.
  auto pLoader = std::make_unique<PacketLoader>(
      Variant::Packet, CheckedDevice(device),
      [&](KC::ICommunicationDevice* pDevice,
          Bootloader::Clock*) -> std::unique_ptr<Bootloader::IBootloader> {
        // A null pointer means that device was None. The shorter constructor then takes only the
        // wake flags.
        if (pDevice) {
          return std::make_unique<Bootloader::CQVDBootLoader>(bBreak, pDevice, bBrenvik, nBreakMS,
                                                              bUnlock);
        }
        return std::make_unique<Bootloader::CQVDBootLoader>(bBreak, bUnlock);
      },
      std::nullopt);
  ApplyCommon(*pLoader, baud, progress, status);
  return pLoader;
}

std::unique_ptr<TextLoader> MakeText(const py::object& device, const py::object& baud,
                                     const py::object& progress, const py::object& status) {
  // The factory ignores the device and the clock because LegacyBootloader is built without either.
  // The device reaches it with each operation, as an argument of the library call.
  auto pLoader = std::make_unique<TextLoader>(
      Variant::Text, CheckedDevice(device),
      [](KC::ICommunicationDevice*,
         Bootloader::Clock*) -> std::unique_ptr<Bootloader::IBootloader> {
        return std::make_unique<Bootloader::LegacyBootloader>();
      },
      std::nullopt);
  ApplyCommon(*pLoader, baud, progress, status);
  return pLoader;
}

std::unique_ptr<SimulatedLoader> MakeSimulated(const py::object& device, const py::object& baud,
                                               double dSpeed, const py::object& progress,
                                               const py::object& status) {
  // Written as a negated comparison so that NaN is refused too: every comparison with NaN is
  // false, and a test for dSpeed < 0 would let it through.
  if (!(dSpeed >= 0.0)) throw py::value_error("speed must be 0 (instant) or more");
  // Real time is passed as no speed at all, just as the other two variants pass it: 1.0 becomes an
  // empty optional. A speed of 0 is not empty but an optional holding 0.0, so "instant" and
  // "unchanged" stay apart. The simulation takes its pauses from the clock it is given.
  auto pLoader = std::make_unique<SimulatedLoader>(
      Variant::Simulated, CheckedDevice(device),
      [](KC::ICommunicationDevice*,
         Bootloader::Clock* pClock) -> std::unique_ptr<Bootloader::IBootloader> {
        return std::make_unique<Bootloader::SimulationBootloader>(pClock);
      },
      dSpeed == 1.0 ? std::nullopt : std::optional<double>(dSpeed));
  ApplyCommon(*pLoader, baud, progress, status);
  return pLoader;
}

// The class name is an argument because the three variants share this function. A result looks
// like "<bootloader.TextBootloader on udp:HOST:PORT>", with the address in the same text form as
// Device.address.
std::string LoaderRepr(Loader& loader, const char* szClass) {
  const py::object device = loader.DeviceObject();
  if (device.is_none()) return std::string("<bootloader.") + szClass + " without a device>";
  return std::string("<bootloader.") + szClass + " on " + device.cast<Device&>().Address().Text() +
         ">";
}

std::unique_ptr<Device> OpenDevice(const py::object& address, std::int32_t nBaud) {
  std::string szAddress;
  // A str may be any form of address, such as "udp:HOST:PORT", and is passed to the parser as it
  // is. Other types can only be paths and go through os.fsencode, which raises TypeError for an
  // int or None.
  if (py::isinstance<py::str>(address)) {
    szAddress = address.cast<std::string>();
  } else {
    // A serial line given as a path object.
    szAddress = FileName(address);
  }
  // Filled by the parser when it refuses an address, and then used unchanged as the text of the
  // ValueError.
  std::string szError;
  auto parsed = KC::ParseDeviceAddress(szAddress, szError);
  if (!parsed) throw py::value_error(szError);
  // Opening can block, for instance while a TCP connection is made, so other Python threads may
  // run meanwhile. All use of Python objects is finished by this point. If the Device constructor
  // throws, unwinding takes the GIL back before the exception translator runs.
  py::gil_scoped_release release;
  return std::make_unique<Device>(std::move(*parsed), nBaud);
}

const char* KindText(KC::DeviceKind eKind) {
  // There is no default case, so a compiler can warn when a new kind is added without a text.
  // Serial leaves the switch to share the final return, which also gives every path a value.
  switch (eKind) {
    case KC::DeviceKind::Udp:
      return "udp";
    case KC::DeviceKind::Tcp:
      return "tcp";
    case KC::DeviceKind::Serial:
      break;
  }
  return "serial";
}

}  // namespace

}  // namespace BootloaderPython

PYBIND11_MODULE(_bootloader, m) {
  using namespace BootloaderPython;
  m.doc() = "The C++ core of the bootloader package; use the package itself (import bootloader).";
  m.attr("__version__") = BOOTLOADER_PYTHON_VERSION;

  m.attr("DeviceError") = py::reinterpret_steal<py::object>(
      PyErr_NewException("bootloader.DeviceError", PyExc_OSError, nullptr));
  m.attr("ImageFileError") = py::reinterpret_steal<py::object>(
      PyErr_NewException("bootloader.ImageFileError", PyExc_OSError, nullptr));
  // As OSErrors with errno (and the file name), so that a script can tell a
  // missing device or file from one it may not open.
  py::register_exception_translator([](std::exception_ptr pError) {
    try {
      if (pError) std::rethrow_exception(pError);
    } catch (const KC::DeviceError& e) {
      const py::object type = Package().attr("DeviceError");
      PyErr_SetObject(type.ptr(), py::make_tuple(e.OsError(), e.what()).ptr());
    } catch (const Bootloader::ImageFileError& e) {
      const py::object type = Package().attr("ImageFileError");
      PyErr_SetObject(type.ptr(), py::make_tuple(e.OsError(), e.what(), e.Path()).ptr());
    }
  });
  m.attr("OperationError") = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
      "bootloader.OperationError",
      "An operation failed. `result` is its Result: `result.reason` says why "
      "(\"no-answer\", \"unit-rejected\", ...), `result.status` what the library reported.",
      PyExc_Exception, nullptr));
  m.attr("DeviceError").attr("__doc__") =
      "A device cannot be opened (an OSError): the text names the path or address and the "
      "OS error.";
  m.attr("ImageFileError").attr("__doc__") =
      "An image file cannot be opened or read, or is no regular file (an OSError).";

  const py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  py::object slotType =
      namedtuple("Slot", py::make_tuple("slot", "name", "length", "crc", "active"));
  slotType.attr("__module__") = "bootloader";
  slotType.attr("__doc__") =
      "One slot of the unit's table: its number, name (str), length and crc (int), and "
      "whether it is the slot that runs. A field the variant does not report is None (the "
      "text protocol reports no lengths).";
  m.attr("Slot") = slotType;

  py::class_<Device>(m, "Device",
                     "An open device: a serial line, a UDP port or a TCP connection to a unit.\n\n"
                     "Made by open_device(); a context manager that closes it. Closing while an "
                     "operation uses the device takes effect when that operation ends.")
      .def(py::init(&OpenDevice), py::arg("address"), py::kw_only(), py::arg("baud") = 9600,
           "Opens the device that `address` names (see open_device).")
      .def_property_readonly(
          "address", [](const Device& d) { return d.Address().Text(); },
          "The device's address text: \"udp:HOST:PORT\", \"tcp:HOST:PORT\" or the serial path.")
      .def_property_readonly(
          "kind", [](const Device& d) { return KindText(d.Address().eKind); },
          "\"serial\", \"udp\" or \"tcp\".")
      .def_property_readonly("closed", &Device::Closed, "True once close() was called.")
      .def(
          "close",
          [](Device& d) {
            py::gil_scoped_release release;
            d.Close();
          },
          "Closes the device (at once, or when the running operation ends). Closing twice is "
          "fine.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](Device& d, const py::args&) {
             py::gil_scoped_release release;
             d.Close();
             return false;
           })
      .def("__repr__", [](const Device& d) {
        return "<bootloader.Device " + d.Address().Text() + (d.Closed() ? " closed>" : ">");
      });

  m.def("open_device", &OpenDevice, py::arg("address"), py::kw_only(), py::arg("baud") = 9600,
        "open_device(address, *, baud=9600) -> Device\n\n"
        "Opens a device: \"udp:HOST:PORT\", \"tcp:HOST:PORT\" or a serial line's path (str or "
        "pathlib.Path; \"serial:PATH\" also works). `baud` is the serial line's first speed. "
        "ValueError for an address that is none, DeviceError when it cannot be opened. Use it "
        "as a context manager:\n\n"
        "    with bootloader.open_device(\"udp:127.0.0.1:40001\") as dev: ...");

  py::class_<Bootloader::FirmwareImage>(
      m, "Image",
      "An image file read and decoded once (S-record, Intel HEX, ELF or raw binary), shared "
      "read-only: many bootloaders may send one Image at once, from any threads.\n\n"
      "A file that cannot be read or decoded gives an Image whose `ok` is False and whose "
      "`error` names the line or offset; downloading it fails with reason \"image-invalid\".")
      .def(py::init(&LoadImage), py::arg("path"), py::kw_only(), py::arg("format") = "auto",
           py::arg("base") = 0,
           "Reads the file (str or pathlib.Path). format: \"auto\" (from the content), "
           "\"srec\", \"hex\", \"elf\" or \"bin\"; base: the address of a raw binary's first "
           "byte.")
      .def_static("from_bytes", &ImageFromBytes, py::arg("content"), py::kw_only(),
                  py::arg("format") = "auto", py::arg("base") = 0, py::arg("name") = "",
                  "Decodes a file's content held in memory; `name` names it in texts.")
      .def_property_readonly("ok", &Bootloader::FirmwareImage::Ok,
                             "True when the file was read and decoded.")
      .def_property_readonly(
          "reason",
          [](const Bootloader::FirmwareImage& i) {
            return std::string(Bootloader::OutcomeText(i.Fault()));
          },
          "\"ok\", \"image-invalid\" or \"image-too-large\".")
      .def_property_readonly("error", &Bootloader::FirmwareImage::Error,
                             "Why the file was refused; empty when ok.")
      .def_property_readonly("name", &Bootloader::FirmwareImage::Name, "The path or name given.")
      .def_property_readonly(
          "format",
          [](const Bootloader::FirmwareImage& i) {
            return std::string(Bootloader::ImageFormatText(i.Format()));
          },
          "\"srec\", \"hex\", \"elf\" or \"bin\" (\"auto\" for an unreadable file).")
      .def_property_readonly("sha256", &Bootloader::FirmwareImage::Sha256Hex,
                             "SHA-256 of the file's bytes, hex.")
      .def_property_readonly(
          "ranges",
          [](const Bootloader::FirmwareImage& i) {
            py::list ranges;
            for (const auto& r : i.Ranges()) ranges.append(py::make_tuple(r.nStart, r.nEnd));
            return ranges;
          },
          "The address ranges the data cover, [(start, end), ...], ascending.")
      .def_property_readonly(
          "packet",
          [](const Bootloader::FirmwareImage& i) { return ViewSummary(i.PacketView(), true); },
          "What the packet protocol sends: a dict of ok, reason, refusal, length, origin, "
          "version.")
      .def_property_readonly(
          "base",
          [](const Bootloader::FirmwareImage& i) { return ViewSummary(i.BaseView(), false); },
          "What the text protocol and the simulated unit send: a dict of ok, reason, refusal, "
          "length, version.")
      .def("__eq__", [](const Bootloader::FirmwareImage& a,
                        const Bootloader::FirmwareImage& b) { return a == b; })
      .def("__hash__",
           [](const Bootloader::FirmwareImage& i) { return py::hash(py::str(i.Sha256Hex())); })
      .def("__repr__", [](const Bootloader::FirmwareImage& i) {
        return "<bootloader.Image " + py::repr(py::str(i.Name())).cast<std::string>() + " " +
               std::string(Bootloader::ImageFormatText(i.Format())) + " " +
               (i.Ok() ? "ok" : std::string(Bootloader::OutcomeText(i.Fault()))) + ">";
      });

  py::class_<Result>(m, "Result",
                     "What an operation ended with. True in a boolean context when it "
                     "succeeded.")
      .def_readonly("operation", &Result::szOperation, "The operation's name, e.g. \"download\".")
      .def_readonly("ok", &Result::bOk, "True when the operation succeeded.")
      .def_readonly("reason", &Result::szReason,
                    "\"ok\", or why it failed: \"image-invalid\", \"image-too-large\", "
                    "\"slot-refused\", \"unit-rejected\", \"no-answer\", \"cancelled\", "
                    "\"device-error\", \"not-offered\", \"access-denied\", \"unit-mismatch\".")
      .def_readonly("status", &Result::status, "Every status text of the operation, in order.")
      .def_readonly("progress", &Result::progress,
                    "Every progress event: a percentage, or -1 for the failure event.")
      .def_readonly("callback_errors", &Result::callbackErrors,
                    "Exceptions that the operation's callbacks raised (the operation went on).")
      .def("__bool__", [](const Result& r) { return r.bOk; })
      .def(
          "check",
          [](py::object self) {
            if (!self.cast<const Result&>().bOk) RaiseOperationError(self);
            return self;
          },
          "Returns the result when it is ok, else raises OperationError.")
      .def("__repr__", [](const Result& r) {
        return "Result(operation='" + r.szOperation + "', ok=" + (r.bOk ? "True" : "False") +
               ", reason='" + r.szReason + "', status=" + py::repr(r.status).cast<std::string>() +
               ")";
      });

  py::class_<Loader> base(
      m, "Bootloader",
      "The operations that every variant offers (PacketBootloader, TextBootloader, "
      "SimulatedBootloader).\n\n"
      "Actions (download, erase, activate, update_bootloader) return a Result and raise "
      "OperationError instead only with check=True. Queries (bootloader_version, slots, "
      "file_version) return their value and raise OperationError when they fail. `progress` "
      "callbacks get a percentage (-1 for the failure event), `status` callbacks a text.");
  base.def("host_version", &HostVersion,
           "Name and version of the host-side variant; touches no device.")
      .def("bootloader_version", &BootloaderVersion, py::kw_only(),
           py::arg("progress") = py::none(), py::arg("status") = py::none(),
           "The unit's bootloader version text.")
      .def("slots", &Slots, py::kw_only(), py::arg("progress") = py::none(),
           py::arg("status") = py::none(),
           "The unit's slot table: a list of Slot, one per slot the unit reports.")
      .def("download", &Download, py::arg("slot"), py::arg("image"), py::kw_only(),
           py::arg("progress") = py::none(), py::arg("status") = py::none(),
           py::arg("check") = false,
           "Downloads the image (an Image, or a path: str or pathlib.Path, of an S-record file) "
           "into the slot; returns a Result. "
           "cancel() or Ctrl-C stops it (reason \"cancelled\").")
      .def("erase", &Erase, py::arg("slot"), py::kw_only(), py::arg("progress") = py::none(),
           py::arg("status") = py::none(), py::arg("check") = false,
           "Erases the slot on the unit; returns a Result.")
      .def("activate", &Activate, py::arg("slot"), py::kw_only(), py::arg("progress") = py::none(),
           py::arg("status") = py::none(), py::arg("check") = false,
           "Makes the slot the one that runs (packet protocol; the others give reason "
           "\"not-offered\"); returns a Result.")
      .def("file_version", &FileVersion, py::arg("image"),
           "The version text inside the image file, read with this variant's loader; touches "
           "no device.")
      .def("update_bootloader", &UpdateBootloader,
           "update_bootloader(key=None, image=None, *, key_file=None, progress=None, "
           "status=None, check=False) -> Result\n\n"
           "Replaces the unit's bootloader with the image (packet protocol only). The update "
           "access text comes as `key` (str or bytes) or as the first line of `key_file`; it "
           "is never kept, shown or put into an exception.")
      .def("set_download_baud_rate", &SetBaud, py::arg("baud"),
           "The line speed of later downloads' data phase; ValueError for one the variant "
           "does not offer.")
      .def("cancel", &Loader::Cancel,
           "Asks a running download (or bootloader update) to stop, from any thread; True "
           "when it was passed on. The download then ends with reason \"cancelled\". The packet "
           "variant acts on a cancel while it sends data packets: one asked for earlier waits "
           "for the first of them (a download that fails before it ends as it would), one "
           "asked for after the last of them is refused (False) and the download ends by "
           "itself. Nothing is kept for a later download.")
      .def_property(
          "_wait_hook", [](const Loader& l) { return l.waitHook; },
          [](Loader& l, const py::object& f) { l.waitHook = Callback(f, "_wait_hook"); },
          "For tests: called on the main thread after each wait for a running operation with "
          "whether it has ended; returning True there acts as a Ctrl-C in that wait.")
      .def_property_readonly("last_outcome", &Loader::LastOutcomeText,
                             "Why the last operation ended as it did (\"ok\", \"no-answer\"...).")
      .def_property_readonly("busy", &Loader::Busy, "True while an operation runs.")
      .def_property_readonly("device", &Loader::DeviceObject, "The Device, or None.")
      .def_property(
          "progress", [](const Loader& l) { return l.progressCallback; },
          [](Loader& l, const py::object& f) { l.progressCallback = Callback(f, "progress"); },
          "A progress callback for every operation (after the operation's own), or None.")
      .def_property(
          "status", [](const Loader& l) { return l.statusCallback; },
          [](Loader& l, const py::object& f) { l.statusCallback = Callback(f, "status"); },
          "A status callback for every operation (after the operation's own), or None.");

  py::class_<PacketLoader, Loader>(
      m, "PacketBootloader",
      "The packet-protocol bootloader of current units, on a serial line, UDP or TCP.\n\n"
      "wake: how a serial unit is woken before each exchange, \"break\" (a BREAK of break_ms), "
      "\"unlock\" (the unlock text) or \"none\"; networks need none. baud: the download speed. "
      "brenvik: Brenvik mode (serial).")
      .def(py::init(&MakePacket), py::arg("device") = py::none(), py::kw_only(),
           py::arg("wake") = "break", py::arg("baud") = py::none(), py::arg("break_ms") = 300,
           py::arg("brenvik") = false, py::arg("progress") = py::none(),
           py::arg("status") = py::none())
      .def("set_update_access_text", &SetAccessText, py::arg("text"),
           "Sets the update access text this object accepts (33 letters and digits); False "
           "when refused. Only its digest is kept.")
      .def("__repr__", [](PacketLoader& l) { return LoaderRepr(l, "PacketBootloader"); });

  py::class_<TextLoader, Loader>(
      m, "TextBootloader",
      "The text-protocol bootloader of older units. slots() reads the version first, as the "
      "protocol needs, and reports no lengths.")
      .def(py::init(&MakeText), py::arg("device") = py::none(), py::kw_only(),
           py::arg("baud") = py::none(), py::arg("progress") = py::none(),
           py::arg("status") = py::none())
      .def("__repr__", [](TextLoader& l) { return LoaderRepr(l, "TextBootloader"); });

  py::class_<SimulatedLoader, Loader>(
      m, "SimulatedBootloader",
      "A simulated unit with one slot (slot 0), no device needed. speed: its pauses run that "
      "many times as fast (0: instantly).")
      .def(py::init(&MakeSimulated), py::arg("device") = py::none(), py::kw_only(),
           py::arg("baud") = py::none(), py::arg("speed") = 1.0, py::arg("progress") = py::none(),
           py::arg("status") = py::none())
      .def("__repr__", [](SimulatedLoader& l) { return LoaderRepr(l, "SimulatedBootloader"); });
}
