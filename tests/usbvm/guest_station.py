"""The package's update station in the test machine, under systemd as process 1 (systemd_init.sh).

The package is installed with dpkg -i (on a database of its own, as the deb
case does), with journald and udevd running under systemd: its postinst
makes the station's user and reloads udev's rules. Then, as a station's
owner does, `systemctl enable --now` starts the unit, sandbox and all, as
that user. A device plugged in then is updated by the station as it
appears (udev has given its node to the station's group), and the station
logs it in /var/log/zrm-updater/. A second device is plugged in while the
first is being updated, and `systemctl stop` comes while the second still
is: the stop reaches the station alone (KillMode=mixed), which takes no
new device and lets the update finish before it ends. The station serves
the two devices' ports, named in its settings file as the guide shows
(systemd passes them as words of their own), and systemd-analyze security
rates the running unit as the package's test rates it offline. A third
device, plugged in with the second, is unplugged at its report 100: its
failure is the one line journalctl -p err lists (the station's lines carry
the journal's priorities). The station's metrics file, which the package
links into node exporter's textfile folder, is served by Debian's
prometheus-node-exporter, run as its own user: /metrics shows the
station's counts as the updates end. Once the first device is logged,
logrotate turns the log over and reloads the station (the package's
rotation): it lets go of the renamed file and its next lines go to the new
one. Stopped after the third device failed, the unit is inactive, not
failed.
"""
import glob
import grp
import json
import os
import pwd
import re
import stat
import subprocess
import time
import urllib.request

import guest_deb
from guest_many import ManyDevice

UNIT = "zrm-updater-station.service"
LOG = "/var/log/zrm-updater/updates.log"
SETTINGS = "/etc/default/zrm-updater-station"
OPTIONS = "ZRM_UPDATER_STATION_OPTIONS"
# The most systemd-analyze security may rate the unit (linux_package_test.py's MOST_EXPOSURE).
MOST_EXPOSURE = 1.5
USER = "zrm-updater"
METRICS = "/var/lib/zrm-updater/zrm-updater.prom"
TEXTFILES = "/var/lib/prometheus/node-exporter"
EXPORTER = "127.0.0.1:9100"


def run(command, log, timeout=300, check=True):
    started = time.monotonic()
    result = subprocess.run(command, env=guest_deb.ENV, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=timeout)
    log(f"$ {' '.join(command)}: status {result.returncode} after {time.monotonic() - started:.1f} s\n"
        f"{result.stdout}{result.stderr}".rstrip())
    assert not check or result.returncode == 0, f"{' '.join(command)} failed with status {result.returncode}"
    return result


