// ImageCheck: everything worth knowing about an image file before it is sent,
// for a person or a line station (`bootload check`) and for the tool's
// pre-flight check: its format and records, the address ranges with their
// gaps and overlaps, record faults by line, the version text as both loaders
// find it, the size against the unit's limit, the checksums the unit will
// compute, and a verdict per protocol with its reason.
//
// The check reads the file with the library's own readers and loaders: the
// packet view is what CQVDBootLoader's loader builds, the base view what the
// text protocol's reader (LegacyBootloader, SimulationBootloader) builds. It
// talks to no device, raises no event and throws nothing; every fault is a
// value with a text that names the line, column or byte offset.
#pragma once

#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/Outcome.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Bootloader {

// The protocol a verdict is for: the packet protocol (CQVDBootLoader) or the
// text protocol's reader (LegacyBootloader, SimulationBootloader).
enum class CheckProtocol : std::uint8_t {
  Packet,  // the packet loader's image, sent in 64 KiB sectors
  Text,    // the base reader's bytes, sent as one run
};

// The format asked for and a raw binary's base, as a FirmwareImage load takes them.
using ImageCheckOptions = ImageLoadOptions;

// One record or place in the file, with what is the matter with it.
struct ImageFinding {
  std::uint64_t nLine = 0;    // text formats: the line, from 1; else 0
  std::uint64_t nOffset = 0;  // binary formats: the byte offset in the file
  std::string szText;         // e.g. "S5/S6 record count: skipped"
};

// Addresses that two records both give; the later record's bytes win.
struct ImageOverlapAt {
  std::uint64_t nAddress = 0;  // the first address given twice
  std::uint64_t nBytes = 0;    // how many bytes were given twice
  std::uint64_t nLine = 0;     // the later record's line (text formats), else 0
};

// A version text and where a scan found it.
struct VersionFound {
  bool bFound = false;         // the scan found a marker
  bool bWide = false;          // stored as 16-bit characters
  std::uint64_t nOffset = 0;   // the marker's offset in that loader's image
  std::uint64_t nAddress = 0;  // the marker's load address
  // As the loader gives it (52 characters, or more for several markers in the
  // base scan).
  std::string szText;
};

// Whether a protocol's loader can take the file as it is.
struct ProtocolVerdict {
  Outcome eOutcome = Outcome::ImageInvalid;  // Ok, ImageInvalid or ImageTooLarge
  std::string szReason;                      // why not; empty when fit
  // Something a person should know of a fit file (the text protocol's image
  // holds no version text); empty when there is nothing.
  std::string szNote;
  // The file is fit to send with this protocol.
  [[nodiscard]] bool Fit() const { return eOutcome == Outcome::Ok; }
};

// A section of an ELF file (or a segment, without section headers) that
// gives bytes to the image, at its load address.
struct ImageSection {
  std::string szName;          // ".text", or "segment 1"
  std::uint64_t nAddress = 0;  // its load address
  std::uint64_t nBytes = 0;    // how many bytes it gives
};

// Everything the check found in one image file.
struct ImageCheckReport {
  std::string szName;  // the path or name given
  // The file was read and its records decoded; when not, szError says why.
  bool bRead = false;
  Outcome eReadFault = Outcome::ImageInvalid;  // Ok when read, else why not
  std::string szError;  // why the file was not read, naming the line or offset

  ImageFormat eFormat = ImageFormat::Auto;  // the format read
  std::uint64_t nFileBytes = 0;             // the file's size
  // Records read (text formats), or sections (segments) taken (ELF); 0 for binary.
  std::uint64_t nRecords = 0;
  // "LF", "CRLF", "CR", "mixed" or "none".
  std::string szLineEnds = "none";
  // ELF files: the machine by name ("ARM", "AVR", "x86-64"), the class
  // ("ELF32", "ELF64") and the type ("executable", "relocatable object", ...);
  // empty for the other formats.
  //@{
  std::string szElfMachine;
  std::string szElfClass;
  std::string szElfType;
  //@}
  // ELF files: the sections (or segments) that give the bytes, in file order.
  std::vector<ImageSection> sections;
  std::vector<ImageRange> ranges;  // the address ranges the data cover, ascending
  // The holes between the ranges, ascending.
  std::vector<ImageRange> gaps;
  std::vector<ImageOverlapAt> overlaps;  // addresses given twice (at most 64 listed)
  // Every record whose checksum is wrong (S-record: all of them, 64 listed;
  // Intel HEX: the first, where its reader stops).
  std::vector<ImageFinding> checksumErrors;
  // Records that a loader refuses, ending its load, and why.
  std::vector<ImageFinding> refused;
  // What the readers pass over without sending anything of it: a byte-order
  // mark, blank and comment lines before the first record, and the records
  // read but not sent (S0 after the first line, S5/S6, S7/S8/S9, HEX 03, 05).
  std::vector<ImageFinding> skipped;

  // The packet loader's scan (bytes, then 16-bit characters, within the length).
  VersionFound packetVersion;
  // The base reader's scan (every marker of its image).
  VersionFound baseVersion;

  // The packet view was built.
  bool bPacketView = false;
  std::uint64_t nOrigin = 0;     // the load address of its first byte
  std::int64_t nLength = 0;      // the table entry's length, gaps included
  std::int32_t nSectors = 0;     // the 64 KiB sectors a download announces
  std::int64_t nLimitBytes = 0;  // the largest length a download takes
  bool bFitsLimit = false;       // nLength is within nLimitBytes
  std::uint8_t ucCrc8 = 0;       // the table entry's CRC-8
  // The base view, the bytes a text unit receives, was built.
  bool bBaseView = false;
  std::uint64_t nBaseBytes = 0;  // how many bytes a text unit receives
  std::uint16_t uCrc16 = 0;      // the checksum word a text unit reports for them
  // Both loaders build the same bytes (the base view equals the packet view's
  // first nLength bytes). Each protocol's verdict also holds its loader's
  // image against what the file's records say, wherever they part.
  bool bSameImage = false;
  std::string szSameImage;  // where they part, when they do

  ProtocolVerdict packet;  // the verdict for the packet protocol
  ProtocolVerdict text;    // the verdict for the text protocol

  // The verdict for eProtocol.
  [[nodiscard]] const ProtocolVerdict& Verdict(CheckProtocol eProtocol) const {
    return eProtocol == CheckProtocol::Packet ? packet : text;
  }
};

// Reads the file (only a regular file, or a link to one) and checks it.
[[nodiscard]] ImageCheckReport CheckImageFile(const std::string& szPath,
                                              const ImageCheckOptions& options = {});
// Checks content held by the caller; szName names it in the report.
[[nodiscard]] ImageCheckReport CheckImageContent(std::span<const std::uint8_t> content,
                                                 const ImageCheckOptions& options = {},
                                                 std::string szName = {});

// The format a load or a check of the file reads it as: eAsked unless that is
// Auto, else the one recognised from the content; Auto for a file that cannot
// be read. Holds nothing of the file after it returns.
[[nodiscard]] ImageFormat ImageFileFormat(const std::string& szPath,
                                          ImageFormat eAsked = ImageFormat::Auto);

// The protocol's name: "packet" or "text".
[[nodiscard]] std::string_view CheckProtocolText(CheckProtocol eProtocol);

}  // namespace Bootloader
