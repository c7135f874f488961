// The image check on arbitrary content in any format: a verdict is fit exactly
// when it gives no reason, a fit verdict comes with its view, its version text
// (or, for the text protocol, a note) and (packet) a length within the limit, and the check never
// calls fit what the library's own load of the same content would not send. The first byte chooses
// the format asked for and a raw binary's base.
#include "FuzzSupport.h"

#include <bootloader/interface/FirmwareImage.h>
#include <bootloader/interface/ImageCheck.h>

#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t nSize) {
  using namespace Bootloader;
  using BootloaderFuzz::Require;
  if (nSize == 0) return 0;
  constexpr ImageFormat kFormats[] = {ImageFormat::Auto, ImageFormat::SRecord,
                                      ImageFormat::IntelHex, ImageFormat::Elf, ImageFormat::Binary};
  ImageCheckOptions options;
  options.eFormat = kFormats[(pData[0] & 0x07U) % 5];
  // High bits: a base near the top of the address space now and then.
  options.nBase = (pData[0] & 0x80U) != 0 ? ~std::uint64_t{0} - (pData[0] & 0x78U) : pData[0] >> 3;
  const std::span<const std::uint8_t> content(pData + 1, nSize - 1);
  const ImageCheckReport r = CheckImageContent(content, options, "fuzz");

  for (const ProtocolVerdict* pVerdict : {&r.packet, &r.text}) {
    const Outcome e = pVerdict->eOutcome;
    Require(e == Outcome::Ok || e == Outcome::ImageInvalid || e == Outcome::ImageTooLarge,
            "a verdict is ok, image-invalid or image-too-large");
    Require(pVerdict->Fit() == pVerdict->szReason.empty(), "fit exactly when no reason");
    Require(!pVerdict->Fit() || (r.bRead && r.overlaps.empty() && r.checksumErrors.empty()),
            "a fit file was read whole, without overlaps or checksum errors");
  }
  Require(r.bRead == r.szError.empty(), "an error exactly when the file was not read");
  for (const ImageFinding& f : r.checksumErrors) {
    Require(f.nLine <= content.size() + 1, "a checksum error's line lies in the text");
  }
  if (r.packet.Fit()) {
    Require(r.bPacketView && r.bFitsLimit && r.nLength <= r.nLimitBytes, "within the limit");
    Require(r.nSectors == r.nLength / 65536 + 1, "the sector count of the length");
    Require(r.packetVersion.bFound, "a fit packet image has its version text");
  }
  if (r.text.Fit()) {
    Require(r.bBaseView && r.nBaseBytes > 0 && (r.baseVersion.bFound || !r.text.szNote.empty()),
            "a fit text image, its version text or a note of its absence");
    Require(r.gaps.empty(), "a fit text image has no gap");
  }
  if (r.bSameImage) Require(static_cast<std::int64_t>(r.nBaseBytes) == r.nLength, "same length");

  // The library sends what the check calls fit, byte for byte as the check saw it.
  const FirmwareImage image = FirmwareImage::FromBytes(content, options);
  if (r.packet.Fit()) {
    const auto facts = image.PacketFacts();
    Require(facts && facts->nLength == r.nLength && facts->ucCrc8 == r.ucCrc8 &&
                facts->szVersion == r.packetVersion.szText,
            "the library's packet view is the one checked");
  }
  if (r.text.Fit()) {
    const auto facts = image.BaseFacts();
    Require(facts && facts->image.size() == r.nBaseBytes && facts->uTextChecksum == r.uCrc16 &&
                facts->szVersion == r.baseVersion.szText,
            "the library's base view is the one checked");
  }
  return 0;
}
