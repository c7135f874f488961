// FirmwareImage: an image file read and decoded once, in any of the formats
// that build systems emit (Motorola S-record, Intel HEX, ELF, raw binary), and
// held read-only, so that many bootloader objects (a production line's units)
// can send it without a copy each.
//
// A FirmwareImage is a cheap handle: copies share the same decoded bytes,
// which never change after the load, so copies may be used from any number of
// threads at once. The handle owns its bytes; a download that takes it keeps
// no reference after it returns.
//
// The load builds, beside the address image, the two views the variants send:
// - the packet view (CQVDBootLoader): the bytes from the image's origin on,
//   erased bytes (0xFF) in the gaps, with its length, CRC-8 and version text;
// - the base view (LegacyBootloader, SimulationBootloader): the bytes a text
//   unit receives, in order, with its checksum and version text.
// For an S-record file the views come from the very loaders that the
// path-taking operations use, so the unit receives exactly what those send.
// For the other formats the packet view starts at the lowest address, and the
// base view exists only when the data form one unbroken run (the text
// protocol has no addresses, so a gap could not be kept).
//
// Nothing here throws; a fault is a value, with a text that names the line
// or byte offset.
#pragma once

#include <bootloader/interface/ImageFacts.h>
#include <bootloader/interface/Outcome.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Bootloader {

// The formats of an image file.
enum class ImageFormat : std::uint8_t {
  Auto,      // recognised from the content (only as a request)
  SRecord,   // Motorola S-record
  IntelHex,  // Intel HEX
  Elf,       // ELF: its allocated sections at their load addresses
  Binary,    // raw bytes from a base address
};

// "srec", "hex", "elf", "bin"; "auto" for Auto.
[[nodiscard]] std::string_view ImageFormatText(ImageFormat eFormat);
// The inverse of ImageFormatText; nullopt for any other text.
[[nodiscard]] std::optional<ImageFormat> ParseImageFormat(std::string_view szText);

// How an image file is read.
struct ImageLoadOptions {
  // Auto recognises the format from the content, never from the file name:
  // ELF by its magic; past a byte-order mark, blank and comment lines, Intel
  // HEX by ':' and S-record by 'S' and a digit; text without records is no
  // image (refused), only content that is not text is raw binary.
  ImageFormat eFormat = ImageFormat::Auto;
  // Raw binary: the address of the file's first byte.
  std::uint64_t nBase = 0;
  // Hash the file's bytes at the load, for Sha256Hex (a record of what was
  // sent). Off, nothing is hashed: the hash would have to keep the file's
  // bytes (or read a file that may have changed since) to be taken later.
  bool bSha256 = false;
};

// One unbroken run of addresses that the image covers, [nStart, nEnd).
struct ImageRange {
  std::uint64_t nStart = 0;  // the first address
  std::uint64_t nEnd = 0;    // one past the last address
  // Equal when both ends are.
  bool operator==(const ImageRange&) const = default;
};

// What a variant sends of an image: the bytes, or why it cannot.
struct ImageView {
  // Ok when the bytes were built, or ImageInvalid / ImageTooLarge when this
  // protocol cannot take the file. A built view is still refused by the
  // variant when it holds no version text or is larger than the unit takes.
  Outcome eFault = Outcome::ImageInvalid;
  // Why not, for a person, naming the line or offset; empty when fit.
  std::string szRefusal;
  // Packet view: the image's bytes from its origin, nLength of them (a
  // download sends erased bytes after them to the end of its last sector).
  // Base view: the bytes a text unit receives, in order.
  std::span<const std::uint8_t> bytes;
  // Packet view: the image's length, as the table entry records it.
  std::int32_t nLength = 0;
  // Packet view: the load address of the first byte, with its low 21 bits
  // (what the packet loader reports as the offset it applies).
  std::uint32_t nOrigin = 0;
  // The version text the variant's own scan finds in it; empty when there is
  // none (the variants then refuse to send it).
  std::string szVersion;

  // True when the protocol can take the image (eFault is Ok).
  [[nodiscard]] bool Ok() const { return eFault == Outcome::Ok; }
};

// An image file read once in any format, shared read-only (the opening comment
// holds its contract).
class FirmwareImage {
 public:
  // An empty handle: Ok() is false, with ImageInvalid.
  FirmwareImage();

  // Reads the whole file (only a regular file, or a link to one) and decodes it.
  [[nodiscard]] static FirmwareImage Load(const std::string& szPath,
                                          const ImageLoadOptions& options = {});
  // Decodes the file's content held by the caller; szName names it in texts.
  [[nodiscard]] static FirmwareImage FromBytes(std::span<const std::uint8_t> content,
                                               const ImageLoadOptions& options = {},
                                               std::string szName = {});

  // The file was read and decoded. An image may still be unfit for one of the
  // protocols: see PacketView and BaseView.
  [[nodiscard]] bool Ok() const;
  // ImageInvalid (unreadable, malformed) or ImageTooLarge when !Ok(); else Ok.
  [[nodiscard]] Outcome Fault() const;
  // Why the file was refused, e.g. "fw.hex: line 12: bad checksum"; empty when Ok().
  [[nodiscard]] const std::string& Error() const;

  // The path or name given to Load / FromBytes.
  [[nodiscard]] const std::string& Name() const;
  // The format read (Auto only for an empty handle or an unreadable file).
  [[nodiscard]] ImageFormat Format() const;
  // SHA-256 of the file's bytes, 64 lower-case hex digits; empty for an
  // unreadable file and unless the load was asked for it (bSha256).
  [[nodiscard]] const std::string& Sha256Hex() const;
  // The address ranges the data cover, ascending.
  [[nodiscard]] const std::vector<ImageRange>& Ranges() const;

  // What the packet variant, and a variant on the base reader (the text
  // protocol), send of the image.
  //@{
  [[nodiscard]] const ImageView& PacketView() const;
  [[nodiscard]] const ImageView& BaseView() const;
  //@}
  // The facts as ReadPacketImageFacts / ReadBaseImageFacts give them for a
  // file; nullopt when the view is not fit.
  //@{
  [[nodiscard]] std::optional<PacketImageFacts> PacketFacts() const;
  [[nodiscard]] std::optional<BaseImageFacts> BaseFacts() const;
  //@}

  // Handles to the same load compare equal.
  bool operator==(const FirmwareImage& other) const { return m_data == other.m_data; }

  // The load's values, defined inside the library only.
  struct Data;

 private:
  explicit FirmwareImage(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> m_data;
};

}  // namespace Bootloader
