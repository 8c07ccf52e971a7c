"""The cases of many devices at once in one machine: FunctionFS devices past the configfs HID function's four.

guest.py hands a case of program "many" to run_many. Every device of the
case is a gadget on a controller of its own with usbvm_ffs_device on its
end; a run plugs in those it names (all at once, each found by its
controller), runs the program, and checks each device's reports against
the release, each on its own device: a report meant for one device that
reached another would fail the device's comparison.
"""
import json
import os
import re
import resource
import signal
import statistics
import time
from concurrent.futures import ThreadPoolExecutor

from gadget_ffs import FfsGadget, load_module

REPORT_SIZE = 1088


class ManyDevice:
    """A device of the case: its gadget, and what its device end recorded in the run's folder."""

    def __init__(self, job, plan, index):
        self.job, self.plan = job, plan
        self.gadget = FfsGadget(plan.name, index, plan.serial if plan.serial is not None else f"{index:04d}")
        self.dir = None

    @property
    def name(self):
        return self.plan.name

    def start(self, folder, rules):
        self.dir = folder
        self.gadget.start(self.job.ffs_device_program, folder, rules)

    def log(self):
        try:
            with open(os.path.join(self.dir, "log.txt")) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [(float(t), text) for t, _, text in (line.partition(" ") for line in lines)]

    def find(self, pattern):
        return [(t, text) for t, text in self.log() if re.fullmatch(pattern, text)]

    def reports(self):
        with open(os.path.join(self.dir, "reports.bin"), "rb") as f:
            data = f.read()
        assert len(data) % REPORT_SIZE == 0, f"{self.name}: reports.bin holds {len(data)} bytes"
        return [data[i:i + REPORT_SIZE] for i in range(0, len(data), REPORT_SIZE)]


def plug(devices, log):
    """Plugs DEVICES in at once and waits for each one's node; the seconds it took."""
    start = time.monotonic()
    for dev in devices:
        dev.gadget.bind()
    with ThreadPoolExecutor(len(devices)) as pool:
        found = list(pool.map(lambda d: d.gadget.wait_node(), devices))
    took = time.monotonic() - start
    log(f"plugged in {len(devices)} at once in {took:.2f} s: "
        + ", ".join(f"{d.name} {node} port {port}" for d, (node, port) in zip(devices, found)))
    return took


def unplug(devices, log):
    for dev in devices:
        if dev.gadget.bound():
            dev.gadget.unbind()
    for dev in devices:
        dev.gadget.wait_gone()
    log(f"unplugged {', '.join(d.name for d in devices)}")


def set_up(job, case, log):
    """The case's gadgets made (not yet plugged in, no device end yet); the seconds it took."""
    load_module()
    start = time.monotonic()
    devices = [ManyDevice(job, plan, index) for index, plan in enumerate(case.devices)]
    return devices, time.monotonic() - start


def bare_loops(job, devices, log):
    """A bare loop per node at once (bench/bare_loop.cpp): each device must get its 213 reports, report k
    carrying k-1 in its first byte and nothing else; the slowest loop against the fastest."""
    from guest import Output
    programs = [Output([job.bare_loop, d.gadget.node], env={"PATH": "/usr/bin:/bin", "LANG": "C"}) for d in devices]
    phases = []
    for dev, program in zip(devices, programs):
        status, _ = program.wait(timeout=240)
        assert status == 0, f"{dev.name}: bare loop exit status {status}: {program.text('err')!r}"
        out = program.text("out")
        start = out.index(b"Writing firmware") + len(b"Writing firmware")
        phases.append(program.arrival("out", b"\n", start=start) - program.arrival("out", b".", start=start))
        reports = dev.reports()
        assert len(reports) == 213, f"{dev.name}: took {len(reports)} reports"
        for k, report in enumerate(reports):
            assert report == bytes([k]) + bytes(REPORT_SIZE - 1), f"{dev.name}: report {k + 1} is not block {k}'s"
    log("bare loops' writing phases: " + ", ".join(f"{d.name} {p:.2f} s" for d, p in zip(devices, phases)))
    return phases


