/*
 * Turns the bytes of a firmware file into an ImageRead and puts formats and faults into words.
 * ReadImage settles the format first, asking RecogniseFormat when the caller leaves it open, and
 * then hands the same bytes to one reader, whose result it returns unchanged. The binary and
 * S-record readers here report a refusal through eFault in the returned value, with the format
 * filled in either way. Callers therefore check Ok() before they use the image.
 */
#include "core/ImageFormats.h"

#include "core/SRecordReader.h"
#include "core/TextLines.h"

#include <limits>
#include <vector>

namespace Bootloader::Core {

// The switch has no default, so that a compiler can warn when a new format lacks a name. A value
// outside the enum gives "auto", as eAuto does.
std::string_view FormatName(EImageFormat eFormat) {
  switch (eFormat) {
    case EImageFormat::eSRecord:
      return "S-record";
    case EImageFormat::eIntelHex:
      return "Intel HEX";
    case EImageFormat::eElf:
      return "ELF";
    case EImageFormat::eBinary:
      return "binary";
    case EImageFormat::eAuto:
      break;
  }
  return "auto";
}

// The views refer to string literals and so stay valid for the whole run.
std::string_view FaultName(EImageFault eFault) {
  switch (eFault) {
    case EImageFault::eNone:
      return "none";
    case EImageFault::eTooLarge:
      return "input too large";
    case EImageFault::eNoData:
      return "no data";
    case EImageFault::eLineTooLong:
      return "line too long";
    case EImageFault::eNotARecord:
      return "not a record";
    case EImageFault::eNonHex:
      return "not a hex digit";
    case EImageFault::eOddDigits:
      return "odd number of hex digits";
    case EImageFault::eTruncated:
      return "truncated record";
    case EImageFault::eCountMismatch:
      return "byte count does not match the line";
    case EImageFault::eBadChecksum:
      return "bad checksum";
    case EImageFault::eUnknownType:
      return "unknown record type";
    case EImageFault::eBadRecordLength:
      return "wrong byte count for the record type";
    case EImageFault::eMissingEnd:
      return "no end-of-file record";
    case EImageFault::eDataAfterEnd:
      return "data after the end-of-file record";
    case EImageFault::eAddressOverflow:
      return "address beyond the address space";
    case EImageFault::eS1Data:
      return "16-bit data records";
    case EImageFault::eElfHeader:
      return "invalid ELF header";
    case EImageFault::eElfProgramTable:
      return "program header table outside the file";
    case EImageFault::eElfSegment:
      return "segment outside the file";
    case EImageFault::eElfNoLoad:
      return "no loadable segment";
  }
  return "unknown";
}

// The tests run from the most specific to the catch-all. The ELF magic must stand at offset 0,
// while the text marks may follow line ends: "\r\n:10" leaves p at 2 and gives Intel HEX. A
// leading blank is not passed over, so such a text counts as binary, and so does empty content.
EImageFormat RecogniseFormat(std::span<const std::uint8_t> content) {
  if (content.size() >= 4 && content[0] == 0x7F && content[1] == 'E' && content[2] == 'L' &&
      content[3] == 'F') {
    return EImageFormat::eElf;
  }
  std::size_t p = 0;
  while (p < content.size() && (content[p] == '\r' || content[p] == '\n')) ++p;
  if (p < content.size() && content[p] == ':') return EImageFormat::eIntelHex;
  // The bound on p + 1 keeps the read of the second character inside the content; a lone 'S' is
  // binary.
  if (p + 1 < content.size() && content[p] == 'S' && content[p + 1] >= '0' &&
      content[p + 1] <= '9') {
    return EImageFormat::eSRecord;
  }
  return EImageFormat::eBinary;
}

ImageRead ReadBinary(std::span<const std::uint8_t> content, const ImageReadOptions& options) {
  ImageRead result;
  result.eFormat = EImageFormat::eBinary;
  if (content.size() > options.nMaxInputBytes) {
    result.eFault = EImageFault::eTooLarge;
    result.nOffset = options.nMaxInputBytes;
    result.nValue = content.size();
  } else if (content.empty()) {
    result.eFault = EImageFault::eNoData;
  } else if (!result.image.Put(options.nBase, content)) {
    result.eFault = EImageFault::eAddressOverflow;
    // The offset of the last byte that still has an address. With a base of 0xFFFFFFFFFFFFFFF0 it
    // is 15, so a file of 17 bytes is one too long.
    result.nOffset = std::numeric_limits<std::uint64_t>::max() - options.nBase;
    result.nValue = options.nBase;
  }
  return result;
}

ImageRead ReadSRecordImage(std::string_view szText, const ImageReadOptions& options) {
  ImageRead result;
  result.eFormat = EImageFormat::eSRecord;
  // Drops what earlier lines placed, so that a refused file never yields part of an image. nOffset
  // is left as it is, which lets the size check set it before the call.
  const auto fail = [&result](EImageFault eFault, std::uint64_t nLine, std::uint64_t nValue = 0) {
    result.image = AddressImage{};
    result.nRecords = 0;
    result.eFault = eFault;
    result.nLine = nLine;
    result.nValue = nValue;
    return result;
  };
  if (szText.size() > options.nMaxInputBytes) {
    result.nOffset = options.nMaxInputBytes;
    return fail(EImageFault::eTooLarge, 0, szText.size());
  }
  // Two characters a data byte at most.
  result.image.ReserveFirstRun(szText.size() / 2);
  TextLines lines(szText);
  std::string_view szLine;
  std::vector<std::uint8_t> record;
  // One buffer serves all lines: clear() keeps its capacity.
  record.reserve(kMaxRecordLineChars / 2);
  while (lines.Next(szLine)) {
    const std::uint64_t nLine = lines.Line();
    if (szLine.size() > kMaxRecordLineChars) {
      return fail(EImageFault::eLineTooLong, nLine, szLine.size());
    }
    record.clear();
    std::uint32_t nAddress = 0;
    // The continue for a skipped line goes on with the while loop, so that line is neither placed
    // nor counted.
    switch (DecodeLine(szLine, record, &nAddress)) {
      case ELineResult::eSkipped:
        continue;
      case ELineResult::eTruncated:
        return fail(EImageFault::eTruncated, nLine);
      case ELineResult::eBadChecksum:
        return fail(EImageFault::eBadChecksum, nLine);
      case ELineResult::eS1Data:
        return fail(EImageFault::eS1Data, nLine);
      case ELineResult::eTaken:
        break;
    }
    (void)result.image.Put(nAddress, record, nLine);  // 32-bit addresses: always fits
    ++result.nRecords;
  }
  if (result.image.Empty()) return fail(EImageFault::eNoData, 0);
  result.eLineEnd = lines.LineEnds();
  return result;
}

ImageRead ReadImage(std::span<const std::uint8_t> content, EImageFormat eFormat,
                    const ImageReadOptions& options) {
  // RecogniseFormat never returns eAuto, so from here on the format is a concrete one.
  if (eFormat == EImageFormat::eAuto) eFormat = RecogniseFormat(content);
  // A view of the same bytes as characters, without a copy; it is valid only as long as content
  // is.
  const std::string_view szText(reinterpret_cast<const char*>(content.data()), content.size());
  switch (eFormat) {
    case EImageFormat::eSRecord:
      return ReadSRecordImage(szText, options);
    case EImageFormat::eIntelHex:
      return ReadIntelHex(szText, options);
    case EImageFormat::eElf:
      return ReadElf(content, options);
    case EImageFormat::eBinary:
    case EImageFormat::eAuto:
      break;
  }
  return ReadBinary(content, options);
}

}  // namespace Bootloader::Core
