// The texts about image files that the loaded image and the image check both
// give: a reader's fault with its line or offset, what kind of ELF file it is
// and why it is no firmware, and the refusal of data that reach past the
// packet image, naming the section or segment that lies outside flash.
#pragma once

#include "core/ImageFormats.h"

#include <cstdint>
#include <string>

namespace Bootloader {

// "line 12, column 5: not a hex digit", "offset 0x34: invalid ELF header",
// "after line 1000: neither an end record nor ...".
std::string ReadFaultText(const Core::ImageRead& read);

// The name of an ELF machine ("ARM", "AVR", "x86-64", ...), or "machine N".
std::string ElfMachineName(unsigned nMachine);
// "executable", "relocatable object", "shared object or PIE", ...
std::string ElfTypeName(unsigned nType);
// Why an ELF file is no firmware for a unit (a relocatable object, a shared
// object or position-independent executable, a program that needs an
// operating system's loader, or one for the machine this library runs on);
// empty for an executable for another machine.
std::string ElfNotFirmwareText(const Core::ElfFacts& elf);

// The packet image's refusal of data that span more than its bytes from the
// lowest address, gaps included; for an ELF file it names the section (or
// segment) that lies outside flash, and what leaves it out.
std::string SpanRefusalText(const Core::ImageRead& read);

}  // namespace Bootloader
