#!/usr/bin/env python3
"""The reports a web page's run sent, held against the release as Debian's
python3-intelhex reads it: block 0, then every block that holds a firmware
byte other than 0xFF, in address order; each 1,088 bytes after the report
ID (3 address bytes, little-endian, 61 zeros, the block's 1,024 bytes).

Usage: check_reports.py RELEASE.hex REPORTS.bin
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "image"))
from independent_reader import CODE_SPACE_SIZE, code_space_after_update, read_release  # noqa: E402

BLOCK = 1024
HEADER = 64


def expected_reports(release):
    present, _ = read_release(release)
    flash = code_space_after_update(release)
    reports = []
    for address in range(0, CODE_SPACE_SIZE, BLOCK):
        block = flash[address:address + BLOCK]
        held = any(present[address:address + BLOCK]) if address < len(present) else False
        if address != 0 and not (held and block != b"\xff" * BLOCK):
            continue
        reports.append(address.to_bytes(3, "little") + bytes(HEADER - 3) + block)
    return reports


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    expected = expected_reports(sys.argv[1])
    with open(sys.argv[2], "rb") as f:
        sent = f.read()
    size = HEADER + BLOCK
    if len(sent) % size:
        sys.exit(f"FAIL: {len(sent)} bytes of reports is not a whole number of {size}-byte reports")
    reports = [sent[i:i + size] for i in range(0, len(sent), size)]
    if len(reports) != len(expected):
        sys.exit(f"FAIL: {len(reports)} reports sent, the release has {len(expected)} blocks to send")
    for n, (got, want) in enumerate(zip(reports, expected), 1):
        if got != want:
            at = next(i for i, (a, b) in enumerate(zip(got, want)) if a != b)
            sys.exit(f"FAIL: report {n} (block 0x{int.from_bytes(want[:3], 'little'):05X}) differs at byte {at}: "
                     f"sent 0x{got[at]:02X}, the release has 0x{want[at]:02X}")
    print(f"ok: all {len(reports)} reports are the release's blocks (python3-intelhex)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
