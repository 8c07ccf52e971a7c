#!/usr/bin/env python3
"""Runs the real updater under Wine against simulated devices: one case of CASES.

Usage: updater_e2e.py CONFIG_JSON CASE

The prefix ("e2e", made by prefix.py) has the stand-in setupapi.dll and
hid.dll. The stand-ins list the interfaces of a scenario file; an interface
path is a named pipe that device_sim.exe serves as the device, storing each
block it takes into a code space of its own. The updater takes no arguments
and holds its window for 600 s at the end, so each case reads its output
until the last expected line, checks that it still holds, and kills it.
"""
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass, replace

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
# The release as Debian's python3-intelhex reads it, not as our converter does.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "image"))
from independent_reader import code_space_after_update
from wine_env import banner, Program, crlf, hold_then_end, read_lines, run_named_case, show, windows_path

CODE_SPACE_SIZE = 0x40000
BLOCK_SIZE = 0x400
RELEASE_BLOCKS = 213  # release 8.43: blocks 0x00000 to 0x35000, every one holding firmware
PAUSE_BEFORE_WRITE = 0.25

DETECTED = "ZRM362/374/386/398 device detected\n"
WRITING = "Writing firmware"


def success_end(config):
    """stdout of a successful run after its dots."""
    return ("\n"
            f"ZRM362/374/386/398 firmware version {config.firmware_version} updated succesfully\n"
            "\n"
            "Please close this window and disconnect USB Micro cable to restart the ZRM362/374/386/398\n")


STOP = "error writing to ZRM362/374/386/398\n\n"
TIMED_OUT = "Timed out writing to device.\n"
NOT_PENDING = "Non-ERROR_IO_PENDING\n"


@dataclass
class Device:
    """One interface of the scenario, in enumeration order."""
    pipe: str
    vid: str = "16c0"
    pid: str = "0478"
    flags: str = ""
    sim: list = None  # device_sim options; None: no simulator, so opening the path fails
    # What the updater does with it: "written" (the device it updates), "skipped"
    # (opened, found to be something else, closed), "untouched" (never opened).
    fate: str = "written"


@dataclass
class Failure:
    dots: int          # blocks begun, the last one failing
    message: str       # what the failing block prints on stdout; a regex of its bytes when system_text
    delivered: int     # reports the device took
    wait: tuple = None  # bounds in seconds from the failing block's dot to its message
    system_text: bool = False  # the message holds the system's text for an error code, which varies

    def message_pattern(self):
        return self.message.encode("ascii") if self.system_text else re.escape(crlf(self.message))


@dataclass
class Case:
    devices: list
    failure: Failure = None  # None: the update succeeds
    # The device takes each report well within the program's wait; a run in
    # which the program timed out all the same is run again (see run_case).
    device_in_time: bool = False


# The runs a device_in_time case gets. Its device holds each report for
# 100 ms, and on two busy cores the simulator, Wine's pipe and the program
# together have once taken more than the 250 ms wait over a report (report
# 188 of 213): the program then rightly timed out, and the run said nothing
# about a slow device. A program that times out in every run fails.
IN_TIME_ATTEMPTS = 3


class DeviceLate(Exception):
    """The program timed out on a device that was to take every report in time."""


def device(pipe="zrm_dev", **kwargs):
    kwargs.setdefault("sim", [])
    return Device(pipe, **kwargs)


