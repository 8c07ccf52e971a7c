#!/usr/bin/env python3
"""Runs the real updater under Wine to its own end: the full 600 s hold, then its exit status.

Usage: updater_hold.py CONFIG_JSON success_full_hold|no_device_full_hold

The other Wine tests end the held program with Ctrl+C, which gives status 0
whatever the run did. Here nothing ends it: a successful update must exit
with 0 and a run that finds no device with 1, each 600 s after its last
line, and what it wrote by then (msvcrt writes out its buffers at exit)
must be its exact output. The prefix ("hold", made like "e2e" by
prefix.py) is this test's own, so that the other Wine tests can run and
stop their wineservers meanwhile; the test command runs these two in the
background while its other stages run.
"""
import os
import sys
import time
from dataclasses import replace

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
from updater_e2e import (BLOCK_SIZE, RELEASE_BLOCKS, Simulator, blocks_with_firmware, check_devices,
                         code_space_after_update, device, success_end, written_head)
from wine_env import NOT_FOUND, Program, banner, crlf, run_named_case, show, windows_path

HOLD_SECONDS = 600
# The exit comes when Sleep(600000) returns; Wine then needs a moment to end
# the process, more on a busy machine.
HOLD_MARGIN_SECONDS = 30
WRITING_TIMEOUT_SECONDS = 240

CASES = {
    # A healthy device: the seven lines, exit status 0.
    "success_full_hold": dict(devices=[device()], status=0),
    # Only an interface of another identity: the not-found text, exit status 1.
    "no_device_full_hold": dict(devices=[device("zrm_other", vid="1234", fate="skipped")], status=1),
}


def expected_output(config, status):
    """(stdout, stderr) of the whole run, as the program's text-mode streams write them."""
    if status == 0:
        return written_head(config, RELEASE_BLOCKS) + crlf(success_end(config)), b""
    return crlf(banner(config)), crlf(NOT_FOUND)


def last_line(config, status):
    """(stream, bytes): the line after which the program holds; it is flushed before the hold begins."""
    if status == 0:
        return "out", crlf(success_end(config).splitlines(keepends=True)[-1])
    return "err", crlf(NOT_FOUND.rstrip("\n").rsplit("\n", 1)[1] + "\n")


def run_case(config, name, case):
    scratch = config.scratch(name)
    devices = [replace(dev, pipe=f"{name}.{dev.pipe}") for dev in case["devices"]]
    scenario = os.path.join(scratch, "scenario.txt")
    with open(scenario, "w") as f:
        for dev in devices:
            f.write(f"\\\\.\\pipe\\{dev.pipe} {dev.vid} {dev.pid} {dev.flags}".rstrip() + "\n")
    log_path = os.path.join(scratch, "standin.log")
    env = config.test_env("hold", ZRM_TEST_SCENARIO=windows_path(scenario),
                          ZRM_TEST_STANDIN_LOG=windows_path(log_path))
    release = code_space_after_update(config.release_hex)
    assert blocks_with_firmware(release) == [n * BLOCK_SIZE for n in range(RELEASE_BLOCKS)], \
        "the release does not have the geometry the test expects"
    status = case["status"]
    stream, line = last_line(config, status)

    sims = {}
    program = None
    try:
        for dev in devices:
            sims[dev.pipe] = Simulator(config, env, scratch, dev)
        started = time.monotonic()
        program = Program(config, [config.updater], env)
        assert program.wait_until(lambda p: line in p.text(stream), timeout=WRITING_TIMEOUT_SECONDS), \
            f"no {line!r} on std{stream} within {WRITING_TIMEOUT_SECONDS} s"
        held_from = program.arrival(stream, line)
        print(f"its last line came {held_from - started:.1f} s after the start; now it holds")
        limit = HOLD_SECONDS + HOLD_MARGIN_SECONDS
        ended = program.wait_until(lambda p: not p.running(), timeout=limit)
        ended_at = time.monotonic()
        assert ended, f"still running {limit} s after its last line"
        held = ended_at - held_from
        print(f"it ended {held:.1f} s after its last line, with exit status {program.process.returncode}")
        assert held >= HOLD_SECONDS - 1, f"it held only {held:.1f} s, not {HOLD_SECONDS} s"
        assert program.process.returncode == status, \
            f"exit status {program.process.returncode}, not {status}"
        out, err = expected_output(config, status)
        assert program.out == out, "stdout differs"
        assert program.err == err, f"stderr differs: expected {err!r}"
    except BaseException:
        if program is not None:
            show("stdout", program.out)
            show("stderr", program.err)
        raise
    finally:
        if program is not None:
            program.kill()
            program.save(scratch)
        for sim in sims.values():
            sim.stop()

    try:
        with open(log_path) as f:
            standin_log = f.read()
    except FileNotFoundError:
        standin_log = ""
    assert "SetupDiGetClassDevsA flags=0x12 hid=1" in standin_log, "the stand-in SetupAPI was not used"
    check_devices(devices, sims, None, release, standin_log)


def main():
    run_named_case(CASES, run_case)


if __name__ == "__main__":
    main()
