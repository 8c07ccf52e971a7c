"""The Windows program under Wine in the test machine, on Wine's own HID stack over the kernel's hidraw.

Wine's winebus.sys finds the gadget's /dev/hidrawN through udev: the guest
runs systemd-udevd before any gadget is plugged in, so one wineserver
serves every run of a case and hears of each device plugged in or pulled
out (starting it again for each run took a minute under TCG). The prefix
was made on the host beforehand, with winebus reading hidraw ("Enable
SDL"=0); the guest's overlay takes its writes, so the host's copy is never
changed.
"""
import os
import subprocess
import time
import types

import guest_deb
from cases import ARRIVAL_SKEW
from updater_e2e import STOP, success_end, wait_for_last_line, written_head
from wine_env import Program, crlf, hold_then_end

STOP_LINE = crlf(STOP.splitlines(keepends=True)[0])
# Starting the prefix's services takes 20 s under TCG on two idle cores, and
# several times that beside the other stages of the test command.
LISTING_TIMEOUT = 400


def wine_env(job):
    return {"PATH": "/usr/bin:/bin", "HOME": "/root", "USER": "root", "LANG": "C.UTF-8",
            "WINEPREFIX": job.wine_prefix, "WINEDEBUG": "-all"}


def wait_until_listed(job, env, devices, log):
    """Starts the prefix's services and waits until Wine's HID stack lists each device with its identity."""
    deadline = time.monotonic() + LISTING_TIMEOUT
    path = os.path.join(job.out, "hid_list.txt")
    while True:
        # Into a file: the services this starts inherit its streams, and a pipe they hold would never end.
        with open(path, "wb") as f:
            subprocess.run([job.wine, job.hid_list], env=env, stdin=subprocess.DEVNULL, stdout=f,
                           stderr=subprocess.STDOUT, timeout=LISTING_TIMEOUT)
        with open(path, errors="replace") as f:
            listing = f.read()
        # Each device listed once: one unplugged before is gone from the list.
        found = [d for d in devices if listing.count(f" open ok vid {d.plan.vid:04x} pid {d.plan.pid:04x}") == 1]
        if len(found) == len(devices):
            log("Wine's HID interfaces:\n" + listing.rstrip())
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"Wine's HID stack does not list the devices within {LISTING_TIMEOUT} s:\n"
                                 f"{listing}")
        time.sleep(1)


def run_wine(job, case, devices, texts, log, settle_failure):
    """Each run of the case: its device plugged in alone, listed by Wine, the exe to its last line."""
    config = types.SimpleNamespace(wine=job.wine, firmware_version=job.firmware_version)
    env = wine_env(job)
    guest_deb.start_udevd(job)
    start = time.monotonic()
    subprocess.run([job.wineserver, "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60, check=True)
    summary = []
    for number, run in enumerate(case.runs, 1):
        dev = next(d for d in devices if d.plan is case.device_of(run))
        dev.plug_alone(devices)
        dev.expected_taken = 213 if run.failure is None else run.failure.taken
        summary.append(f"run {number}: " + run_exe(job, config, env, dev, run, number, log, start))
        start = time.monotonic()
        settle_failure(dev, run.failure)
    return summary


def run_exe(job, config, env, dev, run, number, log, start):
    """Run NUMBER of the case on DEV, plugged in (or the wineserver started) at START."""
    wait_until_listed(job, env, [dev], log)
    log(f"run {number}: {dev.plan.name} listed by Wine after {time.monotonic() - start:.1f} s"
        + (" (the wineserver's start, the prefix's services)" if number == 1 else ""))
    failure = run.failure
    program = Program(config, [job.windows_exe], env)
    try:
        assert wait_for_last_line(config, program, failure is not None), \
            "the program did not get to its last line in time"
        last_line = time.monotonic()
        hold_then_end(program, "its last line")
    finally:
        program.kill()
        for name, data in (("stdout", program.out), ("stderr", program.err)):
            with open(os.path.join(job.out, f"run{number}.{name}.txt"), "wb") as f:
                f.write(data)
    out, err = program.out, program.err
    log(f"run {number}: stdout ends {out[-120:]!r}; stderr {err!r}")
    if failure is None:
        assert out == written_head(config, 213) + crlf(success_end(config)), "stdout differs"
        assert err == b"", "stderr is not empty"
        begun = program.arrival("out", written_head(config, 0))
        ended = program.arrival("out", written_head(config, 213) + b"\r\n")
        return (f"updated through {dev.plan.name}; writing phase {ended - begun:.2f} s for 213 reports, "
                f"{last_line - start:.1f} s from {'the wineserver' if number == 1 else 'its device'}'s start "
                "to the last line")
    head = written_head(config, failure.dots)
    assert out == head + crlf(failure.message), \
        f"stdout {out[len(written_head(config, 0)):]!r}, not {failure.dots} dots and {crlf(failure.message)!r}"
    assert err == crlf(STOP), f"stderr {err!r}, not {crlf(STOP)!r}"
    # From when the device saw the write begin, where it did (as for the native program).
    seen = dev.write_seen(failure.dots)
    began = seen if seen is not None else program.arrival("out", head) + 0.25
    waited = program.arrival("out", b"\r\n", start=len(head)) - began
    summary = f"{failure.message.strip()!r} at block {failure.dots}, {waited:.2f} s after its write began"
    log(f"run {number}: {summary}")
    if failure.message_after:
        low, high = failure.message_after
        assert low - ARRIVAL_SKEW <= waited <= high + ARRIVAL_SKEW, \
            f"the message came {waited:.3f} s after the write began, not {low}-{high} s " \
            f"(+-{ARRIVAL_SKEW * 1000:.0f} ms for the reader)"
    return summary