# ---- the program with options, against many devices --------------------------------

SECONDS = r" *\d+\.\d"


class Session:
    """One time a device was plugged in during a run: its node and port then, and what its update must give."""

    def __init__(self, dev, outcome, texts):
        self.dev, self.outcome, self.texts = dev, outcome, texts
        self.node, self.port = dev.gadget.node, dev.gadget.port

    @property
    def blocks(self):
        return self.outcome.taken

    @property
    def error(self):
        """A failed update's error as the station gives it in one line: the stop text's first line and the
        message after the dots."""
        if self.outcome.result == "updated":
            return ""
        return self.texts.stop.split("\n")[0] + ": " + self.outcome.message.split("\n")[0]


def serial_shown(dev):
    return dev.gadget.serial or "-"


def check_device_lines(session, lines):
    """The lines the station printed for one session of a device (its port's prefix taken off)."""
    dev, o = session.dev, session.outcome
    assert lines, f"{dev.name}: no lines at port {session.port}"
    started = f"started on {session.node}, serial number {serial_shown(dev)}"
    assert lines[0] == started, f"{dev.name}: first line {lines[0]!r}, not {started!r}"
    ended = (rf"{o.result} after\s*\d+\.\d s, {session.blocks} of 213 blocks written, serial number "
             + re.escape(serial_shown(dev)))
    if o.result != "updated":
        ended += ": " + re.escape(session.error)
    assert re.fullmatch(ended, lines[-1]), f"{dev.name}: last line {lines[-1]!r}, not /{ended}/"
    # Nothing of the flow's own output: a line when the update starts and one when it ends.
    assert len(lines) == 2, f"{dev.name}: lines {lines!r}, not its start and its end alone"


def split_output(out, ports, watching):
    """stdout of a station in a pipe: (WATCHING) what it waits for, the lines of each port, in order, and the
    summary after them."""
    lines = out.decode().splitlines()
    if watching:
        assert lines and re.fullmatch(r"Waiting for devices at (every USB port|USB ports? \S+(, \S+)*); "
                                      r"Ctrl\+C or SIGTERM stops the station\.", lines[0]), \
            f"the station's first line {lines[:1]!r} does not say what it waits for"
        lines = lines[1:]
    per_port = {port: [] for port in ports}
    summary = []
    for line in lines:
        # "PORT: TEXT"; a summary row starts with its port and spaces
        port, colon, rest = line.partition(":")
        if colon and port in per_port and rest.startswith(" "):
            assert not summary, f"a device's line {line!r} after the summary's {summary!r}"
            per_port[port].append(rest[1:])
        else:
            summary.append(line)
    return per_port, summary


def check_summary(rows, sessions, watching):
    """A row per session in the order they started, and the count updated; a station (WATCHING) lets go of
    each update as it ends, so that it can run for good, and gives the count alone."""
    shown = [] if watching else sessions
    want = len(shown) + 1
    assert len(rows) == want, f"summary {rows!r}: {len(rows)} lines, not {want}"
    for row, session in zip(rows, shown):
        o = session.outcome
        pattern = (re.escape(f"{session.port:<8} {serial_shown(session.dev):<16} {o.result:<11}") + SECONDS
                   + " s" + (re.escape("  " + session.error) if session.error else ""))
        assert re.fullmatch(pattern, row), f"summary row {row!r}, not /{pattern}/"
    updated = sum(s.outcome.result == "updated" for s in sessions)
    last = (f"{updated} of {len(sessions)} {'device' if len(sessions) == 1 else 'devices'} updated." if sessions
            else "0 devices updated.")
    assert rows[-1] == last, f"summary's last line {rows[-1]!r}, not {last!r}"


