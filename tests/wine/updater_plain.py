#!/usr/bin/env python3
"""Runs the real updater under Wine's own SetupAPI and HID, in a prefix with nothing of ours.

Usage: updater_plain.py CONFIG_JSON no_device|planted_dlls_not_loaded|windows_7_fallback_loads_system_dlls

Wine's HID stack lists virtual devices of its own (vendor 845e), none of
them the ZRM device, so the program opens them, finds another identity,
and ends in "no device found". In planted_dlls_not_loaded the exe runs from
a Downloads folder that also holds a hid.dll and a setupapi.dll of ours;
they leave a marker file when loaded, and the program must not load them,
under Wine's default DLL load order nor with native DLLs preferred.
windows_7_fallback_loads_system_dlls runs the same loader from the same
folder with LOAD_LIBRARY_SEARCH_SYSTEM32 refused, as Windows 7 without
KB2533623 refuses it (fallback_load_probe.exe): its fallback must load the
system's DLLs all the same.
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


def plant_in_downloads(config, scratch, programs):
    """A Downloads folder holding copies of PROGRAMS and the planted hid.dll and setupapi.dll:
    (its programs' paths, the markers the planted DLLs leave when loaded)."""
    downloads = os.path.join(scratch, "Downloads")
    os.mkdir(downloads)
    copies = []
    for program, name in programs:
        copies.append(os.path.join(downloads, name or os.path.basename(program)))
        shutil.copy(program, copies[-1])
    planted = {"hid.dll": config.marker_hid, "setupapi.dll": config.marker_setupapi}
    for name, built in planted.items():
        shutil.copy(built, os.path.join(downloads, name))
    return copies, {name: os.path.join(downloads, name + ".loaded") for name in planted}


def load_order_rows(env, scratch, markers):
    """Each row of LOAD_ORDERS with the environment for it and a folder of its own; no marker left from before."""
    for label, overrides, careless_gets in LOAD_ORDERS:
        print(f"load order: {label}")
        row = os.path.join(scratch, label.replace(" ", "_").replace("'", ""))
        os.mkdir(row)
        for marker in markers.values():
            if os.path.exists(marker):
                os.remove(marker)
        yield label, dict(env, WINEDLLOVERRIDES=overrides) if overrides else env, row, careless_gets


def planted_dlls_not_loaded(config, env, scratch):
    (exe, probe), markers = plant_in_downloads(config, scratch, [(config.updater, UPDATER_EXE_NAME),
                                                                 (config.load_probe, None)])
    planted = list(markers)
    check_wine_lists_other_devices(config, env, scratch)

    for label, run_env, row, careless_gets in load_order_rows(env, scratch, markers):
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


HID_GUID = "{4d1e55b2-f16f-11cf-88cb-001111000030}"


def windows_7_fallback_loads_system_dlls(config, env, scratch):
    (probe,), markers = plant_in_downloads(config, scratch, [(config.fallback_load_probe, None)])
    for label, run_env, row, _ in load_order_rows(env, scratch, markers):
        status, listing = run_to_file([config.wine, probe], run_env, os.path.join(row, "fallback_load_probe.txt"),
                                      timeout=60)
        print("fallback_load_probe in Downloads:\n" + listing)
        assert status == 0, f"{label}: fallback_load_probe ended with status {status}"
        lines = listing.replace("\r\n", "\n").splitlines()
        loaded = [name for name, marker in markers.items() if os.path.exists(marker)]
        assert not loaded, f"{label}: the fallback loaded the planted {', '.join(loaded)}"
        system = next(line for line in lines if line.startswith("system directory ")).split(" ", 2)[2]
        for name in markers:
            module = next(line for line in lines if line.startswith(name + ": ")).split(": ", 1)[1]
            assert module.lower() == f"{system}\\{name}".lower(), f"{label}: {name} is {module}, not the system's"
        assert f"HID GUID {HID_GUID}" in lines, f"{label}: HidD_GetHidGuid did not give the HID GUID"
        assert "SetupDiGetClassDevsA ok" in lines, f"{label}: SetupDiGetClassDevsA failed"
        # The fallback was what loaded them: each library asked for with the flag (hid.dll first, for the
        # HID GUID), refused, then loaded by its full path in the system directory, its own imports from
        # there too.
        calls = [line for line in lines if line.startswith("LoadLibraryExA ")]
        expected = [line for name in ("hid.dll", "setupapi.dll")
                    for line in (f"LoadLibraryExA {name} 0x800 refused", f"LoadLibraryExA {system}\\{name} 0x8 loaded")]
        assert calls == expected, f"{label}: the loader's calls differ:\n{calls}\nexpected\n{expected}"


CASES = {"no_device": no_device, "planted_dlls_not_loaded": planted_dlls_not_loaded,
         "windows_7_fallback_loads_system_dlls": windows_7_fallback_loads_system_dlls}


def main():
    run_named_case(CASES, lambda config, name, case: case(config, config.test_env("plain"), config.scratch(name)))


if __name__ == "__main__":
    main()
