#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: small valid inputs of each
kind (S-record files, frames, unit answers, request sequences), so that the
fuzzers start from inputs that reach deep into the code. Run from anywhere;
the seeds are committed, this is how they were made."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def crc8(data, crc=0):
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8C if crc & 1 else crc >> 1
    return crc


def frame(t, payload):
    body = bytes([t, len(payload) >> 8, len(payload) & 0xFF]) + bytes(payload)
    return b"\xAA\xBF" + body + bytes([crc8(body)])


def srec(kind, addr, data):
    nAddr = {"0": 2, "1": 2, "2": 3, "3": 4, "7": 4, "8": 3, "9": 2}[kind]
    body = [nAddr + len(data) + 1] + list(addr.to_bytes(nAddr, "big")) + list(data)
    return "S" + kind + "".join("%02X" % b for b in body) + "%02X" % (0xFF - (sum(body) & 0xFF))


def srec_file(image, kind="2", origin=0, per_line=32, end="\n"):
    lines = [srec("0", 0, b"HDR")]
    for i in range(0, len(image), per_line):
        lines.append(srec(kind, origin + i, image[i:i + per_line]))
    lines.append(srec({"2": "8", "3": "7", "1": "9"}[kind], 0, b""))
    return end.join(lines) + end


def image(n, version):
    img = bytearray((i * 7) & 0xFF for i in range(n))
    if version:
        text = b"@(#)" + version.encode().ljust(52, b" ")
        img[16:16 + len(text)] = text
    return bytes(img)


