#!/usr/bin/env python3
"""Runs the real updater on Wine's own HID stack against virtual devices of zrmhid.sys: one case of CASES.

Usage: updater_hidstack.py CONFIG_JSON CASE

Nothing of ours is in the prefix (made by hidstack_prefix.py) but the
driver: Wine's setupapi.dll, hid.dll, hidclass.sys and PnP manager stand
between the program and the device. Each case installs its devices with
install_device.exe (each a root device whose driver instance reports the
identity it is given and keeps its files in a folder of the case), writes
each device's behaviour.txt, runs the program to its last line, checks that
it holds, ends it, and removes the devices again. A case that unplugs the
device has install_device.exe unplug waiting beside the program; it removes
the device when the driver says it holds the report, as a user pulls the
cable during a write.
"""
import os
import re
import sys
import time
from dataclasses import dataclass, field

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
from updater_e2e import (BLOCK_SIZE, RELEASE_BLOCKS, STOP, TIMED_OUT, print_writing_time, success_end,
                         wait_for_last_line, written_head)
from wine_env import Program, crlf, hold_then_end, read_lines, run_named_case, run_to_file, show, windows_path

try:
    from intelhex import IntelHex  # an Intel HEX reader that is not ours
except ImportError:
    sys.exit("python3-intelhex is missing (apt-get install python3-intelhex): the tests read the release with it")

DEVICE_ID = (0x16C0, 0x0478)
REPORT_LENGTH = 1 + 1088  # the report ID byte and the block payload
# The system's texts end in \r\n.
NOT_CONNECTED = "err 1167: The device is not connected.\r\n\n"
DEVICE_ERROR = "err 1117: I/O device error.\r\n\n"
STOP_LINE = crlf(STOP.splitlines(keepends=True)[0])
# How long the stop message may come after the message of a timed-out write.
STOP_AFTER_TIMEOUT = 1.0
# The runs a removal case gets. The unplugger has the 250 ms that the
# program waits for a later report to take the device away, and on a busy
# machine the removal (SetupAPI, services.exe, the PnP manager in
# winedevice.exe) sometimes takes longer: the program then rightly times
# out first, and the run says nothing about a removal. Such a run is done
# again; a program that times out every time fails.
REMOVAL_ATTEMPTS = 3


class RemovalTooLate(Exception):
    """The device was removed only after the program had stopped waiting for the held write."""


@dataclass
class Device:
    """A virtual device of the case. Wine lists HID interfaces by device path, which it
    makes from INSTANCE, so the instance names set the order of enumeration."""
    instance: str
    vid: int = DEVICE_ID[0]
    pid: int = DEVICE_ID[1]
    rules: list = field(default_factory=list)  # lines of behaviour.txt (see zrm_hid_driver.cpp)
    # What the updater does with it: "written" (the device it updates), "skipped"
    # (opened, found to be something else, closed), "untouched" (never opened).
    fate: str = "written"

    @property
    def label(self):
        return self.instance.split("\\", 1)[1].replace("\\", "_").replace("&", "_").lower()

    @property
    def path_part(self):
        """Its part of the HID interface path: ROOT\\VID_16C0&PID_0478\\0000 gives hid#vid_16c0&pid_0478#0000#."""
        return "hid#" + self.instance.split("\\", 1)[1].replace("\\", "#").lower() + "#"


@dataclass
class Failure:
    dots: int            # blocks begun, the last one failing
    message: str         # what the failing block prints on stdout, exactly
    delivered: int       # reports the device took
    wait: tuple = None   # bounds in seconds from the failing block's dot to its message
    held: int = None     # the report the driver holds: the test waits until it lets go


@dataclass
class Case:
    prefix: str          # "win32" or "wow64"
    devices: list
    failure: Failure = None  # None: the update succeeds
    unplug_at: int = None    # the test removes the written device while the driver holds this report
    trace: bool = False      # relay-trace which devices the program opens, asks and closes


def device(number="0000", **kwargs):
    return Device(f"ROOT\\VID_16C0&PID_0478\\{number}", **kwargs)


