#!/usr/bin/env python3
"""Runs the real updater under Wine's own SetupAPI and HID, in a prefix with nothing of ours.

Usage: updater_plain.py CONFIG_JSON no_device|planted_dlls_not_loaded

Wine's HID stack lists virtual devices of its own (vendor 845e), none of
them the ZRM device, so the program opens them, finds another identity,
and ends in "no device found". In planted_dlls_not_loaded the exe runs from
a Downloads folder that also holds a hid.dll and a setupapi.dll of ours;
they leave a marker file when loaded, and the program must not load them,
under Wine's default DLL load order nor with native DLLs preferred.
"""
import os
import re
import shutil
import sys

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
from wine_env import banner, run_named_case, NOT_FOUND, UPDATER_EXE_NAME, Program, crlf, hold_then_end, run_to_file, show

DEVICE_ID = "vid 16c0 pid 0478"


def check_wine_lists_other_devices(config, env, scratch):
    """Wine's HID stack presents interfaces that open and are not the device: the program has to pass them over."""
    _, listing = run_to_file([config.wine, config.hid_list], env, os.path.join(scratch, "hid_list.txt"), timeout=60)
    others = [line for line in listing.splitlines() if " open ok vid " in line]
    assert others, f"Wine's HID stack lists no interface that opens:\n{listing}"
    assert not [line for line in others if line.endswith(DEVICE_ID)], f"the device itself is listed:\n{listing}"
    print("Wine's HID interfaces:\n" + "\n".join(others))
    return others


def run_to_not_found(config, exe, env, scratch):
    """Runs EXE to its not-found message and checks its exact output and its hold."""
    program = Program(config, [exe], env)
    try:
        # The last line of the message; the blank line after it may stay in msvcrt's buffer during the hold.
        last = crlf(NOT_FOUND.rstrip("\n").rsplit("\n", 1)[1] + "\n")
        assert program.wait_until(lambda p: last in p.err, timeout=60), "no not-found message within 60 s"
        hold_then_end(program, "its not-found message")
        assert program.out == crlf(banner(config)), "stdout differs"
        assert program.err == crlf(NOT_FOUND), "stderr differs"
    except BaseException:
        show("stdout", program.out)
        show("stderr", program.err)
        raise
    finally:
        program.kill()
        program.save(scratch)


def check_each_identity_asked(config, env, scratch, interfaces):
    """Runs the program again with Wine tracing its hid.dll: it asked every interface that opens for its identity."""
    traced = os.path.join(scratch, "traced")
    os.mkdir(traced)
    program = Program(config, [config.updater], dict(env, WINEDEBUG="trace+hid"))
    try:
        assert program.wait_until(lambda p: crlf(NOT_FOUND.rstrip("\n")) in p.err, timeout=60), \
            "no not-found message within 60 s"
    finally:
        program.end()
        program.save(traced)
    asked = re.findall(rb":trace:hid:HidD_GetAttributes\b", program.err)
    assert len(asked) == len(interfaces), \
        f"the program asked {len(asked)} interfaces for their identity, not the {len(interfaces)} that open"


def no_device(config, env, scratch):
    interfaces = check_wine_lists_other_devices(config, env, scratch)
    run_to_not_found(config, config.updater, env, scratch)
    check_each_identity_asked(config, env, scratch, interfaces)


# Each row: a DLL load order to run under, and which planted DLLs a program
# that loads them the plain way (by bare name) gets under it.
LOAD_ORDERS = [
    # Wine's own order: it prefers its built-in setupapi.dll even when one
    # lies beside the exe, but takes a hid.dll from there.
    ("Wine's default", None, ["hid.dll"]),
    # Native DLLs first, as Windows searches the exe's folder first for any
    # DLL outside its KnownDLLs: a careless loader gets both planted ones.
    ("native first", "setupapi,hid=n,b", ["hid.dll", "setupapi.dll"]),
]


def planted_dlls_not_loaded(config, env, scratch):
    downloads = os.path.join(scratch, "Downloads")
    os.mkdir(downloads)
    exe = os.path.join(downloads, UPDATER_EXE_NAME)
    shutil.copy(config.updater, exe)
    probe = os.path.join(downloads, os.path.basename(config.load_probe))
    shutil.copy(config.load_probe, probe)
    planted = {"hid.dll": config.marker_hid, "setupapi.dll": config.marker_setupapi}
    for name, built in planted.items():
        shutil.copy(built, os.path.join(downloads, name))
    markers = {name: os.path.join(downloads, name + ".loaded") for name in planted}
    check_wine_lists_other_devices(config, env, scratch)

    for label, overrides, careless_gets in LOAD_ORDERS:
        print(f"load order: {label}")
        run_env = dict(env, WINEDLLOVERRIDES=overrides) if overrides else env
        row = os.path.join(scratch, label.replace(" ", "_").replace("'", ""))
        os.mkdir(row)
        for marker in markers.values():
            if os.path.exists(marker):
                os.remove(marker)

        run_to_not_found(config, exe, run_env, row)
        loaded = [name for name, marker in markers.items() if os.path.exists(marker)]
        assert not loaded, f"{label}: the program loaded the planted {', '.join(loaded)}"

        # The planted DLLs are live: the probe, from the same folder, loads
        # them by bare name as an import table would, and they leave markers.
        _, listing = run_to_file([config.wine, probe, *planted], run_env, os.path.join(row, "load_probe.txt"),
                                 timeout=60)
        print("load_probe in Downloads:\n" + listing)
        for name in careless_gets:
            assert "Downloads\\" + name in listing, f"{label}: the probe did not get the planted {name}"
            assert os.path.exists(markers[name]), f"{label}: the planted {name} left no marker when loaded"
            with open(markers[name], "rb") as f:
                assert f.read().endswith(b"\\load_probe.exe"), f"{label}: the {name} marker does not name the probe"


CASES = {"no_device": no_device, "planted_dlls_not_loaded": planted_dlls_not_loaded}


def main():
    run_named_case(CASES, lambda config, name, case: case(config, config.test_env("plain"), config.scratch(name)))


if __name__ == "__main__":
    main()