def put(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


def u32(n):
    return (n & 0xFFFFFFFF).to_bytes(4, "big")


def reply(payload, t=0x01, mode=0):
    # FuzzDevice: mode, type, 16-bit length, bytes.
    return bytes([mode, t, len(payload) >> 8, len(payload) & 0xFF]) + bytes(payload)


img = image(300, "Demo 1.2.3")
good = srec_file(img)
for target in ("fuzz_image_loader", "fuzz_srecord_reader"):
    put(target, "s2_lf", good)
    put(target, "s3_crlf", srec_file(img, "3", 0x1000, 16, "\r\n"))
    put(target, "s2_cr_origin", srec_file(img, "2", 0x20000, 40, "\r"))
    lines = good.split("\n")
    lines[3] = lines[3][:-2] + "00"
    put(target, "bad_checksum", "\n".join(lines))
    put(target, "short_record", srec("0", 0, b"H") + "\nS214000000AABB\n")
    put(target, "head_mid_line", srec("0", 0, b"H") + "\n  " + srec("2", 0, b"@(#)abc") + "\n")
    put(target, "below_origin", srec_file(img[:64], "2", 0x100) + srec("2", 0x80, b"xy") + "\n")
    put(target, "end_of_image", srec("0", 0, b"H") + "\n" + srec("2", 0, b"a") + "\n" +
        srec("2", 0x1FFFF0, bytes(16)) + "\n")
    put(target, "sparse_sector", srec_file(img[:32]) + srec("2", 0x10000, bytes(16)) + "\n")
    put(target, "high_address_bits", srec_file(img[:64], "3", 0x08000000) +
        srec("3", 0x08200000, b"w") + "\n")
    put(target, "s1_beside_s2", srec_file(img[:64]) + srec("1", 0x40, b"s1") + "\n")
    put(target, "gap_and_overlap", srec_file(img[:64]) + srec("2", 0x50, b"g") + "\n" +
        srec("2", 0x20, b"o") + "\n")

wide = bytearray()
for c in "@(#)Wide 1.0":
    wide += bytes([0, ord(c)])
put("fuzz_version_scan", "byte_start", u32(400) + b"\x00" + u32(0) + image(200, "Scan 1"))
put("fuzz_version_scan", "wide_end", u32(0x7FFFFFFF) + b"\x01" + u32(0) + bytes(30) + wide)
put("fuzz_version_scan", "byte_anywhere", u32(0) + b"\x82" + u32(123456) + image(120, "Mid"))

ack = frame(0x01, [0])
version = frame(0x07, [0, 4, 0, 3, 0, 2, 0, 1])
record = bytes(u32(300) + u32(~300) + b"\x00\x01\x00\x42" + b"App one".ljust(52, b" "))
table = frame(0x04, record + bytes(64))
put("fuzz_frame_parser", "frames", b"\x00\x07" + ack + version + table)
put("fuzz_frame_parser", "noise_split", b"\x41\x33" + b"\xAA\xAA\x00" + ack + b"\x13\xAA" + frame(0x02, b"") + ack)
put("fuzz_frame_parser", "bad_crc", b"\xFD\x01" + ack[:-1] + b"\x00" + version)

for n, ops in ((1, 0x00), (2, 0x09), (4, 0x3A)):
    records = b"".join(bytes(u32(100 * i) + u32(~(100 * i)) + b"\x00" + bytes([i == 0]) + b"\x00\x10" +
                             ("Slot %d" % i).encode().ljust(52, b"\x00")) for i in range(n))
    put("fuzz_slot_table", "table_%d" % n, record + bytes([ops]) + reply(records, 0x04) +
        reply([0]) + reply(records, 0x04) + reply([0]) + reply([0, 1, 0, 2, 0, 3, 0, 4], 0x07))
put("fuzz_slot_table", "too_many", record + b"\x08" + reply(bytes(320), 0x04) + reply(bytes(10), 0x04))
put("fuzz_slot_table", "raw_split", record + b"\x10" + reply(table, 0, 0x21) + reply(ack, 0, 0x05))

versions = b"Bootloader 1.0.0.0\rApp A\rApp B\rSlot 2 empty\r$End"
put("fuzz_legacy_answers", "listing", bytes([0x1B, 4]) + b"0101" + reply(b"\x06") + reply(versions) +
    reply(b"\x06") + reply(b"\x06") + reply(b"010\r") + reply(b"12AB34cdEF01\r") + reply(b"\x06") +
    reply(b"K"))
put("fuzz_legacy_answers", "wake_up", bytes([0x09, 0]) + reply(b"\x15") + reply(b"\r\nOK\r\n") +
    reply(b"$End\r\r") + reply(b"") + reply(b"\r\nOK\r\n"))


def op(t, payload):
    # fuzz_packet_unit: a framed request; the op byte chooses the type.
    code = {1: 1, 2: 5, 3: 9, 4: 13, 5: 17, 6: 21, 7: 25, 0x10: 37, 0x11: 41, 0x12: 45}[t]
    return bytes([code, len(payload) >> 8, len(payload) & 0xFF]) + bytes(payload)


def unlock(words, mask=0x5A):
    crc = 0
    for w in (2, 1, 3, 0):
        crc = crc8([(words[w] >> 8) & 0xFF, words[w] & 0xFF], crc)
    return crc8([mask], crc)


data = bytes(range(64))
sector = data + b"\xFF" * (65536 - 64)
put("fuzz_packet_unit", "download", bytes([4, 1, 0]) + op(7, b"") + op(4, b"") + op(1, [0, 1]) +
    op(6, [6]) + op(6, [6]) + op(2, u32(0) + data) + op(3, [0, crc8(sector)]) + op(5, record) +
    op(4, b""))
u = unlock([1, 0, 1, 2])
put("fuzz_packet_unit", "boot_update", bytes([3, 1, 0]) + op(0x10, [u]) + op(2, u32(0) + data) +
    op(0x12, [crc8(sector), u, 0]) + op(0x11, [crc8(sector), u]))
put("fuzz_packet_unit", "raw_noise_close", bytes([5, 9, 2]) + b"\x00\x00\x05\xAA\xBF\x01\x02" +
    op(1, [1, 2]) + op(2, u32(0) + data) + op(2, u32(64) + data) + b"\x02\x00\x00")


def feed(b):
    out = b""
    for i in range(0, len(b), 63):
        part = b[i:i + 63]
        out += bytes([len(part) << 2]) + part
    return out


put("fuzz_text_unit", "queries", bytes([4, 7]) + feed(b"#dnld\r\x05?!S") + b"\x02")
put("fuzz_text_unit", "download", bytes([0x14, 40, 7]) + feed(b"\x05a\x78\x08\xAA" + bytes(range(128))) +
    b"\x02" + feed(b"!S"))
put("fuzz_text_unit", "asleep", bytes([0x0B, 3]) + feed(b"\x05#dn") + b"\x02" + feed(b"#dnld\r\x05b") +
    b"\x07\x03")