CASES = {
    # A healthy device takes every block at once.
    "success": Case([device()]),
    # A device that takes 100 ms over each report, well within the 250 ms timeout.
    "slow_device": Case([device(sim=["--delay-ms", "100"])], device_in_time=True),
    # The first block waits 3 s, not 0.25 s, for the device (it erases first).
    # The device reads again at 5 s, during the hold: the timed-out report was
    # cancelled, so it never arrives.
    "first_report_not_taken": Case([device(sim=["--stop-at", "1", "--stop-for", "5000"])],
                                   Failure(dots=1, message=TIMED_OUT, delivered=0, wait=(2.5, 8))),
    # Later blocks wait 0.25 s. The device reads again 1.5 s later, during
    # the hold; the timed-out report was cancelled, so it never arrives.
    "stops_reading_at_report_7": Case([device(sim=["--stop-at", "7", "--stop-for", "1500"])],
                                      Failure(dots=7, message=TIMED_OUT, delivered=6, wait=(0.2, 2.5))),
    # The device closes its end: the next write is refused at once (not ERROR_IO_PENDING).
    "disconnects_at_report_5": Case([device(sim=["--close-at", "5"])],
                                    Failure(dots=5, message=NOT_PENDING, delivered=4)),
    # The device's process ends, as when it is unplugged: the same once Wine
    # has closed the process's end of the pipe. On a busy machine that can
    # take longer than the 250 ms pause (seen on two cores): the write is
    # then pending when the pipe breaks, and ERROR_BROKEN_PIPE is its
    # completion. Either way the program stops at block 5.
    "exits_at_report_5": Case([device(sim=["--close-at", "5", "--close-by", "exit"])],
                              Failure(dots=5, message=(r"(Non-ERROR_IO_PENDING\r\n"
                                                       r"|err 109: [^\r\n]*\S[^\r\n]*\r\r\n\r\n)"),
                                      delivered=4, system_text=True)),
    # The device goes away while the first write is pending: the completion
    # carries the error, printed with the system's text for it.
    "goes_away_during_first_report": Case([device(sim=["--close-at", "1", "--close-after", "1000"])],
                                          Failure(dots=1, message=r"err 233: [^\r\n]*\S[^\r\n]*\r\r\n\r\n",
                                                  delivered=0, system_text=True)),
    # Interfaces that are not the device come first and are passed over.
    "skips_other_identities": Case([
        device("zrm_other_vendor", vid="1234", fate="skipped"),
        device("zrm_other_product", pid="0479", fate="skipped"),
        device("zrm_wine_mouse", vid="845e", pid="0001", fate="skipped"),
        device("zrm_absent", sim=None, fate="untouched"),                     # the open fails
        device("zrm_no_detail", flags="no-detail", fate="untouched"),         # no path to open
        device("zrm_no_attributes", flags="no-attributes", fate="skipped"),   # identity unknown
        device(sim=["--stop-at", "2"]),
    ], Failure(dots=2, message=TIMED_OUT, delivered=1)),
    # With two devices attached only the first is opened and written.
    "first_of_two_devices": Case([
        device("zrm_first", sim=["--stop-at", "2"]),
        device("zrm_second", fate="untouched"),
    ], Failure(dots=2, message=TIMED_OUT, delivered=1)),
}


def blocks_with_firmware(space):
    return [a for a in range(0, CODE_SPACE_SIZE, BLOCK_SIZE)
            if a == 0 or space[a:a + BLOCK_SIZE] != b"\xff" * BLOCK_SIZE]


class Simulator:
    def __init__(self, config, env, scratch, dev):
        self.dev = dev
        self.dir = os.path.join(scratch, dev.pipe)
        os.mkdir(self.dir)
        self.process = subprocess.Popen([config.wine, config.device_sim, dev.pipe, windows_path(self.dir), *dev.sim],
                                        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(self.dir, "ready")):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"device_sim for {dev.pipe} did not start: {self.log()}")
            time.sleep(0.02)

    def stop(self):
        """Lets the simulator end by itself (it does once its client is gone), else kills it.

        One that nobody connected to, or that was told never to read again, is killed at once.
        """
        waits = self.dev.fate != "untouched" and not ("--stop-at" in self.dev.sim and "--stop-for" not in self.dev.sim)
        try:
            self.process.wait(timeout=10 if waits else 0)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=20)

    def log(self):
        return read_lines(os.path.join(self.dir, "log.txt"))

    def stored(self):
        return [int(m.group(1), 16) for m in (re.match(r"report \d+ address 0x([0-9a-f]+) stored", line)
                                              for line in self.log()) if m]

    def code_space(self):
        with open(os.path.join(self.dir, "code_space.bin"), "rb") as f:
            return f.read()


def written_head(config, dots):
    """stdout up to and with the dot of the last block begun."""
    return crlf(banner(config) + DETECTED + WRITING + "." * dots)


def check_output(config, program, failure, blocks):
    out, err = program.out, program.err
    if failure is None:
        assert out == written_head(config, blocks) + crlf(success_end(config)), "stdout differs"
        assert err == b"", "stderr is not empty"
        return
    head = written_head(config, failure.dots)
    assert out.startswith(head) and re.fullmatch(failure.message_pattern(), out[len(head):]), "stdout differs"
    assert err == crlf(STOP), f"stderr differs: expected {crlf(STOP)!r}"


def check_wait(config, program, failure):
    """The failing block's wait, from its dot to its message, lies within the case's bounds."""
    if failure.wait is None:
        return
    head = written_head(config, failure.dots)
    waited = program.arrival("out", b"\r\n", start=len(head)) - program.arrival("out", head)
    low, high = failure.wait
    print(f"block {failure.dots}: its message came {waited:.2f} s after its dot (bounds {low}-{high} s)")
    assert low <= waited <= high, f"waited {waited:.2f} s for block {failure.dots}, not within {low}-{high} s"


def print_writing_time(config, program, blocks):
    begun = program.arrival("out", written_head(config, 0))
    ended = program.arrival("out", written_head(config, blocks) + b"\r\n")
    took = ended - begun
    floor = blocks * PAUSE_BEFORE_WRITE
    print(f"writing phase: {took:.2f} s for {blocks} reports; the pauses alone are {blocks} x 250 ms = "
          f"{floor:.2f} s, so {took - floor:+.2f} s over ({(took - floor) / blocks * 1000:.1f} ms a report)")