# A device of another identity whose name Wine lists before the device's.
DECOY = Device("ROOT\\VID_1209&PID_0001\\0000", vid=0x1209, pid=0x0001, fate="skipped")
# Ends a discovery case early: report 2 is held past its 250 ms.
STOPS_AT_2 = ["2 hold 1000 cancelled"]
REMOVAL = dict(devices=[device(rules=["5 remove 10000"])], unplug_at=5,
               failure=Failure(dots=5, message=NOT_CONNECTED, delivered=4))

CASES = {
    # A healthy device takes every report at once.
    "win32_success": Case("win32", [device()]),
    "wow64_success": Case("wow64", [device()]),
    # The first report waits 3 s, not 0.25 s; the device keeps it 5 s and
    # then completes it as cancelled, long after the program gave up on it.
    "win32_first_report_held": Case("win32", [device(rules=["1 hold 5000 cancelled"])],
                                    Failure(dots=1, message=TIMED_OUT, delivered=0, wait=(3.2, 4.5), held=1)),
    # Later reports wait 0.25 s; the device keeps report 7 for 2 s.
    "win32_report_7_held": Case("win32", [device(rules=["7 hold 2000 cancelled"])],
                                Failure(dots=7, message=TIMED_OUT, delivered=6, wait=(0.45, 1.5), held=7)),
    # Report 2 is taken after 200 ms, within its 250 ms; report 3 fails with a
    # device error after 100 ms: the completion status carries it.
    "win32_device_error_at_report_3": Case("win32", [device(rules=["2 delay 200", "3 hold 100 error"])],
                                           Failure(dots=3, message=DEVICE_ERROR, delivered=2)),
    # The device is unplugged while it holds report 5: the write fails as
    # not connected, and only so. The driver completes it within the surprise
    # removal, before Wine deletes the class driver's device; a write still
    # pending then would be ended by Wine's server as deleted (err 5).
    "win32_removed_during_report_5": Case("win32", **REMOVAL),
    "wow64_removed_during_report_5": Case("wow64", **REMOVAL),
    # A device of another identity comes first (Wine's own devices are
    # listed after the device): opened, asked, closed, never written.
    "win32_decoy_before_device": Case("win32", [DECOY, device(rules=STOPS_AT_2)],
                                      Failure(dots=2, message=TIMED_OUT, delivered=1, held=2), trace=True),
    # Two devices of the identity: the first listed is updated, the other never opened.
    "win32_first_of_two_devices": Case("win32", [device("0000", rules=STOPS_AT_2), device("0001", fate="untouched")],
                                       Failure(dots=2, message=TIMED_OUT, delivered=1, held=2), trace=True),
}


def release_reports(path):
    """The reports a whole update sends, read from the release with intelhex: report ID 0,
    the block payload (address in 3 bytes, 61 zero bytes, the block with 0xFF where the release has no byte)."""
    hex_file = IntelHex(path)
    hex_file.padding = 0xFF
    blocks = [a for a in range(0, 0x40000, BLOCK_SIZE)
              if a == 0 or any(b != 0xFF for b in hex_file.tobinarray(start=a, size=BLOCK_SIZE))]
    assert blocks == [n * BLOCK_SIZE for n in range(RELEASE_BLOCKS)], \
        f"the release does not have the geometry of 8.43: {len(blocks)} blocks"
    return [b"\0" + a.to_bytes(3, "little") + bytes(61) + hex_file.tobinarray(start=a, size=BLOCK_SIZE).tobytes()
            for a in blocks]