def watch_events(run, by_name, program, log):
    """Plays the run's events in order, each once its trigger holds; the sessions they began."""
    began = []
    for trigger, action, name in run.events:
        deadline = time.monotonic() + 240
        while True:
            assert time.monotonic() < deadline, f"event {action} {name}: {trigger} never held"
            if isinstance(trigger, (int, float)):
                held = time.monotonic() - program.started >= trigger
            else:
                who, _, count = trigger.partition(":")
                held = len(by_name[who].find(r"report \d+ taken.*")) >= int(count)
            if held:
                break
            time.sleep(0.02)
        if action == "sigterm":
            program.process.send_signal(signal.SIGTERM)
            log(f"SIGTERM to the station, {time.monotonic() - program.started:.2f} s after its start")
            continue
        dev = by_name[name]
        if action in ("unplug", "replug"):
            dev.gadget.unbind()
            dev.gadget.wait_gone()
            log(f"{name}: unplugged")
        if action in ("plug", "replug"):
            dev.gadget.bind()
            node, port = dev.gadget.wait_node()
            log(f"{name}: plugged in at {port}, {node}, {time.monotonic() - program.started:.2f} s after the start")
            began.append(dev)
    return began


def run_program(job, number, run, plugged, by_name, texts, expected, log):
    """One run of the updater with the run's options: its output, exit status, and every device's reports."""
    from guest import Output
    args = [a.replace("{log}", os.path.join(job.out, f"run{number}.log.jsonl")) for a in run.args]
    log(f"run {number}: {os.path.basename(job.linux_updater)} {' '.join(args)}")
    user = dict(user=65534, group=65534, extra_groups=[]) if run.user == "nobody" else {}
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    program = Output([job.linux_updater, *args], env={"PATH": "/usr/bin:/bin", "LANG": "C"}, **user)
    # Each device's sessions in the order the station met them: those plugged in, then the events' ones.
    order = [d for d in sorted(plugged, key=lambda d: port_key(d.gadget.port)) if run.outcomes.get(d.name)]
    sessions = [Session(d, run.outcomes[d.name][0], texts) for d in order]
    later = watch_events(run, by_name, program, log)
    own = own_cpu_at_exit(program.process, 300) if run.program == "bench" else None
    seen = {d.name: 1 for d in order}
    for dev in later:
        k = seen.get(dev.name, 0)
        seen[dev.name] = k + 1
        if k < len(run.outcomes.get(dev.name, [])):
            sessions.append(Session(dev, run.outcomes[dev.name][k], texts))
    status, ended = program.wait(timeout=300)
    if status is None:
        program.kill()
        raise AssertionError(f"run {number}: the program did not end within 300 s")
    # The program and every process of its own it waited for (the device ends are not reaped yet).
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    out, err = program.text("out"), program.text("err")
    for name, data in (("stdout", out), ("stderr", err)):
        with open(os.path.join(job.out, f"run{number}.{name}.txt"), "wb") as f:
            f.write(data)
    log(f"run {number}: exit status {status} after {ended - program.started:.2f} s; stderr {err!r}")
    assert status == run.status, f"run {number}: exit status {status}, not {run.status}"
    assert err.decode() == run.stderr, f"run {number}: stderr {err!r}, not {run.stderr!r}"
    if run.check == "list":
        check_list(out, plugged, run.user)
    else:
        per_port, rows = split_output(out, {s.port for s in sessions}, "--watch" in run.args)
        # In the order they started, each port's lines are its sessions' lines one after the other.
        for port in per_port:
            mine = [s for s in sessions if s.port == port]
            lines = per_port[port]
            starts = [i for i, line in enumerate(lines) if line.startswith("started on ")] + [len(lines)]
            assert len(starts) - 1 == len(mine), f"port {port}: {len(starts) - 1} runs started, not {len(mine)}"
            for session, a, b in zip(mine, starts, starts[1:]):
                check_device_lines(session, lines[a:b])
        check_summary(rows, sessions, "--watch" in run.args)
        if "{log}" in " ".join(run.args):
            check_log(os.path.join(job.out, f"run{number}.log.jsonl"), sessions)
    touched = list(dict.fromkeys(plugged + later))
    for dev in touched:
        taken = [o.taken for o in run.outcomes.get(dev.name, [])]
        reports = dev.reports()
        want = [r for t in taken for r in expected[:t]]
        assert len(reports) == len(want), f"{dev.name}: took {len(reports)} reports, not {' + '.join(map(str, taken))}"
        for n, (got, block) in enumerate(zip(reports, want), 1):
            assert got == block[1:], f"{dev.name}: report {n} is not the release's block it should be"
    log(f"run {number}: every device's reports are the release's, each on its own device: "
        + ", ".join(f"{d.name} {len(d.reports())}" for d in touched))
    phases, transfers = {}, {}
    for dev in touched:
        begun, taken = dev.find(r"report 1 begun"), dev.find(r"report 213 taken.*")
        if begun and taken:
            phases[dev.name] = taken[-1][0] - begun[0][0]
            transfers[dev.name] = transfer_seconds(dev)
    measured = {"cpu": cpu, "seconds": ended - program.started, "phases": phases}
    if own is not None:
        measured.update(own_cpu=own, transfers=transfers)
    return f"run {number} ({' '.join(run.args)}): exit {status}, {len(sessions)} updates checked", measured


