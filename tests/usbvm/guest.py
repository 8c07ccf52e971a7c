#!/usr/bin/env python3
"""Runs one case of cases.CASES inside the test machine: plugs in its gadgets, runs the program, checks it all.

Usage (by init.sh, as root in the guest): guest.py JOB_JSON

The job (written by usbvm.py) names the case, the folder shared with the
host for the results, and the host paths of the programs. Everything here
runs on the host's files through the guest's overlay. The result goes to
result.json in that folder ({"passed": ..., "summary": ...}); the log of
the checks to guest.log.
"""
import ctypes
import json
import os
import re
import signal
import struct
import subprocess
import sys
import time
import traceback
import types

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "wine"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "hidstack"))
sys.path.insert(0, os.path.join(HERE, os.pardir, "web"))
from cases import ALL_CASES, ARRIVAL_SKEW, KERNEL_WRITE_TIMEOUT  # noqa: E402
from gadget import Gadget  # noqa: E402
from wine_env import TimedOutput  # noqa: E402

NOBODY = 65534
# How soon the stop text must follow the message of a timed-out write.
STOP_AFTER_TIMEOUT = 1.0
log_file = None


def log(text):
    line = f"[{time.monotonic():10.3f}] {text}"
    print(line, flush=True)
    log_file.write(line + "\n")
    log_file.flush()


class Output(TimedOutput):
    """The native program, its output read as it comes."""

    def __init__(self, command, **popen):
        self.started = time.monotonic()
        super().__init__(command, **popen)

    def wait(self, timeout):
        """Waits for the end; its exit status and when it was seen, or (None, None) after TIMEOUT."""
        try:
            status = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, None
        ended = time.monotonic()
        for reader in self._readers:
            reader.join(timeout=5)
        return status, ended


# ---- inotify: which hidraw nodes the program opened ------------------------------

IN_OPEN = 0x20
libc = ctypes.CDLL(None, use_errno=True)


class OpenWatch:
    """Counts the opens of each node given, by anyone, from now on (inotify IN_OPEN)."""

    def __init__(self, nodes):
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, f"inotify_init1: errno {ctypes.get_errno()}"
        self.nodes = {}
        for node in nodes:
            wd = libc.inotify_add_watch(self.fd, node.encode(), IN_OPEN)
            assert wd >= 0, f"inotify_add_watch {node}: errno {ctypes.get_errno()}"
            self.nodes[wd] = node

    def opens(self):
        counts = {node: 0 for node in self.nodes.values()}
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            at = 0
            while at < len(data):
                wd, mask, _, size = struct.unpack_from("iIII", data, at)
                at += 16 + size
                if mask & IN_OPEN and wd in self.nodes:
                    counts[self.nodes[wd]] += 1
        os.close(self.fd)
        return counts


def give_access(node, uid):
    """An ACL entry for UID with read and write on NODE, as systemd-logind's uaccess gives the seat's user."""
    # The kernel's xattr form of a POSIX ACL: version 2, then (tag, permissions, id) per entry.
    entries = [(0x01, 6, 0xFFFFFFFF), (0x02, 6, uid), (0x04, 0, 0xFFFFFFFF), (0x10, 6, 0xFFFFFFFF),
               (0x20, 0, 0xFFFFFFFF)]
    os.setxattr(node, "system.posix_acl_access",
                struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))


# ---- the device end ---------------------------------------------------------------

