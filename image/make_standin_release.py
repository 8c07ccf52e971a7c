#!/usr/bin/env python3
"""Writes the stand-in firmware release: the geometry of release 8.43, made-up content.

The stand-in lets the project build and test without the real firmware. It is
deterministic: the same script always writes the same file.

  one run of defined bytes, 0x00000 to 0x352E3 (217,828 bytes)
  the first two little-endian words 0x20008000 (initial stack) and 0x000001BD (reset)
  every 1,024-byte block holds some byte other than 0xFF
  16 data bytes per record, extended linear address records, a start address record

Usage: make_standin_release.py OUTPUT.hex
"""
import struct
import sys

END = 0x352E4
BLOCK = 1024


def content():
    data = bytearray(struct.pack("<II", 0x20008000, 0x000001BD))
    # Exception vectors pointing into the code, then pseudo-random "code".
    for i in range(2, 48):
        data += struct.pack("<I", 0x000001BD + 2 * i)
    state = 0x843
    while len(data) < END:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        data.append((state >> 16) & 0xFF)
    del data[END:]
    for start in range(0, END, BLOCK):
        if all(b == 0xFF for b in data[start:start + BLOCK]):
            data[start] = 0x00
    return bytes(data)


def record(kind, offset, payload):
    body = bytes([len(payload), offset >> 8, offset & 0xFF, kind]) + payload
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper() + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_standin_release.py OUTPUT.hex")
    data = content()
    lines = []
    upper = None
    for address in range(0, len(data), 16):
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(record(0x04, 0, struct.pack(">H", upper)))
        lines.append(record(0x00, address & 0xFFFF, data[address:address + 16]))
    lines.append(record(0x05, 0, struct.pack(">I", 0x000001BD)))
    lines.append(record(0x01, 0, b""))
    with open(sys.argv[1], "w", newline="\n") as out:
        out.writelines(lines)


if __name__ == "__main__":
    main()