def transfer_seconds(dev):
    """The part of a device's writing phase its reports took on the way, each from its first packet to its
    last at the device (the USB stack's share; the rest is the program's pause and its turn to write)."""
    begun, total = {}, 0.0
    for t, text in dev.log():
        m = re.fullmatch(r"report (\d+) (begun|taken).*", text)
        if m and m.group(2) == "begun":
            begun[m.group(1)] = t
        elif m and m.group(1) in begun:
            total += t - begun.pop(m.group(1))
    return total


def own_cpu_at_exit(process, timeout):
    """The CPU seconds (user and system) of the program's own process, apart from the runs it waited for:
    read from its /proc/PID/stat once it has ended and before it is reaped (waitid with WNOWAIT), so
    nothing is added to the program to measure it. None when it has not ended within TIMEOUT."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
            with open(f"/proc/{process.pid}/stat") as f:
                # After "(comm)": state is field 3, utime 14 and stime 15 (clock ticks).
                fields = f.read().rpartition(")")[2].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        time.sleep(0.1)
    return None


def port_key(port):
    return [int(n) for n in re.split(r"[-.]", port)]


def check_list(out, plugged, user):
    """A header, then a line per device in the order of their ports: port, node, serial number, and whether
    USER may open it (the nodes are root's alone), each column as wide as its longest entry."""
    lines = out.decode().splitlines()
    access = "this user may open it" if user == "root" else f"this user may not open it: {os.strerror(13)}"
    rows = [("PORT", "NODE", "SERIAL", "ACCESS")]
    for dev in sorted(plugged, key=lambda d: port_key(d.gadget.port)):
        rows.append((dev.gadget.port, dev.gadget.node, serial_shown(dev), access))
    widths = [max(len(row[c]) for row in rows) for c in range(3)]
    want = ["".join(row[c].ljust(widths[c] + 2) for c in range(3)) + row[3] for row in rows]
    assert lines == want, f"--list printed {lines!r}, not {want!r}"


def check_log(path, sessions):
    """A JSON line per update that ended, on disk: each session's port, serial, node, result, blocks and
    error, with its time in UTC and its seconds."""
    with open(path) as f:
        entries = [json.loads(line) for line in f]
    keys = ("port", "serial", "node", "result", "blocks", "error")
    got = sorted(tuple(e[k] for k in keys) for e in entries)
    want = sorted((s.port, s.dev.gadget.serial, s.node, s.outcome.result, s.blocks, s.error) for s in sessions)
    assert got == want, f"{path}: {got}, not {want}"
    assert len({e["run"] for e in entries}) == len(entries), f"{path}: run names not each its own: {entries}"
    for entry in entries:
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", entry["time"]), f"{path}: time {entry['time']!r}"
        assert 0 < entry["seconds"] < 300, f"{path}: seconds {entry['seconds']!r}"
        assert entry["host"] == os.uname().nodename, f"{path}: host {entry['host']!r}"
        # A device not updated has its run's whole output, which ends with the reason.
        assert ("record" in entry) == (entry["result"] != "updated"), f"{path}: record in {entry}"


def run_many(job, case, log):
    from guest import job_texts
    from updater_hidstack import release_reports  # the release read with python3-intelhex
    expected = release_reports(job.release_hex)
    texts = job_texts(job)
    devices, made = set_up(job, case, log)
    by_name = {d.name: d for d in devices}
    summary = [f"{len(devices)} FunctionFS gadgets made in {made:.2f} s"]
    figures = {"made": made, "runs": []}
    runs = case.runs
    if case.runs and case.runs[0].program == "bench":
        # N devices with --all, for N of the run's counts, round after round, so that a drift of the
        # machine's speed falls on every N alike.
        runs = [bench_run(case.runs[0], n) for _ in range(job.bench_rounds) for n in case.runs[0].counts]
    try:
        for number, run in enumerate(runs, 1):
            plugged = [by_name[n] for n in run.plugged] if run.plugged is not None else devices
            # Every device's end starts afresh; those the run plugs in later too.
            start = time.monotonic()
            for dev in devices:
                dev.start(os.path.join(job.out, f"run{number}", dev.name), run.rules.get(dev.name, []))
            started = time.monotonic() - start
            took = plug(plugged, log) if plugged else 0.0
            figures["runs"].append({"plugged": len(plugged), "start_seconds": started, "plug_seconds": took})
            if run.program == "bare_loop":
                phases = bare_loops(job, plugged, log)
                figures["runs"][-1]["phases"] = phases
                summary.append(f"run {number}: {len(plugged)} device ends started in {started:.2f} s, plugged in "
                               f"at once, nodes after {took:.2f} s; bare loops {min(phases):.2f}-{max(phases):.2f} s")
            else:
                text, measured = run_program(job, number, run, plugged, by_name, texts, expected, log)
                figures["runs"][-1].update(measured)
                summary.append(text)
            unplug(devices, log)
            for dev in devices:
                dev.gadget.stop()
    finally:
        for dev in devices:
            dev.gadget.stop()
        with open(os.path.join(job.out, "many.json"), "w") as f:
            json.dump(figures, f, indent=1)
    if runs is not case.runs:
        summary = [bench_figures(figures["runs"], log)]
    return summary


def slowest_transfers(run):
    """The transfers' seconds of the run's slowest device (transfer_seconds)."""
    return run["transfers"][max(run["phases"], key=run["phases"].get)]


def bench_run(bench, count):
    """The bench row's run with its first COUNT devices plugged in, each to be updated."""
    from cases import ManyRun, Outcome
    names = bench.plugged[:count]
    return ManyRun(program="bench", args=list(bench.args), plugged=names, outcomes={n: [Outcome()] for n in names})


def bench_figures(runs, log):
    """For each N: the slowest device's writing phase (report 1 begun to 213 taken, as the device saw it)
    against one device alone's, and the CPU time per device of the program with its runs and of the
    program's own process alone; medians over the rounds."""
    by_count = {}
    for run in runs:
        by_count.setdefault(run["plugged"], []).append(run)
    median = statistics.median
    alone = median(max(r["phases"].values()) for r in by_count[1])
    parts = []
    for count in sorted(by_count):
        slowest = median(max(r["phases"].values()) for r in by_count[count])
        cpu = median(r["cpu"] / count for r in by_count[count])
        own = median(r["own_cpu"] / count for r in by_count[count])
        transfers = median(slowest_transfers(r) for r in by_count[count])
        parts.append(f"N={count}: slowest {slowest:.3f} s = {slowest / alone:.4f} of one alone "
                     f"({transfers:.3f} s of it in its reports' transfers), "
                     f"CPU {cpu * 1000:.0f} ms a device ({own * 1000:.0f} ms of it the program's own process)")
    text = f"writing phase with --all, median of {len(by_count[1])}: " + "; ".join(parts)
    log(text)
    return text