class VirtualDevice:
    """A device of the case as its driver instance records it."""

    def __init__(self, dev, scratch, run_token):
        self.dev = dev
        self.unplugged = False
        self.dir = os.path.join(scratch, dev.label)
        os.mkdir(self.dir)
        with open(os.path.join(self.dir, "behaviour.txt"), "w") as f:
            f.write("\n".join([f"run {run_token}", *dev.rules]) + "\n")

    def log(self):
        return read_lines(os.path.join(self.dir, "log.txt"))

    def reports(self):
        """Every report the driver got, as it recorded them, and the outcome of each."""
        log = self.log()
        lengths = [int(m.group(3)) for m in (re.fullmatch(r"report (\d+) id (\d+) length (\d+)", line)
                                             for line in log) if m]
        with open(os.path.join(self.dir, "reports.bin"), "rb") if lengths else open(os.devnull, "rb") as f:
            data = f.read()
        reports, at = [], 0
        for length in lengths:
            reports.append(data[at:at + 1 + length])
            at += 1 + length
        assert at == len(data), f"{self.dev.label}: reports.bin holds {len(data)} bytes, the log {at}"
        outcomes = [m.group(2) for m in (re.fullmatch(r"report (\d+) (taken|cancelled|failed|not connected)\b.*", line)
                                         for line in log) if m]
        return reports, outcomes


class Installer:
    def __init__(self, config, case, env, scratch):
        self.config, self.env, self.scratch = config, env, scratch
        self.exe = getattr(config, "installer_" + case.prefix)
        self.inf = os.path.join(getattr(config, "driver_" + case.prefix), "zrmhid.inf")
        self.runs = 0

    def run(self, *args):
        self.runs += 1
        status, text = run_to_file([self.config.wine, self.exe, *args], self.env,
                                   os.path.join(self.scratch, f"install_device.{self.runs}.txt"), timeout=120)
        print(f"install_device {args[0]}: status {status}\n{text.rstrip()}")
        return status

    def install(self, devices):
        fields = [f for v in devices for f in (v.dev.instance, f"{v.dev.vid:04x}", f"{v.dev.pid:04x}",
                                               windows_path(v.dir))]
        assert self.run("install", windows_path(self.inf), *fields) == 0, "install_device install failed"

    def remove(self, devices):
        return self.run("remove", *[v.dev.instance for v in devices]) == 0

    def start_unplugger(self, device):
        """Starts install_device unplug for DEVICE, to take it away as soon as its driver holds the report:
        the write waits only 250 ms, too short for starting a program then."""
        marker = os.path.join(device.dir, "unplug-now")
        unplugger = Program(self.config, [self.exe, "unplug", device.dev.instance, windows_path(marker), "60"],
                            self.env)
        assert unplugger.wait_until(lambda p: b"waiting for" in p.out, timeout=60), \
            f"install_device unplug did not start: {unplugger.out!r}"
        return unplugger

    def check_unplugged(self, unplugger, device):
        unplugger.wait_until(lambda p: False, timeout=30)
        print(f"install_device unplug: status {unplugger.process.returncode}\n{unplugger.out.decode().rstrip()}")
        assert unplugger.process.returncode == 0, "install_device unplug failed"
        device.unplugged = True


def wait_until_listed(config, env, scratch, devices):
    """Waits until Wine's HID stack lists every device of the case, with the identity its driver reports."""
    deadline = time.monotonic() + 60
    while True:
        _, listing = run_to_file([config.wine, config.hid_list], env, os.path.join(scratch, "hid_list.txt"), timeout=60)
        lines = listing.splitlines()
        found = [v for v in devices for line in lines
                 if v.dev.path_part in line and line.endswith(f" open ok vid {v.dev.vid:04x} pid {v.dev.pid:04x}")]
        if len(found) == len(devices):
            print("Wine's HID interfaces:\n" + listing)
            return lines
        if time.monotonic() > deadline:
            raise AssertionError(f"the devices are not all listed within 60 s:\n{listing}")
        time.sleep(0.5)


def check_order(lines, devices):
    """The interfaces are listed in the order the case relies on, and Wine's own are there too."""
    paths = [line.split(" ", 1)[0] for line in lines if " open " in line]
    positions = [next(i for i, p in enumerate(paths) if v.dev.path_part in p) for v in devices]
    assert positions == sorted(positions), f"the devices are not listed in the case's order: {paths}"
    assert [p for p in paths if "vid_845e" in p], f"Wine's own HID devices are not listed: {paths}"


