"""The Debian package in the test machine, with udevd running: its udev rule on real hidraw nodes.

udevd (the host's systemd-udevd) starts before any gadget is plugged in, so
it sees every device's events. The package is installed with dpkg -i and
purged with dpkg --purge in the guest's RAM overlay, maintainer scripts and
all. dpkg keeps a database of its own there that holds no other package:
the host's (some 170,000 files, read over 9p) took 50-100 s for each step
under TCG, and the package depends on nothing and shares no file, so no
other package's entry changes what it does (nor do their triggers, which
would run man-db's indexing for minutes). The guest runs in a chroot,
where udevadm ignores requests unless SYSTEMD_IGNORE_CHROOT is set: it is
set for udevadm and for dpkg, whose maintainer scripts call udevadm as they
would on a real system.
"""
import os
import subprocess
import time

UDEVD = "/lib/systemd/systemd-udevd"
RULE = "/usr/lib/udev/rules.d/70-zrm-updater.rules"
TAG = "uaccess"
ADMINDIR = "/var/tmp/usbvm-dpkg"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C", "SYSTEMD_IGNORE_CHROOT": "1",
       "DEBIAN_FRONTEND": "noninteractive"}


def run(command, log, timeout=300):
    started = time.monotonic()
    result = subprocess.run(command, env=ENV, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=timeout)
    log(f"$ {' '.join(command)}: status {result.returncode} after {time.monotonic() - started:.1f} s\n"
        f"{result.stdout}{result.stderr}".rstrip())
    assert result.returncode == 0, f"{' '.join(command)} failed with status {result.returncode}"
    return result.stdout


def tags(node, log):
    """(TAGS, CURRENT_TAGS) udev holds for NODE, each a set."""
    run(["udevadm", "settle", "--timeout=60"], log)
    properties = dict(line.split("=", 1) for line in run(["udevadm", "info", "--query=property", "--name=" + node],
                                                         log).splitlines() if "=" in line)
    return tuple(set(filter(None, properties.get(key, "").split(":"))) for key in ("TAGS", "CURRENT_TAGS"))


def check_tags(devices, expected, log, when):
    """Each device's node carries the rule's tag now exactly when EXPECTED[name] says so."""
    for dev in devices:
        all_tags, current = tags(dev.node, log)
        want = expected[dev.plan.name]
        log(f"{when}: {dev.plan.name} ({dev.plan.vid:04x}:{dev.plan.pid:04x}) at {dev.node}: tags {sorted(current)}")
        assert (TAG in current) == want, \
            f"{when}: {dev.node} ({dev.plan.name}) {'lacks' if want else 'carries'} the tag {TAG}: {sorted(current)}"


def identity(dev):
    return (dev.plan.vid, dev.plan.pid) == (0x16C0, 0x0478)


def start_udevd(job):
    """Starts udevd as a daemon, before any gadget is plugged in, and waits until it takes requests."""
    # Its output into a file: the daemon keeps the streams it was given open.
    with open(os.path.join(job.out, "udevd.log"), "wb") as out:
        started = subprocess.run([UDEVD, "--daemon"], env=ENV, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, timeout=60)
    assert started.returncode == 0, f"{UDEVD} --daemon failed with status {started.returncode}"
    deadline = time.monotonic() + 30
    while not os.path.exists("/run/udev/control"):
        assert time.monotonic() < deadline, "systemd-udevd did not start"
        time.sleep(0.1)


def run_deb(job, case, devices, log):
    deb = job.linux_deb
    assert os.path.isfile(deb), f"no package {deb}"
    assert not os.path.exists(RULE), f"{RULE} is there before the package is installed"
    for folder in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(ADMINDIR, folder), exist_ok=True)
    for name in ("status", "available"):
        open(os.path.join(ADMINDIR, name), "a").close()
    start_udevd(job)
    try:
        by_stage = {stage: [d for d in devices if d.plan.plugged == stage] for stage in ("before", "installed",
                                                                                          "removed")}
        for dev in by_stage["before"]:
            dev.plug()
        check_tags(by_stage["before"], {d.plan.name: False for d in by_stage["before"]}, log, "before installing")

        run(["dpkg", "--admindir=" + ADMINDIR, "-i", deb], log)
        assert os.path.isfile(RULE), f"the package did not install {RULE}"
        for dev in by_stage["installed"]:
            dev.plug()
        present = by_stage["before"] + by_stage["installed"]
        # A device of the identity that was there before gets the tag through the postinst's trigger, one
        # plugged in afterwards from the rule itself; another HID device never does.
        check_tags(present, {d.plan.name: identity(d) for d in present}, log, "installed")

        package = run(["dpkg-deb", "--field", deb, "Package"], log).strip()
        run(["dpkg", "--admindir=" + ADMINDIR, "--purge", package], log)
        assert not os.path.exists(RULE), f"{RULE} is still there after dpkg --purge"
        for dev in by_stage["removed"]:
            dev.plug()
        # Once the rule is gone, no node keeps or gets the tag (the postrm's trigger takes it off the others).
        present += by_stage["removed"]
        check_tags(present, {d.plan.name: False for d in present}, log, "purged")
    finally:
        subprocess.run(["udevadm", "control", "--exit"], env=ENV, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    tagged = [d.plan.name for d in devices if identity(d) and d.plan.plugged != "removed"]
    return [f"installed with udevd running: {', '.join(tagged)} tagged {TAG}, the other HID device not; "
            f"purged: the tag gone from all, and not on a device plugged in afterwards"]
