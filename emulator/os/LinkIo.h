// The OS end of UnitServer: handles of a pty master, a loopback socket and a
// stop signal, read, written and waited on without blocking. One
// implementation per OS in os/posix/ and os/win32/ (Winsock; no pty there).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Bootloader::Emulator::Os {

// A descriptor or a socket; kNone when closed.
using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// Keeps the OS's network layer up while a server lives (Winsock; nothing on POSIX).
class NetworkUse {
 public:
  NetworkUse();
  NetworkUse(const NetworkUse&) = delete;
  NetworkUse& operator=(const NetworkUse&) = delete;
  ~NetworkUse();
};

void Close(Handle& handle);

struct PtyPair {
  Handle master = kNone;  // non-blocking
  Handle slave = kNone;   // raw; kept open so that the master never sees a hang-up
  std::string szSlavePath;
};
// False with the reason in szError.
bool OpenPty(PtyPair& pty, std::string& szError);

// A non-blocking socket bound to szAddress:nPort (a numeric IPv4 or IPv6
// address; port 0: a free one), listening when bStream, and the only socket on
// that port; kNone with the reason in szError ("UDP port 5000 on 127.0.0.1 is
// taken by another program").
Handle OpenLoopbackSocket(bool bStream, const std::string& szAddress, std::uint16_t nPort,
                          std::uint16_t& nBound, std::string& szError);
// The next waiting client, non-blocking with TCP_NODELAY; kNone when none waits.
Handle Accept(Handle listener);

enum class ReadStatus { Data, Nothing, End };
ReadStatus Read(Handle handle, bool bSocket, std::span<std::uint8_t> buffer, std::size_t& nRead);
// One datagram and its sender's address; false when none is there.
bool ReceiveFrom(Handle socket, std::span<std::uint8_t> buffer, std::size_t& nRead,
                 std::vector<std::uint8_t>& peer);
// Writes all bytes, waiting a little when the OS is full; a peer that is gone
// or stuck loses them, as on a dead line.
void WriteAll(Handle handle, std::span<const std::uint8_t> bytes, bool bSocket);
void SendTo(Handle socket, std::span<const std::uint8_t> bytes,
            const std::vector<std::uint8_t>& peer);

// What Stop signals from any thread; WaitReadable sees its read end.
struct StopSignal {
  Handle readEnd = kNone;
  Handle writeEnd = kNone;
};
bool OpenStopSignal(StopSignal& signal);
void RaiseStop(const StopSignal& signal);
void CloseStopSignal(StopSignal& signal);

// Waits up to nWaitMS for one of the handles to be readable (or hung up): its
// index, -1 on time-out or interruption, -2 when the wait failed.
int WaitReadable(std::span<const Handle> handles, int nWaitMS);

// The OS's last error in words, after szWhat ("bind: Address already in use").
std::string LastError(const char* szWhat);

}  // namespace Bootloader::Emulator::Os