TRACE_LINE = re.compile(rb"^[0-9a-f]{4}:[^\n]*\n", re.MULTILINE)


def opened_devices(trace):
    """From the relay trace: for each CreateFileA of a HID path, whether the handle had its
    attributes asked and was closed before the next open; in order."""
    events = []
    handle_of_open = None
    for line in trace.decode("latin-1").splitlines():
        m = re.search(r'Call KERNEL(?:32|BASE)\.CreateFileA\([0-9a-f]+ "([^"]*)"', line)
        if m:
            events.append({"path": m.group(1).replace("\\\\", "\\"), "asked": False, "closed": False})
            handle_of_open = None
            continue
        m = re.search(r"Ret  KERNEL(?:32|BASE)\.CreateFileA\(\) retval=([0-9a-f]+)", line)
        if m and events and handle_of_open is None:
            handle_of_open = m.group(1)
            events[-1]["handle"] = handle_of_open
            continue
        m = re.search(r"Call hid\.HidD_GetAttributes\(([0-9a-f]+),", line)
        if m and events and m.group(1) == events[-1].get("handle"):
            events[-1]["asked"] = True
        m = re.search(r"Call KERNEL(?:32|BASE)\.CloseHandle\(([0-9a-f]+)\)", line)
        if m and events and m.group(1) == events[-1].get("handle"):
            events[-1]["closed"] = True
    return events


def check_opens(events, devices):
    written = [v for v in devices if v.dev.fate == "written"][0]
    for v in devices:
        mine = [e for e in events if v.dev.path_part in e["path"].lower()]
        if v.dev.fate == "untouched":
            assert not mine, f"{v.dev.label}: opened, but it should not be: {mine}"
            continue
        assert len(mine) == 1, f"{v.dev.label}: opened {len(mine)} times: {events}"
        event = mine[0]
        assert event["asked"], f"{v.dev.label}: its attributes were not asked: {event}"
        if v.dev.fate == "skipped":
            assert event["closed"], f"{v.dev.label}: not closed after its attributes: {event}"
            assert events.index(event) < events.index(
                [e for e in events if written.dev.path_part in e["path"].lower()][0]), "skipped after the device"
        else:
            assert not event["closed"], f"{v.dev.label}: closed during the run: {event}"
            assert event is events[-1], f"{v.dev.label}: the search went on after it: {events}"
    print("opens: " + "; ".join(f"{e['path']} asked={e['asked']} closed={e['closed']}" for e in events))


def check_output(config, program, case, err):
    failure = case.failure
    if failure is None:
        assert program.out == written_head(config, RELEASE_BLOCKS) + crlf(success_end(config)), "stdout differs"
        assert err == b"", "stderr is not empty"
        return
    assert program.out == written_head(config, failure.dots) + crlf(failure.message), \
        f"stdout differs: expected {failure.dots} dots and {crlf(failure.message)!r}"
    assert err == crlf(STOP), f"stderr differs: expected {crlf(STOP)!r}"


def check_timing(config, program, failure):
    """The failing block's wait lies within its bounds, and the stop message comes at once after it."""
    head = written_head(config, failure.dots)
    dot = program.arrival("out", head)
    message = program.arrival("out", crlf(failure.message), start=len(head))
    stop = program.arrival("err", STOP_LINE)
    low, high = failure.wait
    print(f"block {failure.dots}: its message came {message - dot:.2f} s after its dot (bounds {low}-{high} s), "
          f"the stop message {stop - message:.2f} s after that")
    assert low <= message - dot <= high, f"waited {message - dot:.2f} s for block {failure.dots}, not {low}-{high} s"
    assert stop - message <= STOP_AFTER_TIMEOUT, \
        f"the stop message came {stop - message:.2f} s after the timeout text, not within {STOP_AFTER_TIMEOUT} s"


