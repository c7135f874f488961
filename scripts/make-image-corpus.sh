#!/usr/bin/env bash
# Builds the image corpus in tests/corpus/ from the sources in tests/corpus/src/
# with Debian's embedded toolchains: every file a user's build would hand the
# tool (ELF, stripped ELF, ELF without section headers, the toolchain's
# S-record and HEX output, srec_cat's S19/S28/S37/HEX), and `objcopy -O
# binary` of each ELF as the flash image the unit must end up holding.
#
# The generated files are committed, so that the tests need no toolchain; run
# this only to change the corpus. It needs (not installed by
# scripts/install-deps.sh, since CI does not):
#   apt-get install gcc-arm-none-eabi binutils-arm-none-eabi \
#     libnewlib-arm-none-eabi gcc-avr avr-libc binutils-avr srecord gcc python3
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
corpus="$here/tests/corpus"
src="$corpus/src"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for tool in arm-none-eabi-gcc arm-none-eabi-objcopy arm-none-eabi-strip avr-gcc avr-objcopy \
  srec_cat gcc strip python3; do
  command -v "$tool" >/dev/null || { echo "make-image-corpus: $tool is not installed" >&2; exit 1; }
done

# An ELF file with its section header table taken away, as a stripping tool
# for small systems leaves it: e_shoff, e_shnum and e_shstrndx zero, and the
# file cut after the last byte that a program header names.
no_sections() {
  python3 - "$1" "$2" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
big = data[5] == 2
is64 = data[4] == 2
e = ">" if big else "<"
if is64:
    phoff, = struct.unpack_from(e + "Q", data, 32)
    phentsize, phnum = struct.unpack_from(e + "HH", data, 54)
    struct.pack_into(e + "Q", data, 40, 0)
    struct.pack_into(e + "HHH", data, 58, 0, 0, 0)
else:
    phoff, = struct.unpack_from(e + "I", data, 28)
    phentsize, phnum = struct.unpack_from(e + "HH", data, 42)
    struct.pack_into(e + "I", data, 32, 0)
    struct.pack_into(e + "HHH", data, 46, 0, 0, 0)
end = phoff + phentsize * phnum
for i in range(phnum):
    at = phoff + i * phentsize
    if is64:
        offset, = struct.unpack_from(e + "Q", data, at + 8)
        filesz, = struct.unpack_from(e + "Q", data, at + 32)
    else:
        offset, = struct.unpack_from(e + "I", data, at + 4)
        filesz, = struct.unpack_from(e + "I", data, at + 16)
    end = max(end, offset + filesz)
open(sys.argv[2], "wb").write(data[:end])
EOF
}

# The srec_cat forms of a flash image: S19, S28 and S37 (srec_cat takes
# longer addresses wherever the image needs them, and writes a record count
# record), and Intel HEX, each from the binary placed at its origin.
srec_cat_forms() {
  local out="$1" origin="$2"
  if (( origin < 0x10000 )); then
    srec_cat "$out/fw.bin" -binary -offset "$origin" -o "$out/cat.s19" -address-length=2
    srec_cat "$out/fw.bin" -binary -offset "$origin" -o "$out/cat.s28" -address-length=3
  fi
  srec_cat "$out/fw.bin" -binary -offset "$origin" -o "$out/cat.s37" -address-length=4
  srec_cat "$out/fw.bin" -binary -offset "$origin" -o "$out/cat.hex" -intel
}

# A Cortex-M application linked with its flash at `origin`.
cortex_m() {
  local name="$1" origin="$2" version="$3"
  shift 3
  local out="$corpus/$name"
  mkdir -p "$out"
  cat >"$work/$name.ld" <<EOF
MEMORY
{
  FLASH (rx) : ORIGIN = $origin, LENGTH = 256K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}
INCLUDE cortexm.ld
EOF
  arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -Os -ffunction-sections -fdata-sections \
    --specs=nano.specs -nostartfiles -DCORPUS_VERSION="\"$version\"" "$@" \
    -L"$src" -T "$work/$name.ld" -Wl,--gc-sections -o "$out/fw.elf" "$src/cortexm.c"
  arm-none-eabi-strip -o "$out/fw-stripped.elf" "$out/fw.elf"
  no_sections "$out/fw.elf" "$out/fw-nosections.elf"
  # From inside the folder: the S0 header that objcopy writes names the file
  # as given.
  (cd "$out" && arm-none-eabi-objcopy -O binary fw.elf fw.bin &&
    arm-none-eabi-objcopy -O srec fw.elf fw.srec && arm-none-eabi-objcopy -O ihex fw.elf fw.hex)
  srec_cat_forms "$out" "$origin"
  echo "$name $origin" >>"$corpus/cases.txt"
}

# An AVR application with EEPROM data: the whole ELF (its .eeprom section at
# 0x810000), and the flash part as avr-objcopy -R .eeprom makes it.
avr() {
  local name="$1" version="$2"
  local out="$corpus/$name"
  mkdir -p "$out"
  avr-gcc -mmcu=atmega328p -Os -DCORPUS_VERSION="\"$version\"" -o "$out/fw.elf" "$src/avr.c"
  no_sections "$out/fw.elf" "$out/fw-nosections.elf"
  local flash=(-R .eeprom -R .fuse -R .lock -R .signature)
  (cd "$out" && avr-objcopy "${flash[@]}" fw.elf fw-flash.elf &&
    avr-objcopy "${flash[@]}" -O binary fw.elf fw.bin &&
    avr-objcopy "${flash[@]}" -O srec fw.elf fw.srec &&
    avr-objcopy "${flash[@]}" -O ihex fw.elf fw.hex) 2>&1 |
    grep -v 'Empty loadable segment' >&2 || true
  srec_cat_forms "$out" 0
  echo "$name 0x0" >>"$corpus/cases.txt"
}

rm -rf "$corpus"/cm-* "$corpus"/avr-* "$corpus"/host
rm -f "$corpus/cases.txt"
cortex_m cm-flash0 0x0 "CM flash0 1.0.0"
# Its object file, not yet linked: no firmware either.
arm-none-eabi-gcc -mcpu=cortex-m3 -mthumb -Os -DCORPUS_VERSION='"CM flash0 1.0.0"' -c \
  -o "$corpus/cm-flash0/fw.o" "$src/cortexm.c"
cortex_m cm-flash08 0x08000000 "CM flash08 1.0.0"
cortex_m cm-flash08-200 0x08000200 "CM boot block 1.0.0"
cortex_m cm-two-sector 0x0 "CM two sectors 1.0.0" -DCORPUS_LARGE
avr avr-eemem "AVR eemem 1.0.0"

# Programs for the host, one position-independent and one not.
mkdir -p "$corpus/host"
gcc -O2 -DCORPUS_VERSION='"Host 1.0.0"' -o "$corpus/host/pie.elf" "$src/host.c"
gcc -O2 -no-pie -DCORPUS_VERSION='"Host 1.0.0"' -o "$corpus/host/no-pie.elf" "$src/host.c"
strip "$corpus/host/pie.elf" "$corpus/host/no-pie.elf"
find "$corpus" -type f -exec chmod a-x {} +

echo "make-image-corpus: $(find "$corpus" -type f ! -path "$src/*" | wc -l) files in $corpus"
