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
import sys
import time

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
from updater_e2e import RELEASE_BLOCKS, device, run_with_simulators, success_end, written_head
from wine_env import NOT_FOUND, banner, crlf, run_named_case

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
    status = case["status"]
    stream, line = last_line(config, status)

    def drive(program, release):
        started = time.monotonic()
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

    run_with_simulators(config, name, "hold", case["devices"], None, drive)


def main():
    run_named_case(CASES, run_case)


if __name__ == "__main__":
    main()
