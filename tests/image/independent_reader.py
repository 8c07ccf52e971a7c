#!/usr/bin/env python3
"""The firmware release as Debian's python3-intelhex reads it, held against what our build made of it.

Usage: independent_reader.py arrays RELEASE.hex DUMP_COMMAND...
           The image arrays that DUMP_COMMAND (image_arrays_dump, natively,
           under Wine or under qemu-user) writes are the release's, address
           for address: the same addresses present, the same byte at each.
       independent_reader.py flash RELEASE.hex UPDATER_SIM_COMMAND...
           After a successful updater_sim run the simulated device's code
           space holds the release: its bytes, 0xFF everywhere else.

Our own Intel HEX reader is not used here, so a fault in it cannot agree
with itself. The Wine tests read the release through this module too.
"""
import os
import subprocess
import sys
import tempfile

IMAGE_SIZE = 0x36000
CODE_SPACE_SIZE = 0x40000


def read_release(path):
    """(present, data): IMAGE_SIZE bytes each, 1/0 per address and the byte there (0xFF where absent)."""
    try:
        from intelhex import IntelHex
    except ImportError:
        sys.exit(f"{sys.executable} cannot import intelhex: the independent reader of the release is Debian's "
                 "python3-intelhex (scripts/install-deps.sh installs it), for Debian's python3")
    # It checks every record's checksum and refuses overlapping data.
    release = IntelHex(path)
    present = bytearray(IMAGE_SIZE)
    data = bytearray(b"\xff" * IMAGE_SIZE)
    for address, byte in release.todict().items():
        if not isinstance(address, int):
            continue  # the start address record, which the image does not hold
        if not 0 <= address < IMAGE_SIZE:
            sys.exit(f"{path}: data at 0x{address:X}, outside the image")
        present[address] = 1
        data[address] = byte
    return bytes(present), bytes(data)


def code_space_after_update(path):
    """What the device holds after the whole release was written: its bytes, 0xFF elsewhere.

    A block the update skips holds no byte but 0xFF, so it reads the same either way.
    """
    _, data = read_release(path)
    return data + b"\xff" * (CODE_SPACE_SIZE - IMAGE_SIZE)


def first_difference(expected, actual):
    for address, (e, a) in enumerate(zip(expected, actual)):
        if e != a:
            return address, e, a
    return None


def check_same(what, expected, actual, failures):
    if len(actual) != len(expected):
        failures.append(f"{what}: {len(actual)} bytes, not {len(expected)}")
        return
    difference = first_difference(expected, actual)
    if difference is None:
        print(f"ok:   {what}: all {len(expected)} addresses agree")
    else:
        address, e, a = difference
        count = sum(1 for x, y in zip(expected, actual) if x != y)
        failures.append(f"{what}: {count} of {len(expected)} addresses differ, the first at 0x{address:05X}: "
                        f"the release has 0x{e:02X}, the build 0x{a:02X}")


def check_arrays(release, command):
    present, data = read_release(release)
    print(f"{release}: {sum(present)} addresses present (python3-intelhex)")
    with tempfile.TemporaryDirectory(prefix="independent-reader-") as scratch:
        # A name relative to the scratch folder, which a Windows program under Wine reads as well.
        status = subprocess.run([*command, "arrays.bin"], cwd=scratch, stdin=subprocess.DEVNULL,
                                timeout=120).returncode
        if status != 0:
            sys.exit(f"{' '.join(command)} failed with status {status}")
        with open(os.path.join(scratch, "arrays.bin"), "rb") as f:
            dumped = f.read()
    if len(dumped) != 2 * IMAGE_SIZE:
        sys.exit(f"the dump holds {len(dumped)} bytes, not 2 x {IMAGE_SIZE}")
    failures = []
    check_same("image_present", present, dumped[:IMAGE_SIZE], failures)
    check_same("image_bytes", data, dumped[IMAGE_SIZE:], failures)
    return failures


def check_flash(release, command):
    """COMMAND: updater_sim, after the emulator that runs it in a cross build."""
    expected = code_space_after_update(release)
    with tempfile.TemporaryDirectory(prefix="independent-reader-") as scratch:
        flash = os.path.join(scratch, "flash.bin")
        run = subprocess.run([*command, "--virtual-clock", "--flash-out", flash], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        if run.returncode != 0:
            sys.exit(f"updater_sim exited with status {run.returncode}: {run.stderr.decode(errors='replace')}")
        with open(flash, "rb") as f:
            held = f.read()
    failures = []
    check_same("the simulated device's code space", expected, held, failures)
    return failures


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("arrays", "flash"):
        sys.exit(__doc__)
    what, release, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures = check_arrays(release, command) if what == "arrays" else check_flash(release, command)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