class DeviceRecord:
    """What the device end of a device of the case recorded in its folder; plan is its row of the case (a
    cases.Device), node its hidraw node once plugged in."""

    def __init__(self, job, plan):
        self.job, self.plan = job, plan
        self.dir = os.path.join(job.out, plan.name)
        os.makedirs(self.dir, exist_ok=True)
        self.node = None
        self.expected_taken = 0  # the reports a run of the case must have got through to it

    def log(self):
        """(time, text) of each line of the device end's log."""
        try:
            with open(os.path.join(self.dir, "log.txt")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [(float(t), text) for t, _, text in (line.partition(" ") for line in lines)]

    def find(self, pattern):
        return [(t, text) for t, text in self.log() if re.fullmatch(pattern, text)]

    def write_seen(self, n):
        """When the device end first saw report N (its first packet, or the report waiting to be read), in
        the guest's monotonic clock; None if it never did."""
        seen = self.find(rf"report {n} (begun|arrived; .*)")
        return seen[0][0] if seen else None

    def reports(self):
        with open(os.path.join(self.dir, "reports.bin"), "rb") as f:
            data = f.read()
        assert len(data) % 1088 == 0, f"{self.plan.name}: reports.bin holds {len(data)} bytes"
        return [data[i:i + 1088] for i in range(0, len(data), 1088)]


class DeviceEnd(DeviceRecord):
    """A gadget of the case and usbvm_device on its end, once plugged in."""

    def __init__(self, job, plan, index):
        super().__init__(job, plan)
        self.gadget = Gadget(plan.name, index, plan.vid, plan.pid, plan.report_length, plan.no_out_endpoint,
                             plan.output_size)
        self.process = None

    def plug(self):
        """Binds the gadget to its controller (the host enumerates it) and starts the device end on it."""
        self.node = self.gadget.bind()
        self.process = subprocess.Popen([self.job.device_program, self.gadget.hidg(), self.gadget.udc_file, self.dir,
                                         *self.plan.rules], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not any(line.startswith("ready") for _, line in self.log()):
            assert time.monotonic() < deadline and self.process.poll() is None, \
                f"{self.plan.name}: the device end did not start"
            time.sleep(0.02)
        plan = self.plan
        log(f"{plan.name}: {plan.vid:04x}:{plan.pid:04x} at {self.node}, report_length {plan.report_length}"
            f"{', no OUT endpoint' if plan.no_out_endpoint else ''}, rules {plan.rules or 'none'}")

    def plug_alone(self, devices):
        """Plugs this one in with every other device of DEVICES unplugged (for a program that takes the first)."""
        for other in devices:
            if other is not self:
                other.unplug()
        self.plug()

    def unplug(self):
        """Unbinds the gadget if it is still bound, as pulling its cable does, and ends the device end."""
        if self.process is None:
            return
        if read_udc(self.gadget.udc_file):
            with open(self.gadget.udc_file, "w") as f:
                f.write("\n")
            # The host side lets go of the device a moment later; until then
            # the next gadget plugged in could not get its hidraw number.
            sysfs = f"/sys/class/hidraw/{os.path.basename(self.node)}"
            deadline = time.monotonic() + 20
            while os.path.exists(sysfs):
                assert time.monotonic() < deadline, f"{self.plan.name}: {sysfs} still there 20 s after unplugging"
                time.sleep(0.02)
            log(f"{self.plan.name}: unplugged")
        self.stop()

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def read_udc(path):
    with open(path) as f:
        return f.read().strip()


def expected_taken(run):
    return 213 if run.failure is None else run.failure.taken


# ---- checks -------------------------------------------------------------------------

def check_reports(dev, expected, taken):
    reports = dev.reports()
    assert len(reports) == taken, f"{dev.plan.name}: took {len(reports)} reports, not {taken}"
    for n, (got, want) in enumerate(zip(reports, expected), 1):
        assert got == want[1:], f"{dev.plan.name}: report {n} differs from the release's block {n - 1}"
    pieces = sorted({text.split(" in ")[1] for _, text in dev.find(r"report \d+ taken in .*")})
    log(f"{dev.plan.name}: {taken} reports taken, each equal to the release's block (read with python3-intelhex); "
        f"the gadget's reads came as {', '.join(pieces) or 'nothing'}")


def writing_phase(program, head, blocks, newline):
    begun = program.arrival("out", head(0))
    ended = program.arrival("out", head(blocks) + newline)
    took = ended - begun
    floor = blocks * 0.25
    return (f"writing phase {took:.2f} s for {blocks} reports against {blocks} x 250 ms = {floor:.2f} s "
            f"({(took - floor) / blocks * 1000:+.1f} ms a report)")


def check_timeout(program, head, failure, newline=b"\n", began=None, within=0.1):
    """The timeout message comes within WITHIN s (100 ms) of the program's own timeout; when the write began.

    BEGAN, where given, is when the device saw the write begin (in the
    program's clock): a program whose pause is not as exact as a sleep is
    timed from its write, not from its dot and 250 ms."""
    dot = program.arrival("out", head(failure.dots))
    message = program.arrival("out", newline, start=len(head(failure.dots)))
    start, what = (dot + 0.25, "the pause") if began is None else (began, "the write's first packet")
    late = message - (start + failure.timeout)
    log(f"block {failure.dots}: the timeout message came {message - dot:.3f} s after its dot, "
        f"{late * 1000:+.0f} ms after {what} and the {failure.timeout} s timeout")
    assert -ARRIVAL_SKEW <= late <= within + ARRIVAL_SKEW, \
        f"the timeout message came {late * 1000:+.0f} ms after the timeout, not within {within * 1000:.0f} ms " \
        f"(+-{ARRIVAL_SKEW * 1000:.0f} ms for the reader)"
    return start  # when the write began


def run_linux(job, case, devices, texts):
    summary = []
    for number, run in enumerate(case.runs, 1):
        written = next(d for d in devices if d.plan is case.device_of(run))
        written.expected_taken = expected_taken(run)
        if run.access:
            give_access(written.node, NOBODY)
            log(f"run {number}: an ACL gives uid {NOBODY} read and write on {written.node}")
        # A device unplugged by an earlier run has no node any more.
        present = [d for d in devices if d.node and os.path.exists(d.node)]
        watch = OpenWatch([d.node for d in present])
        user = dict(user=NOBODY, group=NOBODY, extra_groups=[]) if run.user == "nobody" else {}
        log(f"run {number}: {job.linux_updater} as {run.user}")
        program = Output([job.linux_updater], env={"PATH": "/usr/bin:/bin", "LANG": "C"}, **user)
        if run.interrupt_after:
            interrupted = interrupt(program, written, run.interrupt_after)
        else:
            interrupted = None
        status, ended = program.wait(timeout=240)
        if status is None:
            program.kill()
            raise AssertionError(f"run {number}: the program did not end within 240 s")
        summary.append(check_run(job, number, run, program, status, ended, written, present, watch.opens(), texts,
                                 interrupted))
    return summary


def check_run(job, number, run, program, status, ended, written, present, opens, texts, interrupted=None):
    """Checks run NUMBER of the case as the program ended it: its output (PROGRAM's text and arrival), exit
    STATUS, the time it ENDED, the OPENS of each node of the devices PRESENT; what the summary says of it.
    The ARM machines' runs are checked here too, on the host, from what they recorded."""
    summary = []
    out, err = program.text("out"), program.text("err")
    for name, data in (("stdout", out), ("stderr", err)):
        with open(os.path.join(job.out, f"run{number}.{name}.txt"), "wb") as f:
            f.write(data)
    log(f"run {number}: exit status {status} after {ended - program.started:.2f} s; "
        f"stdout {out[-120:]!r}; stderr {err!r}")
    head = lambda dots: (texts.banner + texts.detected + texts.writing + "." * dots).encode()  # noqa: E731
    if run.interrupt_after:
        taken = check_interrupted(program, status, written, run.interrupt_after, interrupted, ended, head)
        written.expected_taken = taken
        summary.append(f"ended by SIGINT {ended - interrupted:.3f} s after it, {taken} reports taken")
    elif run.refused:
        assert status == 1, f"run {number}: exit status {status}, not 1"
        assert out == texts.banner.encode(), f"run {number}: stdout {out!r}, not the banner alone"
        text = err.decode()
        for part in (f" found at {written.node}, but ", os.strerror(13), "udev", "sudo"):
            assert part in text, f"run {number}: the permission message lacks {part!r}: {text!r}"
        assert text.endswith("\n\n"), f"run {number}: stderr does not end as the stop text does: {text!r}"
        summary.append(f"refused without access ({written.node})")
    elif run.failure is None:
        assert out == head(213) + texts.success_end.encode(), f"run {number}: stdout differs"
        assert err == b"", f"run {number}: stderr is not empty"
        assert status == 0, f"run {number}: exit status {status}, not 0"
        # It ends right after its last line: no hold on Linux.
        assert ended - program.arrival("out", out[-40:]) < 1.0 + ARRIVAL_SKEW, "the program held after its last line"
        phase = writing_phase(program, head, 213, b"\n")
        log(phase)
        summary.append(f"updated as {run.user}; {phase}")
    else:
        failure = run.failure
        said = [m for m in (failure.message, failure.or_message) if m and out == head(failure.dots) + m.encode()]
        assert said, f"run {number}: stdout {out[len(head(0)):]!r}, not {failure.dots} dots and {failure.message!r}" \
            + (f" or {failure.or_message!r}" if failure.or_message else "")
        assert err == texts.stop.encode(), f"run {number}: stderr {err!r}, not {texts.stop!r}"
        assert status == 1, f"run {number}: exit status {status}, not 1"
        # The write's start is when the device saw it, where it did: a busy
        # machine can wake the program's writer later than its dot and pause,
        # and the reader can see the dot late; neither moves the device's time.
        seen = written.write_seen(failure.dots)
        if failure.timeout is not None:
            began = check_timeout(program, head, failure, began=seen)
            stop = program.arrival("err", texts.stop.encode())
            message = program.arrival("out", failure.message.encode())
            assert stop - message <= STOP_AFTER_TIMEOUT + ARRIVAL_SKEW, \
                f"the stop text came {stop - message:.2f} s after the timeout message"
            log(f"the stop text came {(stop - began - failure.timeout) * 1000:.0f} ms after the timeout; the "
                f"process ended {ended - stop:.2f} s after it ({ended - began:.2f} s after the write began: "
                f"the kernel still held the write)")
            summary.append(f"timed out at block {failure.dots} after {failure.timeout} s; ended "
                           f"{ended - began:.2f} s after its write began")
            if failure.taken_late:
                summary.append(check_taken_late(written, failure.dots, ended))
        else:
            began = seen if seen is not None else program.arrival("out", head(failure.dots)) + 0.25
            waited = program.arrival("out", b"\n", start=len(head(failure.dots))) - began
            low, high = failure.message_after
            assert low - ARRIVAL_SKEW <= waited <= high + ARRIVAL_SKEW, \
                f"run {number}: the message came {waited:.3f} s after the write began, not {low}-{high} s " \
                f"(+-{ARRIVAL_SKEW * 1000:.0f} ms for the reader)"
            summary.append(f"{said[0].strip()!r} at block {failure.dots}, {waited:.2f} s after its "
                           "write began")
    log(f"run {number}: opens of each node: {opens}")
    for dev in present:
        # A refused open makes no IN_OPEN event.
        want = 1 if dev is written and not run.refused else 0
        assert opens[dev.node] == want, f"run {number}: {dev.node} ({dev.plan.name}) opened {opens[dev.node]} " \
                                        f"times, not {want}"
    settle_failure(written, run.failure)
    return "; ".join(summary)


def interrupt(program, written, reports):
    """Sends SIGINT to the program, as Ctrl+C at its terminal does, once the device took REPORTS reports; when."""
    deadline = time.monotonic() + 60
    while not written.find(rf"report {reports} taken.*"):
        assert time.monotonic() < deadline and program.process.poll() is None, \
            f"the device did not take report {reports}"
        time.sleep(0.005)
    program.process.send_signal(signal.SIGINT)
    return time.monotonic()


def check_interrupted(program, status, written, reports, interrupted, ended, head):
    """The program died of the SIGINT, right away, and the device took nothing after it; the reports taken."""
    out, err = program.text("out"), program.text("err")
    assert status == -signal.SIGINT, f"exit status {status}, not death by SIGINT"
    assert ended - interrupted < 1.0, f"the program ended {ended - interrupted:.2f} s after SIGINT"
    dots = next((d for d in (reports, reports + 1) if out == head(d)), None)
    assert dots is not None, f"stdout {out[len(head(0)):]!r}, not {reports} or {reports + 1} dots"
    assert err == b"", f"stderr {err!r}"
    time.sleep(1.0)
    taken = len(written.find(r"report \d+ taken.*"))
    begun = len(written.find(r"report \d+ begun"))
    assert reports <= taken <= dots and begun == taken, \
        f"{taken} reports taken and {begun} begun after SIGINT at {reports} taken and {dots} dots"
    log(f"SIGINT after report {reports}: ended {ended - interrupted:.3f} s later with {dots} dots; "
        f"the device took {taken} reports")
    return taken


def check_taken_late(written, report, ended):
    """The report the program gave up on arrives whole once the device takes again, and the process
    ended only after that: its write stayed in the kernel. What the run's summary says of it."""
    deadline = time.monotonic() + KERNEL_WRITE_TIMEOUT
    while not written.find(rf"report {report} taken.*"):
        assert time.monotonic() < deadline, f"report {report} was not taken once the device took again"
        time.sleep(0.05)
    resumed = written.find(rf"report {report}: taking again")[0][0]
    taken = written.find(rf"report {report} taken.*")[0][0]
    assert ended > resumed, \
        f"the process ended {resumed - ended:.2f} s before the device took again: its write was not in the kernel"
    text = (f"report {report} taken whole {taken - resumed:.3f} s after the device took again; the process ended "
            f"{ended - resumed:.3f} s after that")
    log(text)
    return text


def settle_failure(written, failure):
    """After a failed write: waits out the kernel's own timeout, then what the device end saw of the report."""
    if failure is None or not failure.kernel_gives_up:
        return
    report = failure.dots
    deadline = time.monotonic() + KERNEL_WRITE_TIMEOUT + 8
    while time.monotonic() < deadline and not written.find(rf"report {report}: \d+ bytes of it had come.*"):
        time.sleep(0.2)
    seen = written.find(rf"report {report}( taken|: \d+ bytes of it had come).*")
    assert not written.find(rf"report {report} taken.*"), f"report {report} was taken whole after all"
    log(f"report {report} after the kernel gave up: {seen[0][1] if seen else 'nothing of it came'}")


# ---- the benchmark's case -------------------------------------------------------------

def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def bench_turn(job, dev, name, texts):
    """One run of the program NAME against DEV: its writing phase as the reader saw the output and as the device
    saw the reports, and the device's median times per report."""
    command = [job.bare_loop, dev.node] if name == "bare_loop" else [job.linux_updater]
    seen = len(dev.log())
    program = Output(command, env={"PATH": "/usr/bin:/bin", "LANG": "C"})
    status, _ = program.wait(timeout=240)
    if status is None:
        program.kill()
    out = program.text("out")
    assert status == 0, f"{name}: exit status {status}; stdout {out[-80:]!r}; stderr {program.text('err')!r}"
    writing = texts.writing.encode()
    start = out.index(writing) + len(writing)
    phase = program.arrival("out", b"\n", start=start) - program.arrival("out", b".", start=start)
    log_lines = dev.log()[seen:]
    begun = [t for t, text in log_lines if re.fullmatch(r"report \d+ begun", text)]
    taken = [t for t, text in log_lines if re.fullmatch(r"report \d+ taken.*", text)]
    assert len(begun) == len(taken) == 213, f"{name}: the device saw {len(begun)} reports begun, {len(taken)} taken"
    return {"phase": phase, "device_phase": taken[-1] - begun[0],
            "gap": median(b - t for t, b in zip(taken, begun[1:])), "write": median(t - b for b, t in zip(begun, taken))}


def run_bench(job, case, devices, texts):
    """The native program and the bare loop take turns on the same device; bench.json holds every turn."""
    dev = devices[0]
    dev.plug()
    turns = {"bare_loop": [], "program": []}
    for turn in range(job.bench_rounds):
        for name in turns:
            turns[name].append(bench_turn(job, dev, name, texts))
            log(f"turn {turn + 1}, {name}: {turns[name][-1]}")
    with open(os.path.join(job.out, "bench.json"), "w") as f:
        json.dump(turns, f, indent=1)
    ratio = median(t["phase"] for t in turns["program"]) / median(t["phase"] for t in turns["bare_loop"])
    dev.expected_taken = len(dev.reports())
    return f"writing phase of the program / the bare loop: {ratio:.5f}"


def run_case(job):
    case = ALL_CASES[job.case]
    texts = job_texts(job)
    from updater_hidstack import release_reports  # the release read with python3-intelhex
    expected = release_reports(job.release_hex)
    # The devices of a many-device or station case are FunctionFS gadgets of guest_many's.
    devices = ([DeviceEnd(job, plan, index) for index, plan in enumerate(case.devices)]
               if case.program not in ("many", "station") else [])
    try:
        if case.program == "linux":
            for dev in devices:
                dev.plug()
            summary = run_linux(job, case, devices, texts)
        elif case.program == "deb":
            import guest_deb
            summary = guest_deb.run_deb(job, case, devices, log)
        elif case.program == "bench":
            return run_bench(job, case, devices, texts)
        elif case.program == "many":
            import guest_many
            return "; ".join(guest_many.run_many(job, case, log))
        elif case.program == "station":
            import guest_station
            return "; ".join(guest_station.run_station(job, case, log))
        elif case.program == "wine":
            import guest_wine
            summary = guest_wine.run_wine(job, case, devices, texts, log, settle_failure)
        else:
            import guest_web
            summary = guest_web.run_web(job, case, devices, texts, sys.modules[__name__])
    finally:
        for dev in devices:
            dev.stop()
    for dev in devices:
        check_reports(dev, expected, dev.expected_taken)
    return "; ".join(summary)


def job_texts(job):
    """The program's texts, as the Wine tests hold them (without the \\r of msvcrt's text mode)."""
    from updater_e2e import DETECTED, STOP, WRITING, success_end
    from wine_env import banner
    config = types.SimpleNamespace(firmware_version=job.firmware_version)
    return types.SimpleNamespace(banner=banner(config), detected=DETECTED, writing=WRITING,
                                 success_end=success_end(config), stop=STOP)


def main():
    global log_file
    with open(sys.argv[1]) as f:
        job = types.SimpleNamespace(**json.load(f))
    log_file = open(os.path.join(job.out, "guest.log"), "w")
    log(f"case {job.case}; kernel {os.uname().release}")
    result = {"passed": False, "summary": ""}
    try:
        result["summary"] = run_case(job)
        result["passed"] = True
    except BaseException as error:  # noqa: B902 (every failure goes into the result)
        log(traceback.format_exc())
        result["summary"] = f"{type(error).__name__}: {error}"
    with open(os.path.join(job.out, "result.json"), "w") as f:
        json.dump(result, f)
    log(f"{'PASS' if result['passed'] else 'FAIL'}: {result['summary']}")


if __name__ == "__main__":
    main()