def wait_for(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not within {timeout} s"
        time.sleep(0.1)


def log_entries():
    """The log's lines, those logrotate turned over first."""
    entries = []
    for path in (LOG + ".1", LOG):
        try:
            with open(path) as f:
                entries += [json.loads(line) for line in f]
        except FileNotFoundError:
            pass
    return entries


def holds_open(pid, path):
    """Whether process PID has the file at PATH open (told by device and inode: the station's own mount
    namespace may name it otherwise)."""
    try:
        wanted = os.stat(path)
    except FileNotFoundError:
        return False
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            got = os.stat(os.path.join(folder, fd))
        except OSError:
            continue
        if (got.st_dev, got.st_ino) == (wanted.st_dev, wanted.st_ino):
            return True
    return False


def open_files(pid):
    """What process PID has open, as its /proc names them."""
    folder = f"/proc/{pid}/fd"
    names = []
    for fd in sorted(os.listdir(folder), key=int):
        try:
            names.append(f"{fd} {os.readlink(os.path.join(folder, fd))}")
        except OSError:
            pass
    return names


def rotate_log(pid, log):
    """logrotate's run of the package's rotation, forced, as its daily timer would run it once a week has passed:
    the log renamed, a new one made, and the station reloaded by its postrotate, so that it lets go of the
    renamed file at once and writes its next line to the new one."""
    with open(LOG) as f:
        before = f.read().splitlines()
    before_files = open_files(pid)
    assert holds_open(pid, LOG), f"the station does not hold {LOG} open: {before_files}"
    run(["logrotate", "-f", "-s", "/run/zrm-updater-logrotate.state", "/etc/logrotate.d/zrm-updater"], log)
    log(f"the station's files before the rotation: {before_files}")
    wait_for(f"the station letting go of {LOG}.1", lambda: not holds_open(pid, LOG + ".1"), 30)
    assert holds_open(pid, LOG), f"the station does not write to the new {LOG} once reloaded: {open_files(pid)}"
    with open(LOG + ".1") as f:
        rotated = f.read().splitlines()
    # A line the station wrote between the read above and the rename is in
    # the renamed file, and one after the reload in the new file: what the
    # rotation must keep is every line before it, as it was (the caller
    # counts every device's line in the two files).
    assert rotated[:len(before)] == before, f"rotated: {rotated}, before the rotation: {before}"
    return [json.loads(line)["port"] for line in rotated]


def taken(dev):
    return len(dev.find(r"report \d+ taken.*"))


def check_entry(entry, dev, result="updated", blocks=213, error=""):
    want = {"port": dev.gadget.port, "serial": dev.gadget.serial, "node": dev.gadget.node, "result": result,
            "blocks": blocks, "error": error, "host": os.uname().nodename}
    assert {k: entry.get(k) for k in want} == want, f"{LOG}: {entry}, not {want}"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", entry["time"]), f"{LOG}: time {entry['time']!r}"


def entry_of(dev):
    found = [entry for entry in log_entries() if entry.get("port") == dev.gadget.port]
    return found[0] if found else None


def start_exporter(log):
    """Debian's node exporter with its textfile collector on the package's folder, as its own user."""
    try:
        account = pwd.getpwnam("prometheus")
    except KeyError:
        account = pwd.getpwnam("nobody")
    exporter = subprocess.Popen(["prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
                                 f"--collector.textfile.directory={TEXTFILES}", f"--web.listen-address={EXPORTER}"],
                                user=account.pw_uid, group=account.pw_gid, extra_groups=[], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    user = account.pw_name
    log(f"prometheus-node-exporter on {EXPORTER} as {user}, reading {TEXTFILES}")
    return exporter


def scraped():
    """The station's samples node exporter serves: {name{labels}: value}."""
    try:
        with urllib.request.urlopen(f"http://{EXPORTER}/metrics", timeout=10) as response:
            text = response.read().decode()
    except OSError:
        return {}
    samples = {}
    for line in text.splitlines():
        if line.startswith("zrm_updater_"):
            name, _, value = line.rpartition(" ")
            samples[name] = value
    return samples


def counts_served(updated, failed, running):
    samples = scraped()
    want = {'zrm_updater_updates_total{result="updated"}': str(updated),
            'zrm_updater_updates_total{result="failed"}': str(failed),
            'zrm_updater_updates_total{result="interrupted"}': "0",
            'zrm_updater_updates_total{result="crashed"}': "0",
            "zrm_updater_updates_running": str(running)}
    return all(samples.get(k) == v for k, v in want.items()) and any(
        k.startswith("zrm_updater_info{") and v == "1" for k, v in samples.items())


def check_reports(dev, expected, count=213):
    reports = dev.reports()
    assert len(reports) == count, f"{dev.name}: took {len(reports)} reports, not {count}"
    for n, (got, want) in enumerate(zip(reports, expected), 1):
        assert got == want[1:], f"{dev.name}: report {n} differs from the release's block {n - 1}"


def plug(dev, log):
    dev.gadget.bind()
    node, port = dev.gadget.wait_node()
    # The node is there before udev has applied the rules to it; the station waits for udev's event.
    run(["udevadm", "settle", "--timeout=30"], log)
    info = os.stat(node)
    group = grp.getgrgid(info.st_gid).gr_name
    log(f"{dev.name}: plugged in at {port}, {node}, group {group}, mode {stat.S_IMODE(info.st_mode):o}")
    return node


def port_of(index):
    """The port a gadget on dummy_udc.INDEX will have: the one port of its controller's root hub (usbB: B-1)."""
    hubs = glob.glob(f"/sys/devices/platform/dummy_hcd.{index}/usb*")
    assert len(hubs) == 1, f"dummy_hcd.{index} has the root hubs {hubs}"
    return os.path.basename(hubs[0])[len("usb"):] + "-1"


def serve_ports(ports, log):
    """The station's settings limited to PORTS, as the guide has an owner write them."""
    with open(SETTINGS) as f:
        text = f.read()
    shipped = f'\n{OPTIONS}=""\n'
    assert shipped in text, f"{SETTINGS} as installed has no line {shipped.strip()}"
    line = f'{OPTIONS}="{" ".join("--port " + port for port in ports)}"'
    with open(SETTINGS, "w") as f:
        f.write(text.replace(shipped, f"\n{line}\n"))
    log(f"{SETTINGS}: {line}")


def exposure(log):
    said = run(["systemd-analyze", "security", "--no-pager", UNIT], log).stdout
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d)\b", said)
    assert found, f"systemd-analyze security rates no {UNIT}"
    return float(found.group(1))


def run_station(job, case, log):
    from updater_hidstack import release_reports  # the release read with python3-intelhex
    expected = release_reports(job.release_hex)
    wait_for("udevd under systemd", lambda: os.path.exists("/run/udev/control"), 60)
    for folder in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(guest_deb.ADMINDIR, folder), exist_ok=True)
    for name in ("status", "available"):
        open(os.path.join(guest_deb.ADMINDIR, name), "a").close()
    run(["dpkg", "--admindir=" + guest_deb.ADMINDIR, "-i", job.linux_deb], log)
    state = run(["systemctl", "is-enabled", UNIT], log, check=False).stdout.strip()
    assert state == "disabled", f"{UNIT} is {state!r} once installed, not disabled"
    station_gid = grp.getgrnam(USER).gr_gid
    ports = [port_of(index) for index in range(len(case.devices))]
    serve_ports(ports, log)
    run(["systemctl", "enable", "--now", UNIT], log)
    wait_for(f"{UNIT} active", lambda: run(["systemctl", "is-active", UNIT], log, check=False).stdout.strip()
             == "active", 60)
    # The station as systemd started it: the unit's options, then each word of the settings' line.
    pid = run(["systemctl", "show", "-p", "MainPID", "--value", UNIT], log).stdout.strip()
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        command = f.read().decode().split("\0")[:-1]
    wanted = ["/usr/bin/zrm-updater", "--watch", "--log", LOG, "--metrics", METRICS] + [
        w for port in ports for w in ("--port", port)]
    assert command == wanted, f"the station runs as {command}, not {wanted}"
    rated = exposure(log)
    assert rated <= MOST_EXPOSURE, f"systemd-analyze security rates {UNIT} {rated}, above {MOST_EXPOSURE}"
    summary = [f"the station started as {' '.join(command)} (the settings' ports), rated {rated} by "
               "systemd-analyze security"]

    devices = [ManyDevice(job, plan, index) for index, plan in enumerate(case.devices)]
    first, second, gone = devices
    exporter = start_exporter(log)
    try:
        for dev in devices:
            dev.start(os.path.join(job.out, dev.name), ["100:gone"] if dev is gone else [])
        wait_for("node exporter serving the station's counts, all at zero", lambda: counts_served(0, 0, 0), 60)
        started = time.monotonic()
        node = plug(first, log)
        info = os.stat(node)
        assert info.st_gid == station_gid and stat.S_IMODE(info.st_mode) == 0o660, \
            f"{node}: group {info.st_gid}, mode {stat.S_IMODE(info.st_mode):o}, not {USER}'s and 660 (the rule)"
        # The second one comes while the first is being updated: the station runs both at once.
        wait_for(f"{first.name}'s report 100", lambda: taken(first) >= 100, 200)
        plug(second, log)
        plug(gone, log)
        wait_for(f"{first.name}'s 213 reports", lambda: taken(first) >= 213, 200)
        wait_for(f"the log's line for {first.name}", lambda: entry_of(first) is not None, 30)
        check_entry(entry_of(first), first)
        summary.append(f"{first.name} plugged in with the unit enabled: updated and logged "
                       f"{time.monotonic() - started:.1f} s after")
        # A week's end while two updates run: logrotate turns the log over and reloads the station.
        rotated = rotate_log(pid, log)
        assert 0 < taken(second) < 213, f"{second.name}: {taken(second)} reports once the log was rotated"
        summary.append(f"logrotate with {second.name} and {gone.name} being updated: the station reloaded (SIGHUP), "
                       f"its next lines in the new {LOG}")
        wait_for(f"the log's line for {gone.name}", lambda: entry_of(gone) is not None, 200)
        check_entry(entry_of(gone), gone, "failed", 99, "error writing to ZRM362/374/386/398: err 19: No such device")
        wait_for("node exporter serving 1 updated, 1 failed, 1 running", lambda: counts_served(1, 1, 1), 30)
        summary.append("node exporter's /metrics: 1 updated, 1 failed, 1 running, read from the station's file")
        assert 0 < taken(second) < 213, f"{second.name}: {taken(second)} reports once {first.name} was updated"
        stopping = time.monotonic()
        run(["systemctl", "stop", UNIT], log, timeout=200)
        stopped = time.monotonic() - stopping
        assert taken(second) == 213, f"{second.name}: {taken(second)} reports when the station had stopped"
        entries = log_entries()
        assert len(entries) == 3, f"{LOG}: {len(entries)} lines, not 3: {entries}"
        with open(LOG) as f:
            after = [json.loads(line)["port"] for line in f]
        assert sorted(after + rotated) == sorted(d.gadget.port for d in devices) and second.gadget.port in after, \
            f"the new {LOG} holds {after}, the rotated one {rotated}"
        # Stopped after a device failed: stopped, not failed (the failure is in the log and the journal).
        state = run(["systemctl", "is-active", UNIT], log, check=False).stdout.strip()
        result = run(["systemctl", "show", "-p", "Result", "--value", UNIT], log).stdout.strip()
        assert (state, result) == ("inactive", "success"), f"{UNIT} is {state} ({result}) once stopped, not inactive"
        summary.append(f"stopped after {gone.name} failed: {state}, result {result}")
        check_entry(entry_of(second), second)
        wait_for("node exporter serving 2 updated, 1 failed, none running", lambda: counts_served(2, 1, 0), 30)
        summary.append(f"systemctl stop with {second.name}'s update running returned {stopped:.1f} s later, "
                       "once it was updated and logged")
        # The station's lines are in the journal: each device's start and end, and the stop's note.
        journal = run(["journalctl", "--no-pager", "-o", "cat", "-u", UNIT], log).stdout
        for dev in devices:
            for line in (f"{dev.gadget.port}: started on {dev.gadget.node}, serial number {dev.gadget.serial}",
                         f"{dev.gadget.port}: {'failed' if dev is gone else 'updated'} after "):
                assert line in journal, f"the journal lacks {line!r}"
        assert "Finishing the 1 update running; Ctrl+C again stops it now, and that device will need the update " \
            "again." in journal, "the journal lacks the stop's note"
        # The priorities journald read from the lines' prefixes: the failure alone at err.
        errors = run(["journalctl", "--no-pager", "-o", "cat", "-p", "err", "-u", UNIT], log).stdout.splitlines()
        failure = (f"{gone.gadget.port}: failed after", f"99 of 213 blocks written, serial number {gone.gadget.serial}: "
                   "error writing to ZRM362/374/386/398: err 19: No such device")
        assert len(errors) == 1 and errors[0].startswith(failure[0]) and errors[0].endswith(failure[1]), \
            f"journalctl -p err lists {errors!r}, not the one failure"
        notices = run(["journalctl", "--no-pager", "-o", "cat", "-p", "notice", "-u", UNIT], log).stdout
        for dev in (first, second):
            assert f"{dev.gadget.port}: updated after " in notices, f"journalctl -p notice lacks {dev.name}'s update"
        assert "started on" not in notices, "a start's line is above info in the journal"
        summary.append("journalctl -p err lists the one failure, -p notice the updates and not the starts")
    finally:
        exporter.terminate()
        exporter.wait(timeout=30)
        for dev in devices:
            dev.gadget.stop()
    for dev in devices:
        check_reports(dev, expected, 99 if dev is gone else 213)
    log(f"{first.name}, {second.name}: 213 reports each, the release's, each updated once; {gone.name}: 99 until "
        "it was unplugged")
    return summary
