#!/usr/bin/env python3
"""Writes the seed corpora of the image reader fuzz targets: small Intel HEX,
ELF, raw binary and S-record files, good ones in each line-end style and some
with one fault each. Run from anywhere; the seeds are committed, this is how
they were made."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def hexrec(t, addr, data, lower=False):
    body = [len(data), addr >> 8 & 0xFF, addr & 0xFF, t] + list(data)
    body.append(-sum(body) & 0xFF)
    text = ":" + "".join("%02X" % b for b in body)
    return text.lower() if lower else text


def srec(kind, addr, data):
    n = {"0": 2, "1": 2, "2": 3, "3": 4, "5": 2, "6": 3, "7": 4, "8": 3, "9": 2}[kind]
    body = [n + len(data) + 1] + list(addr.to_bytes(n, "big")) + list(data)
    return "S" + kind + "".join("%02X" % b for b in body) + "%02X" % (0xFF - (sum(body) & 0xFF))


def elf(is64, big, segments, entry=0):
    e = ">" if big else "<"
    word = "Q" if is64 else "I"
    header = 64 if is64 else 52
    ph = 56 if is64 else 32
    data_at = header + ph * len(segments)
    ident = b"\x7fELF" + bytes([2 if is64 else 1, 2 if big else 1, 1]) + bytes(9)
    out = ident + struct.pack(e + "HHI" + word + word + word + "IHHHHHH", 2, 0, 1, entry,
                              header, 0, 0, header, ph, len(segments), 0, 0, 0)
    blobs = b""
    for ptype, paddr, data, extra in segments:
        off = data_at + len(blobs)
        if is64:
            out += struct.pack(e + "IIQQQQQQ", ptype, 5, off, paddr, paddr, len(data),
                               len(data) + extra, 4)
        else:
            out += struct.pack(e + "IIIIIIII", ptype, off, paddr, paddr, len(data),
                               len(data) + extra, 5, 4)
        blobs += bytes(data)
    return out + blobs


def write(target, name, content):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(content.encode("latin-1") if isinstance(content, str) else content)


data = list(range(32))
hex_lines = [hexrec(4, 0, [0x08, 0x00]), hexrec(0, 0, data[:16]), hexrec(0, 0x10, data[16:]),
             hexrec(2, 0, [0x10, 0x00]), hexrec(0, 4, [0xAB, 0xCD]),
             hexrec(5, 0, [0x08, 0, 1, 1]), hexrec(3, 0, [0x12, 0x34, 0, 0x10]), hexrec(1, 0, [])]
for end, tag in (("\n", "lf"), ("\r\n", "crlf"), ("\r", "cr")):
    write("fuzz_intel_hex", "all_types_" + tag, end.join(hex_lines) + end)
write("fuzz_intel_hex", "lower_case", "\n".join(l.lower() for l in hex_lines) + "\n")
write("fuzz_intel_hex", "overlap",
      "\n".join([hexrec(0, 0, [1, 2, 3, 4]), hexrec(0, 2, [9, 9]), hexrec(1, 0, [])]) + "\n")
write("fuzz_intel_hex", "bad_checksum", hex_lines[1][:-2] + "00\n" + hex_lines[-1] + "\n")
write("fuzz_intel_hex", "no_end", hex_lines[1] + "\n")
write("fuzz_intel_hex", "after_end", hex_lines[-1] + "\n" + hex_lines[1] + "\n")

for is64 in (False, True):
    for big in (False, True):
        name = "elf%d_%s" % (64 if is64 else 32, "big" if big else "little")
        write("fuzz_elf_reader", name,
              elf(is64, big, [(1, 0x08000000, data, 0), (4, 0x500, [1, 2], 0),
                               (1, 0x20000000, [], 64), (1, 0x08000100, data[:8], 16)],
                  0x08000009))
write("fuzz_elf_reader", "no_load", elf(False, False, [(4, 0, [1], 0)]))
write("fuzz_elf_reader", "overlapping", elf(True, False, [(1, 0x100, data, 0), (1, 0x110, data, 0)]))

write("fuzz_binary_reader", "plain", bytes([0, 0, 0, 0x40, 0]) + bytes(data))
write("fuzz_binary_reader", "top_of_space", bytes([1, 0, 0, 0, 0x10]) + bytes(data))
write("fuzz_binary_reader", "limit", bytes([2, 0, 0, 0, 0, 8]) + bytes(data))
write("fuzz_binary_reader", "hex_inside", bytes(5) + ("\n".join(hex_lines) + "\n").encode())
write("fuzz_binary_reader", "elf_inside", bytes(5) + elf(False, True, [(1, 0x1000, data, 0)]))
write("fuzz_binary_reader", "srec_inside", bytes(5) + (srec("3", 0x1000, data) + "\n").encode())

s_lines = [srec("0", 0, b"hdr"), srec("2", 0x1000, data[:16]), srec("2", 0x1010, data[16:]),
           srec("3", 0x08000000, data[:4]), srec("2", 0x1008, [7, 7]), srec("8", 0, [])]
for end, tag in (("\n", "lf"), ("\r\n", "crlf"), ("\r", "cr")):
    write("fuzz_srecord_image", "runs_" + tag, end.join(s_lines) + end)
write("fuzz_srecord_image", "s1_data", srec("1", 0x10, [1, 2]) + "\n")
write("fuzz_srecord_image", "bad_checksum", s_lines[1][:-2] + "00\n")

# Whole and half files, and what stands before the first record.
counted = [srec("0", 0, b"hdr"), srec("1", 0xFFF0, data[:16]), srec("2", 0x10000, data[16:]),
           srec("5", 2, [])]
write("fuzz_srecord_image", "s1_s2_counted", "\n".join(counted) + "\n")
write("fuzz_srecord_image", "bom_comments",
      "\xef\xbb\xbf; made by hand\n\n" + "\n".join(s_lines) + "\n")
write("fuzz_srecord_image", "lower_case", "\n".join(l.lower() for l in s_lines) + "\n")
write("fuzz_srecord_image", "cut_short", "\n".join(s_lines[:3]) + "\n")
write("fuzz_srecord_image", "count_mismatch", "\n".join(counted[:-1] + [srec("5", 7, [])]) + "\n")
write("fuzz_srecord_image", "data_after_end", "\n".join(s_lines + [s_lines[1]]) + "\n")
write("fuzz_intel_hex", "bom_comments", "\xef\xbb\xbf# map: fw.map\n" + "\n".join(hex_lines) + "\n")
write("fuzz_intel_hex", "segment_wrap",
      "\n".join([hexrec(2, 0, [0x12, 0x34]), hexrec(0, 0xFFF8, data[:16]), hexrec(1, 0, [])]) + "\n")
write("fuzz_intel_hex", "linear_wrap",
      "\n".join([hexrec(4, 0, [0xFF, 0xFF]), hexrec(0, 0xFFF8, data[:16]), hexrec(1, 0, [])]) + "\n")

# Real toolchain output (tests/corpus): ELF read by its sections, and an ELF
# without section headers whose first segment holds the headers.
CORPUS = os.path.join(HERE, "..", "..", "tests", "corpus")
for target, name, path in (("fuzz_elf_reader", "avr_sections", "avr-eemem/fw-flash.elf"),
                           ("fuzz_elf_reader", "headers_in_segment",
                            "cm-flash08-200/fw-nosections.elf"),
                           ("fuzz_elf_reader", "avr_eeprom_segments", "avr-eemem/fw-nosections.elf")):
    with open(os.path.join(CORPUS, path), "rb") as f:
        write(target, name, f.read())

# The image check takes a first byte that chooses the format (0: auto).
for target, name in (("fuzz_srecord_image", "s1_s2_counted"), ("fuzz_srecord_image", "bom_comments"),
                     ("fuzz_srecord_image", "cut_short"), ("fuzz_intel_hex", "segment_wrap"),
                     ("fuzz_elf_reader", "avr_sections")):
    with open(os.path.join(HERE, target, name), "rb") as f:
        write("fuzz_image_check", target[len("fuzz_"):] + "_" + name, b"\0" + f.read())
write("fuzz_image_check", "text_no_image", "\0release notes\nversion 1.2\n")