def check_devices(devices, sims, failure, release, standin_log):
    for dev in devices:
        sim = sims.get(dev.pipe)
        log = sim.log() if sim else []
        if dev.fate == "written":
            assert "connected" in log, f"{dev.pipe}: the simulated device saw no connection"
            delivered = RELEASE_BLOCKS if failure is None else failure.delivered
            expected = [n * BLOCK_SIZE for n in range(delivered)]
            assert sim.stored() == expected, f"{dev.pipe}: reports stored at {[hex(a) for a in sim.stored()]}"
            assert not [line for line in log if "rejected" in line], f"{dev.pipe}: a report was rejected"
            space = bytearray(b"\xff" * CODE_SPACE_SIZE)
            for address in expected:
                space[address:address + BLOCK_SIZE] = release[address:address + BLOCK_SIZE]
            assert sim.code_space() == bytes(space), f"{dev.pipe}: the code space is not the image's blocks"
            assert f"HidD_GetAttributes \\\\.\\pipe\\{dev.pipe} -> 16c0:0478" in standin_log, standin_log
        elif dev.fate == "skipped":
            assert "connected" in log, f"{dev.pipe}: never opened"
            assert log[-1].startswith("client closed after 0 reports"), f"{dev.pipe}: {log}"
            assert f"HidD_GetAttributes \\\\.\\pipe\\{dev.pipe} -> " in standin_log, standin_log
        else:
            assert "connected" not in log, f"{dev.pipe}: opened, but it should not be: {log}"
            assert f"\\pipe\\{dev.pipe} -> " not in standin_log, standin_log


def wait_for_last_line(config, program, stops):
    """Waits for the program's last line: the stop message when STOPS, else the success lines; whether it came.

    A run expected to succeed that stops instead ends the wait at once, for
    the output check to show.
    """
    stop_line = crlf(STOP.splitlines(keepends=True)[0])
    if stops:
        return program.wait_until(lambda p: stop_line in p.err, timeout=60)
    last = crlf(success_end(config).splitlines(keepends=True)[-1])
    return program.wait_until(lambda p: p.out.endswith(last) or stop_line in p.err, timeout=220)


def run_with_simulators(config, name, prefix, case_devices, failure, drive, attempt=1):
    """Runs the updater on PREFIX against simulators of CASE_DEVICES; DRIVE(program, release) checks the run.

    Afterwards every device must have met its fate, and FAILURE (None: a
    successful update) says how many reports the written one took. A later
    ATTEMPT keeps its files beside the first one's.
    """
    scratch = config.scratch(name if attempt == 1 else f"{name}.attempt{attempt}")
    # Pipe names are global to the wineserver, and the cases run side by side.
    devices = [replace(dev, pipe=f"{name}.{dev.pipe}") for dev in case_devices]
    scenario = os.path.join(scratch, "scenario.txt")
    with open(scenario, "w") as f:
        for dev in devices:
            f.write(f"\\\\.\\pipe\\{dev.pipe} {dev.vid} {dev.pid} {dev.flags}".rstrip() + "\n")
    log_path = os.path.join(scratch, "standin.log")
    env = config.test_env(prefix, ZRM_TEST_SCENARIO=windows_path(scenario), ZRM_TEST_STANDIN_LOG=windows_path(log_path))
    release = code_space_after_update(config.release_hex)
    blocks = len(blocks_with_firmware(release))
    assert blocks_with_firmware(release) == [n * BLOCK_SIZE for n in range(RELEASE_BLOCKS)], \
        f"the release does not have the geometry the tests expect: {blocks} blocks"

    sims = {}
    program = None
    try:
        for dev in devices:
            if dev.sim is not None:
                sims[dev.pipe] = Simulator(config, env, scratch, dev)
        program = Program(config, [config.updater], env)
        drive(program, release)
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

    standin_log = "\n".join(read_lines(log_path))
    assert "SetupDiGetClassDevsA flags=0x12 hid=1" in standin_log, "the stand-in SetupAPI was not used"
    check_devices(devices, sims, failure, release, standin_log)


def run_case(config, name, case):
    failure = case.failure

    def drive(program, release):
        assert wait_for_last_line(config, program, failure is not None), \
            "the program did not get to its last line in time"
        hold_then_end(program, "its last line")
        blocks = len(blocks_with_firmware(release))
        if case.device_in_time and program.out.endswith(crlf(TIMED_OUT)):
            raise DeviceLate(f"the program timed out: {program.out[-60:]!r}")
        check_output(config, program, failure, blocks)
        if failure is None:
            print_writing_time(config, program, blocks)
        else:
            check_wait(config, program, failure)

    attempts = IN_TIME_ATTEMPTS if case.device_in_time else 1
    for attempt in range(1, attempts + 1):
        try:
            run_with_simulators(config, name, "e2e", case.devices, failure, drive, attempt)
            return
        except DeviceLate as late:
            print(f"attempt {attempt} of {attempts}: {late}; the device was to take every report in time")
    raise AssertionError(f"the program timed out in each of {attempts} runs on a device that takes every "
                         f"report in time")


def main():
    run_named_case(CASES, run_case)


if __name__ == "__main__":
    main()
