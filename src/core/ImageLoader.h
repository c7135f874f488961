// The packet bootloader's firmware image: S-record text decoded into the
// 2,097,151-byte image that the download sends, and the version text scans
// over that image. Pure code: nothing here reports status, reads a file or
// touches a device; the bootloader class turns the results into its status
// texts. The image buffer belongs to the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Bootloader::Core {

// The image that a load fills and a download sends.
inline constexpr std::size_t kImageSizeBytes = 0x1FFFFF;
// Only these low bits of a record's load address place its data.
inline constexpr std::uint32_t kImageAddressMask = 0x1FFFFF;
// Erased flash: every image byte that no record writes.
inline constexpr std::uint8_t kImageFillByte = 0xFF;
// A download sends the image in sectors of this size.
inline constexpr std::int32_t kImageSectorSizeBytes = 65536;
// Characters of a version text taken after its marker.
inline constexpr std::size_t kVersionTextLength = 52;

using ImageSpan = std::span<std::uint8_t, kImageSizeBytes>;
using ConstImageSpan = std::span<const std::uint8_t, kImageSizeBytes>;

// The value of a hexadecimal pair, high digit first. A digit '0'..'9' counts
// its value, 'A'..'F' and 'a'..'f' count 10..15; every other character c
// counts c - 0x37 (the loader refuses a record that holds one); all kept to 16
// bits.
constexpr std::uint16_t GetDataByte(std::uint16_t uppper, std::uint16_t lower) {
  const auto digit = [](std::uint16_t c) -> std::uint16_t {
    const auto nDecimal = static_cast<std::uint16_t>(c - 0x30);
    if (nDecimal <= 9) return nDecimal;
    if (c >= 'a' && c <= 'f') return static_cast<std::uint16_t>(c - 0x57);
    return static_cast<std::uint16_t>(c - 0x37);
  };
  return static_cast<std::uint16_t>(16 * digit(uppper) + digit(lower));
}

enum class ImageLoadOutcome {
  Loaded,       // every data record placed and its checksum right
  NoHeader,     // an empty text, or a first line that does not begin with "S0"
  RecordError,  // a data record ended the load; eRecordError says why
};

// Why a data record ended the load.
enum class ImageRecordError {
  None,
  Checksum,     // its checksum is wrong; its data are placed
  Malformed,    // its line is shorter than its count announces, or its count is
                // smaller than its address length + 1
  BelowOrigin,  // its load address lies below the first data record's
  PastImage,    // its data would reach past the image's last byte
  NotHex,       // a character of its count, address, data or checksum is no
                // hex digit; nothing of it placed (its place erased)
};

struct ImageLoadResult {
  ImageLoadOutcome eOutcome = ImageLoadOutcome::NoHeader;
  ImageRecordError eRecordError = ImageRecordError::None;
  // The line of the record that ended the load, counted from 1 at the header
  // (a CR LF ends one line).
  std::size_t nErrorLine = 0;
  // A data record gave the origin; set also when a later record then failed,
  // since the origin report comes before the error report.
  bool bOriginTaken = false;
  // The first data record's load address with only its low 21 bits: what the
  // "applying offset" report shows. Placing uses the full address.
  std::uint32_t nOrigin = 0;
  // The image's extent: the highest offset written + 1 (a record whose only
  // fault is its checksum counts, since its data are placed). Gaps between
  // records are part of it, so every sector up to the last byte is sent.
  std::int32_t nSizeOfProgFile = 0;

  // The load reports "applying offset" with nOrigin.
  [[nodiscard]] bool ReportsOrigin() const { return bOriginTaken && nOrigin != 0; }
};

// Decodes a whole S-record file text into `image`. Fills the image with
// kImageFillByte first; the first line must begin with "S0"; of the further
// lines those beginning with "S1", "S2" or "S3" are data records (16-, 24- and
// 32-bit addresses), every other line is skipped (a termination record does
// not end the text). The type letter and the hex digits are read in either
// letter case. Each data byte goes to (full load address - full load address
// of the first data record) + its position in the record, so high address
// bits (flash at 0x08000000) cost nothing while a record at or past 2 MiB
// from the origin never wraps onto the image's start. A record ends the load
// as RecordError, with the records before it placed, when its checksum is
// wrong (its data are placed) or, with nothing of it placed or counted, for
// any other ImageRecordError.
//
// Lines end at LF, at CR, and at CR LF; the decoder reads nothing of a line
// past its end and writes only inside `image`. Allocates nothing.
ImageLoadResult DecodeImageText(std::string_view szText, ImageSpan image);

// Where the records placed so far put the image.
struct ImageDecodeState {
  bool bDataRecordSeen = false;  // a data record gave the origin
  std::uint32_t nFullOrigin = 0;
  std::size_t nExtent = 0;
};

// DecodeImageText over a text that comes in pieces (a file read in chunks,
// never held whole): each piece ends where a line ends (after its LF) but the
// last, and the result is the one DecodeImageText gives for the whole text.
class ImageTextDecoder {
 public:
  // Fills the image with kImageFillByte.
  explicit ImageTextDecoder(ImageSpan image);
  // Decodes the piece's lines; false once the outcome is settled (no header,
  // a record error), when further pieces change nothing.
  bool Feed(std::string_view szLines);
  [[nodiscard]] ImageLoadResult Finish();

 private:
  ImageSpan m_image;
  ImageDecodeState m_state;
  ImageLoadResult m_result;
  std::size_t m_line = 0;
  bool m_done = false;
};

// The sector count of a download of an image of this extent: one more than the
// number of whole sectors.
constexpr std::int32_t SectorCount(std::int32_t nSizeOfProgFile) {
  return nSizeOfProgFile / kImageSectorSizeBytes + 1;
}

// Where the byte scan and the wide scan below find their marker: its start p
// in the image, or kNoVersionMarker.
inline constexpr std::size_t kNoVersionMarker = static_cast<std::size_t>(-1);
std::size_t FindByteVersionMarker(ConstImageSpan image, std::int32_t nSizeOfProgFile);
std::size_t FindWideVersionMarker(ConstImageSpan image, std::int32_t nSizeOfProgFile);

// The version text of a loaded image, `nSizeOfProgFile` being the load's
// extent L. Byte scan: the first start p in 0..L-57 where "@(#)" stands
// gives the 52 bytes after it, each as the char of that code, zero bytes
// included. Empty when there is no marker. Starts are also kept inside the
// buffer, whatever L a caller gives.
std::string FindByteVersionText(ConstImageSpan image, std::int32_t nSizeOfProgFile);
// Wide scan, for texts in 16-bit characters, high byte first: the first start
// p in 0..L-57 where the marker stands as 00 40 00 28 00 23 00 29 gives the
// low bytes at p+9, p+11, .. p+111; each is taken while it and every earlier
// one lies in 32..126, and from the first one outside on every character is a
// blank. These bytes may lie beyond L; a position beyond the buffer counts as
// outside 32..126 and gives a blank. Empty when there is no marker.
std::string FindWideVersionText(ConstImageSpan image, std::int32_t nSizeOfProgFile);
// The byte scan's text, else the wide scan's, else the empty text.
std::string FindVersionText(ConstImageSpan image, std::int32_t nSizeOfProgFile);

// A "@(#)" marker that both scans pass over because it stands in the last 56
// bytes of `image` (the bytes of one view, L of them): its 52 characters and
// one byte more do not follow it. The first such start p (L - 56 <= p <= L - 4),
// or kNoVersionMarker.
std::size_t FindVersionMarkerInTail(std::span<const std::uint8_t> image);

}  // namespace Bootloader::Core
