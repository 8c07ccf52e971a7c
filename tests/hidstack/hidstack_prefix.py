#!/usr/bin/env python3
"""Makes a Wine prefix for the tests on Wine's own HID stack, or stops its wineserver.

Usage: hidstack_prefix.py CONFIG_JSON setup|cleanup win32|wow64

setup makes the prefix afresh: "win32" a 32-bit one (WINEARCH=win32),
"wow64" Wine's default 64-bit one, where the 32-bit updater runs under
WoW64. It stops the wineserver that wineboot started (while that one runs,
the service database stays locked and an installed driver would not
start), then starts a persistent wineserver that stays until cleanup, and
waits until Wine's own HID devices are listed. Each test installs its
virtual devices itself (updater_hidstack.py). The relay trace, when a test
turns it on, is limited to the calls that show which devices the program
opens, asks and closes.
"""
import os
import sys
import time

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
from prefix import cleanup, make_afresh, mark_ready, wait_for_hid_devices
from wine_env import Config, run_quietly

PREFIXES = ("win32", "wow64")
RELAY_INCLUDE = ";".join(f"{dll}.{name}" for dll in ("kernel32", "kernelbase")
                         for name in ("CreateFileA", "CloseHandle")) + ";hid.HidD_GetAttributes"


def setup(config, name):
    prefix = config.prefix(name)
    env = config.env(name)
    start = time.monotonic()
    make_afresh(config, name, **({"WINEARCH": "win32"} if name == "win32" else {}))
    wow = os.path.isdir(os.path.join(prefix, "drive_c", "windows", "syswow64"))
    if wow != (name == "wow64"):
        sys.exit(f"{prefix} is {'' if wow else 'not '}a 64-bit prefix" +
                 ("" if wow else " (is wine64 installed?)"))

    run_quietly([config.wineserver, "-p"], env, timeout=60)
    status = run_quietly([config.wine, "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude",
                          "/d", RELAY_INCLUDE, "/f"], env, timeout=120)
    if status != 0:
        sys.exit(f"wine reg add RelayInclude failed with status {status}")
    scratch = config.scratch("prefix-" + name)
    wait_for_hid_devices(config, env, scratch)
    mark_ready(config, name, start)


def main():
    if len(sys.argv) != 4 or sys.argv[2] not in ("setup", "cleanup") or sys.argv[3] not in PREFIXES:
        sys.exit(__doc__)
    config = Config(sys.argv[1])
    action, name = sys.argv[2], sys.argv[3]
    if action == "setup":
        setup(config, name)
    else:
        cleanup(config, name)


if __name__ == "__main__":
    main()