def check_records(devices, failure, expected):
    for v in devices:
        reports, outcomes = v.reports()
        if v.dev.fate != "written":
            assert reports == [], f"{v.dev.label}: written to, but it should not be: {len(reports)} reports"
            continue
        received = RELEASE_BLOCKS if failure is None else failure.dots
        assert len(reports) == received, f"{v.dev.label}: got {len(reports)} reports, not {received}"
        for n, (got, want) in enumerate(zip(reports, expected), 1):
            assert got == want, f"{v.dev.label}: report {n} differs from the release's block {n - 1}"
        delivered = RELEASE_BLOCKS if failure is None else failure.delivered
        assert outcomes[:delivered] == ["taken"] * delivered and "taken" not in outcomes[delivered:], \
            f"{v.dev.label}: outcomes {outcomes}, not {delivered} taken"
        print(f"{v.dev.label}: {len(reports)} reports, equal to the release's first blocks; outcomes "
              f"{', '.join(sorted(set(outcomes)))}; log ends {v.log()[-3:]}")


def run_case(config, name, case):
    attempts = REMOVAL_ATTEMPTS if case.unplug_at else 1
    for attempt in range(1, attempts + 1):
        try:
            run_attempt(config, name, case, attempt)
            return
        except RemovalTooLate as late:
            print(f"attempt {attempt} of {attempts}: {late}")
    raise AssertionError(f"in each of {attempts} runs the program timed out before the device was removed")


def run_attempt(config, name, case, attempt):
    scratch = config.scratch(name if attempt == 1 else f"{name}.attempt{attempt}")
    env = config.test_env(case.prefix)
    expected = release_reports(config.release_hex)
    devices = [VirtualDevice(dev, scratch, f"{name}-{attempt}-{time.time():.0f}") for dev in case.devices]
    written = [v for v in devices if v.dev.fate == "written"][0]
    installer = Installer(config, case, env, scratch)
    failure = case.failure

    program = unplugger = None
    installer.remove(devices)  # left by an earlier run that did not get to its end; fails when there are none
    try:
        installer.install(devices)
        check_order(wait_until_listed(config, env, scratch, devices), devices)
        if case.unplug_at:
            unplugger = installer.start_unplugger(written)
        run_env = dict(env, WINEDEBUG="+relay") if case.trace else env
        program = Program(config, [config.updater], run_env)
        assert wait_for_last_line(config, program, failure is not None), \
            "the program did not get to its last line in time"
        if unplugger:
            installer.check_unplugged(unplugger, written)
        if failure is not None and failure.held is not None:
            # Nothing may come after the device lets go of the held report while the program still runs.
            assert program.wait_until(lambda p: any(line.startswith(f"report {failure.held} ") and "length" not in line
                                                    for line in written.log()), timeout=30), \
                f"the driver did not let go of report {failure.held}"
        hold_then_end(program, "its last line")
        if case.unplug_at and program.out == written_head(config, failure.dots) + crlf(TIMED_OUT):
            raise RemovalTooLate(f"the unplugger took the device away only after the program's wait for "
                                 f"report {case.unplug_at}; driver log: {written.log()[-4:]}")
        err = TRACE_LINE.sub(b"", program.err) if case.trace else program.err
        check_output(config, program, case, err)
        if failure is None:
            print_writing_time(config, program, RELEASE_BLOCKS)
        elif failure.wait is not None:
            check_timing(config, program, failure)
    except BaseException:
        if program is not None:
            show("stdout", program.out)
            show("stderr", program.err[-4000:])
        for v in devices:
            print(f"{v.dev.label} log: {v.log()[-6:]}")
        raise
    finally:
        for process in (program, unplugger):
            if process is not None:
                process.kill()
        if program is not None:
            program.save(scratch)
        installer.remove([v for v in devices if not v.unplugged])

    check_records(devices, failure, expected)
    if case.unplug_at:
        log = written.log()
        assert "surprise removal" in log and "removed" in log, f"the driver saw no removal: {log}"
    if case.trace:
        check_opens(opened_devices(program.err), devices)


def main():
    run_named_case(CASES, run_case)


if __name__ == "__main__":
    main()
