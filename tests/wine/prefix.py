#!/usr/bin/env python3
"""Makes a Wine prefix of the build tree for the Wine tests, or stops its wineserver.

Usage: prefix.py CONFIG_JSON setup|cleanup e2e|plain|hold

setup makes the prefix afresh: "e2e" gets the stand-in setupapi.dll and
hid.dll in its system32 and an AppDefaults DllOverrides key that makes only
the updater's exe prefer them (Wine's own processes keep the built-in
SetupAPI); "plain" is left as wineboot made it; "hold" is made like "e2e",
for the runs that hold their full 600 s. Then it starts a wineserver
that stays until cleanup, and the prefix's services with their output on
/dev/null, so that the tests' own runs start no service that could hold
their pipes.
"""
import os
import shutil
import subprocess
import sys
import time

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
from wine_env import OVERRIDE_KEY, Config, run_quietly, run_to_file

# The prefixes that get the stand-in setupapi.dll and hid.dll.
STANDIN_PREFIXES = ("e2e", "hold")


def stop_server(config, env):
    run_quietly([config.wineserver, "-k"], env, timeout=60)
    try:
        run_quietly([config.wineserver, "-w"], env, timeout=60)
    except subprocess.TimeoutExpired:
        print("wineserver -w did not return within 60 s")


def cleanup(config, name):
    """Stops the prefix's wineserver, and with it the services, for good."""
    if os.path.exists(config.ready_file(name)):
        os.remove(config.ready_file(name))
    stop_server(config, config.env(name))
    print(f"stopped the wineserver of {config.prefix(name)}")


def system32(prefix):
    # 32-bit DLLs live in syswow64 in a prefix that also runs 64-bit programs.
    windows = os.path.join(prefix, "drive_c", "windows")
    wow = os.path.join(windows, "syswow64")
    return wow if os.path.isdir(wow) else os.path.join(windows, "system32")


def start_services(config, env):
    """Starts a wineserver that stays until cleanup, and with a first program the prefix's services."""
    run_quietly([config.wineserver, "-p"], env, timeout=60)
    run_quietly([config.wine, "reg", "query", r"HKCU\Software\Wine"], env, timeout=120)


# How long Wine's HID stack may take to list its own devices.
HID_DEVICES_SECONDS = 60


def wait_for_hid_devices(config, env, scratch):
    """Waits until Wine's HID stack lists the virtual devices it makes (the no-device tests need them).

    On two busy cores a new prefix once listed no HID device at all for a
    whole minute, while prefixes made beside it listed theirs within
    seconds. Then the server and services start again, once, and get
    another minute.
    """
    for attempt in (1, 2):
        deadline = time.monotonic() + HID_DEVICES_SECONDS
        listing = ""
        while time.monotonic() < deadline:
            _, listing = run_to_file([config.wine, config.hid_list], env, os.path.join(scratch, "hid_list.txt"),
                                     timeout=60)
            if " open ok vid " in listing:
                print("Wine's HID interfaces:\n" + listing)
                return
            time.sleep(0.5)
        if attempt == 1:
            print(f"Wine's HID stack lists no device that opens, within {HID_DEVICES_SECONDS} s:\n{listing}\n"
                  "starting the wineserver and the services again")
            stop_server(config, env)
            start_services(config, env)
    sys.exit(f"Wine's HID stack lists no device that opens, within {HID_DEVICES_SECONDS} s of starting its "
             f"services, twice:\n{listing}")


def make_afresh(config, name, **boot_env):
    """Makes the prefix NAME anew with wineboot (BOOT_ENV added to its environment), its server stopped."""
    prefix = config.prefix(name)
    env = config.env(name)
    stop_server(config, env)  # of an earlier run that did not get to its cleanup
    shutil.rmtree(prefix, ignore_errors=True)
    start = time.monotonic()
    # No Mono or Gecko: with a display, wineboot would offer to download them.
    status = run_quietly([config.wineboot, "-i"], dict(env, WINEDLLOVERRIDES="mscoree,mshtml=", **boot_env),
                         timeout=240)
    if status != 0 or not os.path.isdir(os.path.join(prefix, "drive_c")):
        sys.exit(f"wineboot -i failed with status {status} for {prefix}")
    stop_server(config, env)  # the one wineboot started, which would otherwise linger a few seconds
    print(f"made {prefix} in {time.monotonic() - start:.1f} s")


def mark_ready(config, name, start):
    """Tells the prefix's tests that its fixture is done."""
    with open(config.ready_file(name), "w"):
        pass
    print(f"{name} prefix ready after {time.monotonic() - start:.1f} s")


def setup(config, name):
    prefix = config.prefix(name)
    env = config.env(name)
    start = time.monotonic()
    make_afresh(config, name)

    if name in STANDIN_PREFIXES:
        for dll, built in (("setupapi.dll", config.standin_setupapi), ("hid.dll", config.standin_hid)):
            shutil.copy(built, os.path.join(system32(prefix), dll))

    if name in STANDIN_PREFIXES:
        # Persistent: it stays, and the services with it, until cleanup stops it.
        run_quietly([config.wineserver, "-p"], env, timeout=60)
        for dll in ("setupapi", "hid"):
            status = run_quietly([config.wine, "reg", "add", OVERRIDE_KEY, "/v", dll, "/d", "native", "/f"],
                                 env, timeout=120)
            if status != 0:
                sys.exit(f"wine reg add {OVERRIDE_KEY} /v {dll} failed with status {status}")
    else:
        start_services(config, env)
        scratch = config.scratch("prefix-" + name)
        wait_for_hid_devices(config, env, scratch)
    mark_ready(config, name, start)


def main():
    config = Config(sys.argv[1])
    action, name = sys.argv[2], sys.argv[3]
    if name not in (*STANDIN_PREFIXES, "plain") or action not in ("setup", "cleanup"):
        sys.exit(__doc__)
    if action == "setup":
        setup(config, name)
    else:
        cleanup(config, name)


if __name__ == "__main__":
    main()
