// Serial lines through the COM port API, opened for overlapped I/O.
#include "platform/win32/Win32Link.h"

#include <bootloader/core/LineSpeeds.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

namespace Bootloader::Platform {

namespace {

Error UnsupportedSpeed(std::int32_t nBaudRate) {
  return Error{EINVAL, "unsupported speed " + std::to_string(nBaudRate) + " bit/s"};
}

// "COM10" and above open only through the device namespace; "COM3" works either
// way, so every bare COM name gets the prefix. Other paths are taken as given.
std::string DevicePath(const std::string& szPath) {
  if (szPath.size() > 3 && (szPath[0] == 'C' || szPath[0] == 'c') &&
      (szPath[1] == 'O' || szPath[1] == 'o') && (szPath[2] == 'M' || szPath[2] == 'm')) {
    bool bDigits = true;
    for (std::size_t i = 3; i < szPath.size(); ++i) {
      bDigits = bDigits && std::isdigit(static_cast<unsigned char>(szPath[i])) != 0;
    }
    if (bDigits) return "\\\\.\\" + szPath;
  }
  return szPath;
}

HANDLE SerialHandle(const Link& link) {
  return link.IsOpen() && link.Handle()->kind == LinkKind::SerialLine ? link.Handle()->line
                                                                      : INVALID_HANDLE_VALUE;
}

}  // namespace

Result<Link> OpenSerialLine(const std::string& szPath, std::int32_t nBaudRate) {
  if (!Core::IsLineSpeed(nBaudRate)) return {{}, UnsupportedSpeed(nBaudRate)};

  auto pOs = std::make_unique<Link::Os>();
  pOs->kind = LinkKind::SerialLine;
  // Share mode 0: one program on a line at a time, as two hosts on one unit
  // would each read the other's answers.
  pOs->line = ::CreateFileA(DevicePath(szPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pOs->line == INVALID_HANDLE_VALUE) {
    const DWORD nCode = ::GetLastError();
    // A COM port that another handle holds answers "access denied".
    if (nCode == ERROR_SHARING_VIOLATION || nCode == ERROR_ACCESS_DENIED) {
      Error error{EBUSY, "cannot open " + szPath};
      error.eKind = ErrorKind::InUse;
      return {{}, error};
    }
    return {{}, Error{ErrnoFromWin32(nCode), "cannot open " + szPath}};
  }
  pOs->readOverlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  pOs->writeEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (pOs->readOverlapped.hEvent == nullptr || pOs->writeEvent == nullptr) {
    return {{}, LastError("cannot set up " + szPath)};
  }

  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!::GetCommState(pOs->line, &dcb)) return {{}, LastError(szPath + " is not a serial line")};
  dcb.BaudRate = static_cast<DWORD>(nBaudRate);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
  // No OS time-outs: a read waits for the bytes it asks for (the reception
  // thread asks for one, then for what is pending), and WriteAll's stall rule
  // bounds the writes. The "return what is there" timeout modes differ
  // between drivers and Wine.
  COMMTIMEOUTS timeouts{};
  if (!::SetCommState(pOs->line, &dcb) || !::SetCommTimeouts(pOs->line, &timeouts)) {
    return {{}, LastError("cannot set up " + szPath)};
  }
  return {Link(std::move(pOs)), {}};
}

Error SetLineSpeed(Link& link, std::int32_t nBaudRate) {
  if (!Core::IsLineSpeed(nBaudRate)) return UnsupportedSpeed(nBaudRate);
  const HANDLE line = SerialHandle(link);
  if (line == INVALID_HANDLE_VALUE) return Error{EBADF, "the line is not open"};
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  if (!::GetCommState(line, &dcb)) return LastError("cannot set the speed");
  dcb.BaudRate = static_cast<DWORD>(nBaudRate);
  if (!::SetCommState(line, &dcb)) return LastError("cannot set the speed");
  return {};
}

bool HoldBreak(Link& link, std::int32_t nLengthMS) {
  const HANDLE line = SerialHandle(link);
  if (line == INVALID_HANDLE_VALUE || !::SetCommBreak(line)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(nLengthMS > 0 ? nLengthMS : 0));
  return ::ClearCommBreak(line) != 0;
}

bool SetBreak(Link& link, bool bOn) {
  const HANDLE line = SerialHandle(link);
  if (line == INVALID_HANDLE_VALUE) return false;
  return (bOn ? ::SetCommBreak(line) : ::ClearCommBreak(line)) != 0;
}

}  // namespace Bootloader::Platform
