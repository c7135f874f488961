// The wire trace as pure code: the packet protocol's frames decoded from a
// byte stream of one direction, the text protocol's lines, and the text of a
// trace record. The unlock byte that guards a bootloader update never shows:
// the decoder marks it, and the CRC that would give it away, as they pass, so
// that a trace can be shared with anyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader::Core {

// What a trace shows in place of a byte it must not show.
inline constexpr std::string_view kTraceSecretMark = "**";

// True when payload byte nIndex of a host frame of type ucType is the unlock
// byte: byte 0 of the Bootloader-update init, byte 1 of the Bootloader-update
// commit and of the Extended bootload commit.
bool IsUnlockByte(std::uint8_t ucType, std::size_t nIndex);
// True when a host frame of type ucType carries the unlock byte.
bool CarriesUnlockByte(std::uint8_t ucType);

// One frame as it went over the line. Bytes that must not show are flagged.
struct TracedFrame {
  std::uint8_t ucType = 0;
  std::uint16_t nSize = 0;
  std::vector<std::uint8_t> payload;
  std::vector<bool> bSecret;  // per payload byte
  std::uint8_t ucCrc = 0;
  bool bCrcSecret = false;
  bool bCrcGood = false;
};

// Frames out of the bytes of one direction, fed one byte at a time. Bytes
// outside a frame (noise, unlock texts) are skipped until the next sync pair.
class FrameTraceDecoder {
 public:
  // bHostToUnit: the frames are the host's requests, whose unlock bytes are marked.
  explicit FrameTraceDecoder(bool bHostToUnit) : m_hostToUnit(bHostToUnit) {}

  // Takes one byte; true when the byte must not be shown.
  bool Feed(std::uint8_t ucByte);
  // The frames completed since the last call.
  std::vector<TracedFrame> TakeFrames();

 private:
  enum class State { Sync1, Sync2, Type, SizeHigh, SizeLow, Payload, Crc };

  bool m_hostToUnit;
  State m_state = State::Sync1;
  std::uint8_t m_runningCrc = 0;
  TracedFrame m_frame;
  std::vector<TracedFrame> m_done;
};

// Lines of the text protocol: bytes up to a CR or LF. A line that grows past
// kMaxLineBytes is cut there (the block data of a download has no line ends).
class LineTraceDecoder {
 public:
  static constexpr std::size_t kMaxLineBytes = 128;

  void Feed(std::span<const std::uint8_t> bytes);
  // Ends a line that has no line end: an answer ends when the other side
  // speaks (the unit's last line, a single acknowledgement byte).
  void EndLine();
  // The lines completed since the last call, without their line ends.
  std::vector<std::string> TakeLines();

 private:
  std::string m_line;
  std::vector<std::string> m_done;
};

// Printable ASCII as it is, every other byte as \xHH, the text in quotes.
std::string QuotedTraceText(std::string_view szBytes);

// Two hex digits a byte, separated by blanks; a flagged byte as the mark.
std::string TraceHex(std::span<const std::uint8_t> bytes, const std::vector<bool>& bSecret,
                     std::size_t nFirst = 0);

// "type 0x10 size 1 payload ** crc ** good": at most nMaxPayload payload bytes
// are shown, then "...".
std::string TraceFrameText(const TracedFrame& frame, std::size_t nMaxPayload = 16);

}  // namespace Bootloader::Core
