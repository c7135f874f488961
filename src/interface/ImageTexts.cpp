#include "interface/ImageTexts.h"

#include "core/ImageLoader.h"

#include <cstdio>

namespace Bootloader {

namespace {

std::string Hex(std::uint64_t nAddress) {
  char sz[24];
  std::snprintf(sz, sizeof sz, "0x%llX", static_cast<unsigned long long>(nAddress));
  return sz;
}

bool IsTextFormat(Core::ImageFormat eFormat) {
  return eFormat == Core::ImageFormat::SRecord || eFormat == Core::ImageFormat::IntelHex;
}

// The machine and class of the programs this library is built for: an ELF
// file for them is a host program, not a unit's firmware.
#if defined(__x86_64__) || defined(_M_X64)
constexpr unsigned kHostMachine = 62;
constexpr unsigned kHostClass = 64;
#elif defined(__i386__) || defined(_M_IX86)
constexpr unsigned kHostMachine = 3;
constexpr unsigned kHostClass = 32;
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr unsigned kHostMachine = 183;
constexpr unsigned kHostClass = 64;
#else
// A host whose machine also runs firmware (32-bit ARM): its programs are
// told by their program interpreter only.
constexpr unsigned kHostMachine = 0;
constexpr unsigned kHostClass = 0;
#endif

constexpr unsigned kMachineAvr = 83;

// What an address of the AVR toolchain's ELF files holds beyond flash.
const char* AvrSpaceName(std::uint64_t nAddress) {
  if (nAddress >= 0x800000 && nAddress < 0x810000) return "AVR data memory (RAM)";
  if (nAddress >= 0x810000 && nAddress < 0x820000) return "AVR EEPROM";
  if (nAddress >= 0x820000 && nAddress < 0x830000) return "AVR fuses";
  if (nAddress >= 0x830000 && nAddress < 0x840000) return "AVR lock bits";
  if (nAddress >= 0x840000 && nAddress < 0x850000) return "AVR signature";
  return nullptr;
}

}  // namespace

std::string ReadFaultText(const Core::ImageRead& read) {
  std::string sz;
  const bool bAfterLast =
      read.eFault == Core::ImageFault::NotWhole || read.eFault == Core::ImageFault::MissingEnd;
  if (bAfterLast && read.nLine > 1) {
    sz = "after line " + std::to_string(read.nLine - 1) + ": ";
  } else if (read.nLine != 0 && !bAfterLast) {
    sz = "line " + std::to_string(read.nLine);
    if (read.nColumn != 0 && read.eFault == Core::ImageFault::NonHex) {
      sz += ", column " + std::to_string(read.nColumn);
    }
    sz += ": ";
  } else if (!IsTextFormat(read.eFormat) && read.eFormat != Core::ImageFormat::Text &&
             read.eFault != Core::ImageFault::NoData && read.eFault != Core::ImageFault::TooLarge) {
    sz = "offset " + Hex(read.nOffset) + ": ";
  }
  sz += Core::FaultName(read.eFault);
  switch (read.eFault) {
    case Core::ImageFault::TooLarge:
      sz += " (" + std::to_string(read.nValue) + " bytes)";
      break;
    case Core::ImageFault::LineTooLong:
      sz += " (" + std::to_string(read.nValue) + " characters)";
      break;
    case Core::ImageFault::UnknownType:
      sz += " (" + std::to_string(read.nValue) + ")";
      break;
    case Core::ImageFault::RecordCount:
      sz += " (it says " + std::to_string(read.nValue) + ", the file has " +
            std::to_string(read.nExpected) + ")";
      break;
    case Core::ImageFault::ElfHeadersInSegment:
      sz += " (segment at " + Hex(read.nValue) +
            "); use the ELF file with its section headers, or the toolchain's binary, S-record "
            "or HEX output";
      break;
    default:
      break;
  }
  return sz;
}

std::string ElfMachineName(unsigned nMachine) {
  switch (nMachine) {
    case 0:
      return "no machine";
    case 2:
      return "SPARC";
    case 3:
      return "x86";
    case 4:
      return "68000";
    case 8:
      return "MIPS";
    case 20:
      return "PowerPC";
    case 21:
      return "PowerPC64";
    case 40:
      return "ARM";
    case 42:
      return "SuperH";
    case 50:
      return "IA-64";
    case 62:
      return "x86-64";
    case 70:
      return "68HC11";
    case 83:
      return "AVR";
    case 92:
      return "OpenRISC";
    case 94:
      return "Xtensa";
    case 105:
      return "MSP430";
    case 183:
      return "AArch64";
    case 185:
      return "AVR32";
    case 243:
      return "RISC-V";
    default:
      break;
  }
  return "machine " + std::to_string(nMachine);
}

std::string ElfTypeName(unsigned nType) {
  switch (nType) {
    case 1:
      return "relocatable object";
    case 2:
      return "executable";
    case 3:
      return "shared object or position-independent executable";
    case 4:
      return "core dump";
    default:
      break;
  }
  return "type " + std::to_string(nType);
}

std::string ElfNotFirmwareText(const Core::ElfFacts& elf) {
  if (elf.nType == 1) {
    return "a relocatable object (ELF type REL), not a linked program: link it for the unit's "
           "flash first";
  }
  if (kHostMachine != 0 && elf.nMachine == kHostMachine && elf.nClass == kHostClass) {
    return "a program for " + ElfMachineName(elf.nMachine) +
           ", the machine this tool runs on, not firmware for a unit (ELF " +
           ElfTypeName(elf.nType) + ")";
  }
  if (elf.nType == 3) {
    return "a shared object or position-independent executable (ELF type DYN), not firmware "
           "linked to the unit's flash addresses";
  }
  if (elf.nType != 2) return "an ELF " + ElfTypeName(elf.nType) + ", not an executable";
  if (elf.bInterpreter) {
    return "a program for an operating system (it names a program interpreter), not firmware";
  }
  return {};
}

std::string SpanRefusalText(const Core::ImageRead& read) {
  const Core::AddressImage& image = read.image;
  const std::uint64_t nLowest = image.Lowest();
  std::string sz = "the data span " + std::to_string(image.Extent()) + " bytes from " +
                   Hex(nLowest) + " (gaps included), past the " +
                   std::to_string(Core::kImageSizeBytes) + "-byte image";
  const std::uint64_t nLimit = nLowest + Core::kImageSizeBytes;
  // The lowest of the pieces that reach past the image: most often the one
  // that was never meant for flash.
  const Core::ImagePiece* pOut = nullptr;
  for (const Core::ImagePiece& piece : read.pieces) {
    if (piece.nAddress + piece.nBytes > nLimit &&
        (pOut == nullptr || piece.nAddress < pOut->nAddress))
      pOut = &piece;
  }
  if (pOut != nullptr) {
    const bool bSection = read.elf.bSectionHeaders;
    const char* szSpace = read.elf.nMachine == kMachineAvr ? AvrSpaceName(pOut->nAddress) : nullptr;
    sz += "; " + std::string(bSection ? "section " : "") + pOut->szName + " at " +
          Hex(pOut->nAddress) + " (" + std::to_string(pOut->nBytes) + " bytes) is " +
          (szSpace != nullptr ? std::string(szSpace) + ", not flash"
                              : "outside the flash that the image starts in");
    const bool bEeprom =
        szSpace != nullptr && pOut->nAddress >= 0x810000 && pOut->nAddress < 0x820000;
    if (bSection) {
      sz += ": leave it out (objcopy -R " + pOut->szName + ")";
    } else if (bEeprom) {
      sz += ": leave it out (objcopy -R .eeprom, from the ELF file with its section headers)";
    } else {
      sz += ": leave its section out (objcopy -R with the section's name)";
    }
    return sz;
  }
  // Other formats: the first run that reaches past the image.
  for (const Core::AddressRun& run : image.Runs()) {
    if (run.End() > nLimit && run.nAddress > nLowest) {
      sz += "; the data at " + Hex(run.nAddress) + " (" + std::to_string(run.data.size()) +
            " bytes) lie past it";
      break;
    }
  }
  return sz;
}

}  // namespace Bootloader
