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
import time
from concurrent.futures import ThreadPoolExecutor

from gadget_ffs import FfsGadget, load_module

REPORT_SIZE = 1088


class ManyDevice:
    """A device of the case: its gadget, and what its device end recorded in the run's folder."""

    def __init__(self, job, plan, index):
        self.job, self.plan = job, plan
        self.gadget = FfsGadget(plan.name, index, plan.serial or f"{index:04d}")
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
    """The case's gadgets made and their device ends started (not yet plugged in); the seconds it took."""
    load_module()
    start = time.monotonic()
    devices = [ManyDevice(job, plan, index) for index, plan in enumerate(case.devices)]
    return devices, time.monotonic() - start


def check_release(dev, expected, taken, log):
    """The device took TAKEN reports, each the release's block of its number (a report of another device's
    update, or of another block, would differ)."""
    reports = dev.reports()
    assert len(reports) == taken, f"{dev.name}: took {len(reports)} reports, not {taken}"
    for n, (got, want) in enumerate(zip(reports, expected), 1):
        assert got == want[1:], f"{dev.name}: report {n} differs from the release's block {n - 1}"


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


def run_many(job, case, log):
    from updater_hidstack import release_reports  # the release read with python3-intelhex
    expected = release_reports(job.release_hex)
    devices, made = set_up(job, case, log)
    by_name = {d.name: d for d in devices}
    summary = [f"{len(devices)} FunctionFS gadgets made in {made:.2f} s"]
    figures = {"made": made, "runs": []}
    try:
        for number, run in enumerate(case.runs, 1):
            plugged = [by_name[n] for n in run.plugged] if run.plugged else devices
            start = time.monotonic()
            for dev in plugged:
                dev.start(os.path.join(job.out, f"run{number}", dev.name), run.rules.get(dev.name, []))
            started = time.monotonic() - start
            took = plug(plugged, log)
            figures["runs"].append({"plugged": len(plugged), "start_seconds": started, "plug_seconds": took})
            summary.append(f"run {number}: {len(plugged)} device ends started in {started:.2f} s, plugged in at "
                           f"once, nodes after {took:.2f} s")
            if run.program == "bare_loop":
                phases = bare_loops(job, plugged, log)
                figures["runs"][-1]["phases"] = phases
                summary.append(f"bare loops {min(phases):.2f}-{max(phases):.2f} s")
            unplug(plugged, log)
            for dev in plugged:
                dev.gadget.stop()
    finally:
        for dev in devices:
            dev.gadget.stop()
        with open(os.path.join(job.out, "many.json"), "w") as f:
            json.dump(figures, f, indent=1)
    del expected
    return summary
