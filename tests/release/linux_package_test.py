#!/usr/bin/env python3
"""Tests of the Debian package and of the signed checksums beside the Linux
downloads, on the two scratch builds of linux_release_test.py's fixture:
tree "a" unsigned, tree "b" signed with a throwaway OpenPGP key.

Usage: linux_package_test.py CONFIG_JSON CASE
"""
import gzip
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "release"), os.path.join(SOURCE_DIR, "tests", "wine")]
import make_linux_release as release
import openpgp
import program_texts
from linux_release_test import GUIDE, PROGRAM, RULE, STATION_GROUP, TREES, Work, one_command, read, rules_in
from wine_env import run_named_case

STATION_UNIT = "zrm-updater-station.service"
# The station's settings, which its unit reads, and the variable there that carries its options.
STATION_SETTINGS = "etc/default/zrm-updater-station"
STATION_OPTIONS = "ZRM_UPDATER_STATION_OPTIONS"
# The rotation of the station's log, for logrotate.
LOGROTATE = "etc/logrotate.d/{package}"
# Each row: a file of the package, its mode, and where its bytes come from ("program", "rule", "guide": the
# download's file; None: checked on its own).
PACKAGE_FILES = [
    ("usr/bin/{command}", 0o755, PROGRAM),
    ("usr/lib/udev/rules.d/" + RULE, 0o644, RULE),
    ("usr/share/doc/{package}/README.txt", 0o644, GUIDE),
    ("usr/share/doc/{package}/changelog.gz", 0o644, None),
    ("usr/share/doc/{package}/copyright", 0o644, None),
    ("usr/share/lintian/overrides/{package}", 0o644, None),
    ("usr/share/man/man1/{command}.1.gz", 0o644, None),
    ("usr/lib/systemd/system/" + STATION_UNIT, 0o644, None),
    ("usr/lib/sysusers.d/{package}.conf", 0o644, None),
    (STATION_SETTINGS, 0o644, None),
    (LOGROTATE, 0o644, None),
]
# The files under /etc, which dpkg must keep as the owner changed them: the package's conffiles.
CONFFILES = ["/" + STATION_SETTINGS, "/" + LOGROTATE]
MAINTAINER_SCRIPTS = ["postinst", "prerm", "postrm"]
# What lintian may say and still pass: the overrides the package carries, each explained there.
OVERRIDES = ["statically-linked-binary [usr/bin/{command}]"]


def deb_of(work, tree):
    return os.path.join(work.tree(tree), "release", work.config.deb_file)


def dpkg_deb(*args):
    result = subprocess.run(["dpkg-deb", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    assert result.returncode == 0, f"dpkg-deb {' '.join(args)}: {result.stderr.decode(errors='replace')}"
    return result.stdout


def data_members(deb, scratch):
    """{path: (TarInfo, bytes)} of the package's files, read from its data archive."""
    fsys = os.path.join(scratch, "fsys.tar")
    with open(fsys, "wb") as f:
        f.write(dpkg_deb("--fsys-tarfile", deb))
    with tarfile.open(fsys) as archive:
        return {m.name[2:] if m.name.startswith("./") else m.name:
                (m, archive.extractfile(m).read() if m.isfile() else None) for m in archive.getmembers()}


def names(work, text):
    return text.format(command=work.config.deb_command, package=work.config.deb_package)


def deb_contents(work):
    epoch = release.source_date_epoch(work.config.source_dir)
    deb = deb_of(work, "a")
    scratch = work.scratch("deb_contents")
    members = data_members(deb, scratch)
    download = work.extracted("a")
    files = {path: m for path, m in members.items() if m[0].isfile()}
    expected = [names(work, path) for path, _, _ in PACKAGE_FILES]
    assert sorted(files) == sorted(expected), f"the package holds {sorted(files)}, not {sorted(expected)}"
    dates = {m.mtime for m, _ in members.values()}
    assert dates == {epoch}, f"the package's entries are dated {sorted(dates)}, not {epoch}"
    for path, (info, _) in members.items():
        assert (info.uid, info.gid, info.uname, info.gname) == (0, 0, "root", "root"), \
            f"{path} is owned by {info.uid}/{info.gid} {info.uname}/{info.gname}"
        if info.isdir():
            assert info.mode == 0o755, f"the folder {path} has mode {info.mode:o}"
    for path, mode, source in PACKAGE_FILES:
        info, data = files[names(work, path)]
        assert info.mode == mode, f"{info.name} has mode {info.mode:o}, not {mode:o}"
        if source:
            assert data == read(os.path.join(download, source)), f"{info.name} is not the download's {source}"
    man = gzip.decompress(files[names(work, "usr/share/man/man1/{command}.1.gz")][1]).decode()
    assert f'"{work.config.deb_command.replace("-", chr(92) + "-")} {work.config.version}"' in man, \
        "the manual page does not name the command's version"

    control = dpkg_deb("--field", deb).decode()
    fields = dict(line.split(": ", 1) for line in control.splitlines() if line and not line.startswith(" "))
    for field, value in (("Package", work.config.deb_package), ("Version", work.config.version),
                         ("Architecture", work.config.deb_architecture)):
        assert fields.get(field) == value, f"the package's {field} is {fields.get(field)!r}, not {value!r}"
    extracted = os.path.join(scratch, "control")
    dpkg_deb("--control", deb, extracted)
    assert sorted(os.listdir(extracted)) == sorted(["conffiles", "control", "md5sums"] + MAINTAINER_SCRIPTS), \
        f"the package's control files are {sorted(os.listdir(extracted))}"
    listed = read(os.path.join(extracted, "conffiles")).decode().splitlines()
    assert listed == [names(work, path) for path in CONFFILES], f"the package's conffiles are {listed}, not {CONFFILES}"
    for script in MAINTAINER_SCRIPTS:
        # Each is a shell script dpkg runs: executable, and sh reads it without a syntax error.
        path = os.path.join(extracted, script)
        assert os.stat(path).st_mode & 0o111, f"{script} is not executable"
        checked = subprocess.run(["sh", "-n", path], capture_output=True, text=True, timeout=60)
        assert checked.returncode == 0, f"{script}: {checked.stderr}"
    print(f"{deb}: {', '.join(expected)}; root/root, dated {epoch}; the download's program, rule and guide; "
          f"{fields['Package']} {fields['Version']} {fields['Architecture']}; {', '.join(MAINTAINER_SCRIPTS)}")


def deb_reproducible(work):
    first, second = read(deb_of(work, "a")), read(deb_of(work, "b"))
    if first != second:
        scratch = work.scratch("deb_reproducible")
        for tree in TREES:
            os.makedirs(os.path.join(scratch, tree))
        a, b = (data_members(deb_of(work, tree), os.path.join(scratch, tree)) for tree in TREES)
        for path in sorted(set(a) | set(b)):
            if path not in a or path not in b or a[path][1] != b[path][1] or \
                    a[path][0].get_info() != b[path][0].get_info():
                print(f"{path} differs")
    assert first == second, "two builds of the Debian package from the same inputs differ"
    print(f"the two packages are the same {len(first)} bytes")


def deb_lintian(work):
    deb = deb_of(work, "a")
    # (With --show-overrides lintian counts an overridden error as one.)
    result = subprocess.run([work.config.lintian, "--info", "--display-info", "--pedantic",
                             "--fail-on", "error,warning", deb], stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=600)
    print(f"lintian: status {result.returncode}\n{result.stdout}{result.stderr}")
    said = [line for line in result.stdout.splitlines()
            if line[:2] in ("E:", "W:") or "unused-override" in line or "mismatched-override" in line]
    assert result.returncode == 0 and not said, f"lintian finds errors or warnings in {deb}: {said}"
    # The overrides the package carries are those this test knows of, each used.
    members = data_members(deb, work.scratch("deb_lintian"))
    carried = members[names(work, "usr/share/lintian/overrides/{package}")][1].decode().splitlines()
    overrides = sorted(line.split(": ", 1)[1] for line in carried if line and not line.startswith("#"))
    expected = sorted(names(work, o) for o in OVERRIDES)
    assert overrides == expected, f"the package overrides {overrides}, not {expected}"


# ---- the update station's unit

def unit_settings(text):
    """{(section, key): [values]} of a systemd unit file."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


# Each row: a setting the station must not have, and what it would break.
FORBIDDEN_SETTINGS = [
    ("PrivateDevices", "a /dev without the devices' hidraw nodes"),
    ("DevicePolicy", "the devices' hidraw nodes closed to it"),
    ("DeviceAllow", "every device not named closed to it, the hidraw nodes too"),
    ("ProtectClock", "DeviceAllow=char-rtc, which closes every other device"),
    ("PrivateNetwork", "a network namespace that no device event reaches"),
    ("PrivateUsers", "udev's events not seen as root's, so refused"),
]
# Each row: a fault in the unit that systemd-analyze verify must be seen to report, as (what, text, in its place).
UNIT_FAULTS = [
    ("a misspelt setting", "ProtectHome=", "ProtectHme="),
    ("a bad value", "KillMode=mixed", "KillMode=everything"),
    ("a program the package does not install", "ExecStart=/usr/bin/{command} ", "ExecStart=/usr/bin/{command}d "),
]
# Each row: a call in a maintainer script that would enable or start the station, which only its owner does.
# (Where dpkg runs them for the tests, systemd does not run, so what they would do there is not seen.)
STARTING_CALLS = ["systemctl enable", "systemctl start", "systemctl restart",
                  "deb-systemd-helper enable", "deb-systemd-invoke start", "deb-systemd-invoke restart"]
# The targets that every service is ordered against, which verify loads from the root it is given.
DEFAULT_TARGETS = ["sysinit.target", "shutdown.target"]
SYSTEM_UNITS = "/usr/lib/systemd/system"


def verify_unit(work, root, unit_text):
    """What systemd-analyze verify says of UNIT_TEXT installed with the package unpacked at ROOT: its status
    and its lines."""
    with open(os.path.join(root, SYSTEM_UNITS[1:], STATION_UNIT), "w") as f:
        f.write(unit_text)
    result = subprocess.run([work.config.systemd_analyze, "verify", "--root=" + root, "--man=no", STATION_UNIT],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    # (It says so when run as root, whatever the unit.)
    said = [line for line in (result.stdout + result.stderr).splitlines()
            if line and "running with root privileges" not in line]
    return result.returncode, said


def settings_values(text):
    """[(value, commented)] of each assignment of STATION_OPTIONS in the settings file TEXT, its quotes taken
    off as systemd's EnvironmentFile= does."""
    found = []
    for line in text.splitlines():
        commented = line.startswith("#")
        key, sep, value = line.lstrip("#").partition("=")
        if sep and key == STATION_OPTIONS:
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
                value = value[1:-1]
            found.append((value, commented))
    return found


def settings_read(unit, settings, command, helped):
    """The unit takes the options of the settings file after its own, split into words by systemd (no shell):
    none as the package ships it, and those of its example options known to the program."""
    failures = []
    files = unit.get(("Service", "EnvironmentFile"), [])
    if files != ["-/" + STATION_SETTINGS]:
        failures.append(f"EnvironmentFile={files}, not the settings file (-/{STATION_SETTINGS}: none is no fault)")
    # $NAME as a word of its own is split at spaces into words (none when empty); ${NAME} or "$NAME" is one word.
    if command[-1:] != ["$" + STATION_OPTIONS] or any(STATION_OPTIONS in word for word in command[:-1]):
        failures.append(f"the unit runs {command}: the settings' options are not its last word, ${STATION_OPTIONS}")
    # Set empty beside, for a settings file taken away: systemd warns of a variable that is not set.
    if unit.get(("Service", "Environment")) != [STATION_OPTIONS + "="]:
        failures.append(f"Environment={unit.get(('Service', 'Environment'))}, not {STATION_OPTIONS}= (none)")
    values = settings_values(settings)
    if [value for value, commented in values if not commented] != [""]:
        failures.append(f"the settings file sets {STATION_OPTIONS} to {values}, not once to nothing (every port)")
    examples = [value.split() for value, commented in values if commented]
    if not examples or any(not value or value[0] not in helped or
                           any(word.startswith("--") and word not in helped for word in value) for value in examples):
        failures.append(f"the settings file's examples {examples} are not options of the program's --help")
    return failures


def station_unit(work):
    """The station's unit runs the package's program as the user the package makes, to whose group the rule gives
    the devices, logs where the guide reads, lets running updates finish when stopped, keeps the sandboxing from
    closing off what the station needs, and systemd-analyze verify finds nothing in it."""
    deb = deb_of(work, "a")
    scratch = work.scratch("station_unit")
    members = data_members(deb, scratch)
    unit_text = members["usr/lib/systemd/system/" + STATION_UNIT][1].decode()
    unit = unit_settings(unit_text)
    failures = []

    sysusers = members[names(work, "usr/lib/sysusers.d/{package}.conf")][1].decode()
    users = [line.split()[1] for line in sysusers.splitlines() if line.startswith("u ")]
    rule_groups = rules_in(members["usr/lib/udev/rules.d/" + RULE][1].decode())[0]
    rule_group = [value for key, _, op, value in rule_groups if key == "GROUP"]
    station = [unit.get(("Service", "User")), unit.get(("Service", "Group")), users, rule_group]
    if station != [[STATION_GROUP]] * 4:
        failures.append(f"the unit's user and group, the package's user and the rule's group are {station}, "
                        f"not all {STATION_GROUP}")

    command = unit.get(("Service", "ExecStart"), [""])[0].split()
    program = f"/usr/bin/{work.config.deb_command}"
    if command[:1] != [program] or "--watch" not in command or "--log" not in command[:-1]:
        failures.append(f"the unit runs {command}, not {program} --watch --log FILE")
    # The options the unit gives are the program's own (its --help names each; in a cross build under qemu-user).
    helped = subprocess.run([*work.config.emulator, os.path.join(work.extracted("a"), PROGRAM), "--help"],
                            cwd=scratch, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    unknown = [option for option in command[1:] if option.startswith("--") and option not in helped.stdout.split()]
    if helped.returncode != 0 or unknown:
        failures.append(f"the program's --help (status {helped.returncode}) names none of {unknown}")
    failures += settings_read(unit, members[STATION_SETTINGS][1].decode(), command, helped.stdout.split())
    log = command[command.index("--log") + 1] if "--log" in command[:-1] else ""
    logs_dir = unit.get(("Service", "LogsDirectory"), [""])[0]
    if not logs_dir or os.path.dirname(log) != "/var/log/" + logs_dir:
        failures.append(f"the log {log} is not in the folder systemd makes for the station, /var/log/{logs_dir}")
    # The metrics file is where the station's user may make it (node exporter's folder is root's), and the
    # package's link in that folder leads to it.
    metrics = command[command.index("--metrics") + 1] if "--metrics" in command[:-1] else ""
    state_dir = unit.get(("Service", "StateDirectory"), [""])[0]
    if not state_dir or os.path.dirname(metrics) != "/var/lib/" + state_dir:
        failures.append(f"the metrics file {metrics!r} is not in the folder systemd makes for the station, "
                        f"/var/lib/{state_dir}")
    link = members.get("var/lib/prometheus/node-exporter/zrm-updater.prom", (None, None))[0]
    led_to = os.path.normpath(os.path.join("/var/lib/prometheus/node-exporter", link.linkname)) if link and \
        link.issym() else None
    if led_to != metrics:
        failures.append(f"node exporter's folder holds no link to {metrics} (it leads to {led_to})")
    guide = work.guide()
    # The guide's line for the settings file is the file's example, and it edits the file, then restarts.
    shown = settings_values(one_command(guide, STATION_OPTIONS + "="))
    if [value for value, _ in shown] != [value for value, commented in settings_values(
            members[STATION_SETTINGS][1].decode()) if commented][:1]:
        failures.append(f"the guide's settings {shown} are not the settings file's example")
    for start, wanted in (("tail -n ", log), ("sudo systemctl enable --now " + work.config.deb_package, STATION_UNIT),
                          ("journalctl -f -u ", STATION_UNIT), ("sudo nano ", "/" + STATION_SETTINGS),
                          ("sudo systemctl restart ", STATION_UNIT)):
        given = one_command(guide, start)
        if given.split()[-1] != wanted:
            failures.append(f"the guide's {given!r} does not name {wanted}")

    # The station runs each update in a process of its own: a stop must reach the station alone, and wait for
    # the updates it lets finish (about a minute each).
    if unit.get(("Service", "KillMode")) != ["mixed"]:
        failures.append(f"KillMode is {unit.get(('Service', 'KillMode'))}, not mixed")
    stop = unit.get(("Service", "TimeoutStopSec"), ["90"])[0]
    if not stop.isdigit() or int(stop) < 90:
        failures.append(f"TimeoutStopSec={stop} ends a running update before it can finish")
    for key, breaks in FORBIDDEN_SETTINGS:
        if unit.get(("Service", key), ["no"])[-1] not in ("no", "false", "0"):
            failures.append(f"{key}={unit[('Service', key)]}: {breaks}")
    families = unit.get(("Service", "RestrictAddressFamilies"), ["AF_NETLINK"])[-1].split()
    if "AF_NETLINK" not in families:
        failures.append(f"RestrictAddressFamilies={' '.join(families)} leaves out the device events' AF_NETLINK")
    if unit.get(("Install", "WantedBy")) != ["multi-user.target"]:
        failures.append(f"enabling the unit starts it with {unit.get(('Install', 'WantedBy'))}, not at boot")

    control = os.path.join(scratch, "control")
    dpkg_deb("--control", deb, control)
    for script in MAINTAINER_SCRIPTS:
        with open(os.path.join(control, script)) as f:
            code = [line.split("#")[0] for line in f]
        failures += [f"{script} calls {call}" for call in STARTING_CALLS if any(call in line for line in code)]

    # systemd's own reading of the unit, with the package unpacked as its root: silent on the unit as shipped,
    # and heard on each fault.
    root = os.path.join(scratch, "root")
    dpkg_deb("-x", deb, root)
    for target in DEFAULT_TARGETS:
        shutil.copyfile(os.path.join(SYSTEM_UNITS, target), os.path.join(root, SYSTEM_UNITS[1:], target))
    # ExecReload's kill is the system's (procps), not the package's.
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    shutil.copy(shutil.which("kill") or "/bin/kill", os.path.join(root, "bin", "kill"))
    status, said = verify_unit(work, root, unit_text)
    print(f"systemd-analyze verify: status {status}, {said}")
    if status != 0 or said:
        failures.append(f"systemd-analyze verify says {said} (status {status})")
    for what, text, fault in UNIT_FAULTS:
        text, fault = names(work, text), names(work, fault)
        assert text in unit_text, f"the unit has no {text!r} to make {what} of"
        status, said = verify_unit(work, root, unit_text.replace(text, fault, 1))
        print(f"with {what}: status {status}, {said}")
        if status == 0 and not said:
            failures.append(f"systemd-analyze verify is silent on {what}")
    assert not failures, "; ".join(failures)
    print(f"{STATION_UNIT}: {program} --watch --log {log} as {STATION_GROUP}, KillMode=mixed, "
          f"TimeoutStopSec={stop}; systemd-analyze verify silent, and not on {len(UNIT_FAULTS)} faults")


# ---- the rotation of the station's log

def free_id(*files):
    """A system user and group id that none of FILES (passwd, group) uses."""
    used = set()
    for path in files:
        with open(path) as f:
            used |= {int(line.split(":")[2]) for line in f if line.count(":") >= 3}
    return next(n for n in range(999, 99, -1) if n not in used)


class LogNamespace:
    """Commands run as root in a mount namespace of their own where /etc/passwd and /etc/group are the host's and
    the station's user, and /var/log a folder of the case's: the host's own stay as they are."""

    def __init__(self, scratch, user):
        self.scratch, self.uid = scratch, free_id("/etc/passwd", "/etc/group")
        self.log_dir = os.path.join(scratch, "log")
        os.makedirs(self.log_dir)
        for name, line in (("passwd", f"{user}:x:{self.uid}:{self.uid}::/nonexistent:/usr/sbin/nologin\n"),
                           ("group", f"{user}:x:{self.uid}:\n")):
            with open(f"/etc/{name}") as f, open(os.path.join(scratch, name), "w") as out:
                out.write(f.read() + line)
        self.binds = [(os.path.join(scratch, "passwd"), "/etc/passwd"), (os.path.join(scratch, "group"), "/etc/group"),
                      (self.log_dir, "/var/log")]

    def run(self, *command):
        mounts = " && ".join(f'mount --bind "{source}" "{target}"' for source, target in self.binds)
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 mounts + ' && exec "$@"', "sh", *command], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=120)
        return result.returncode, result.stdout + result.stderr


# Each row: a fault in the rotation that logrotate -d must be seen to report, as (what, text, in its place).
LOGROTATE_FAULTS = [
    ("a misspelt directive", "\tnotifempty\n", "\tnotifempt\n"),
    ("a user that is not there", "\tsu {package} {package}\n", "\tsu {package}x {package}\n"),
]


def deb_logrotate(work):
    """logrotate takes the package's rotation of the station's log as it is (logrotate -d, the station's user
    there), and rotated twice by it, in a /var/log of the case's own, the log keeps every line: the week's file
    renamed, a new one made for the station (its user's, 644), last week's compressed, a line written to the week's
    file once renamed kept."""
    if os.geteuid() != 0:
        print("logrotate works as the station's user, which only root can switch to")
        sys.exit(77)
    deb = deb_of(work, "a")
    scratch = work.scratch("deb_logrotate")
    members = data_members(deb, scratch)
    config_path = os.path.join(scratch, "logrotate.conf")
    config = members[names(work, LOGROTATE)][1].decode()
    with open(config_path, "w") as f:
        f.write(config)
    command = unit_settings(members["usr/lib/systemd/system/" + STATION_UNIT][1].decode())[("Service", "ExecStart")]
    command = command[0].split()
    log = command[command.index("--log") + 1]
    space = LogNamespace(scratch, STATION_GROUP)
    state = os.path.join(scratch, "state")

    status, said = space.run(work.config.logrotate, "-d", "-s", state, config_path)
    print(f"logrotate -d: status {status}\n{said}")
    errors = [line for line in said.splitlines() if line.startswith("error")]
    assert status == 0 and not errors, f"logrotate -d refuses the package's rotation: {errors} (status {status})"
    assert f"rotating pattern: {log}  weekly (52 rotations)" in said, \
        f"logrotate -d does not rotate {log} weekly, 52 times (a year)"
    failures = []
    for what, text, fault in LOGROTATE_FAULTS:
        text, fault = names(work, text), names(work, fault)
        assert text in config, f"the rotation has no {text!r} to make {what} of"
        with open(config_path, "w") as f:
            f.write(config.replace(text, fault, 1))
        status, said = space.run(work.config.logrotate, "-d", "-s", state, config_path)
        print(f"with {what}: status {status}, {[line for line in said.splitlines() if 'error' in line]}")
        if status == 0 and "error" not in said:
            failures.append(f"logrotate -d is silent on {what}")
    with open(config_path, "w") as f:
        f.write(config)
    assert not failures, "; ".join(failures)

    # The folder and the log as the station's service has them (LogsDirectory=: the user's, 755).
    folder = os.path.join(space.log_dir, os.path.relpath(os.path.dirname(log), "/var/log"))
    os.makedirs(folder)
    current = os.path.join(folder, os.path.basename(log))
    lines = [f'{{"port":"1-1.{n}","result":"updated"}}\n' for n in range(1, 4)]
    with open(current, "w") as f:
        f.write(lines[0])
    for path in (folder, current):
        os.chown(path, space.uid, space.uid)
    os.chmod(folder, 0o755)
    os.chmod(current, 0o644)

    def rotate():
        status, said = space.run(work.config.logrotate, "-f", "-s", state, config_path)
        assert status == 0, f"logrotate -f: status {status}\n{said}"
        made = os.stat(current)
        assert (made.st_size, made.st_uid, made.st_gid, stat.S_IMODE(made.st_mode)) == (0, space.uid, space.uid,
                                                                                        0o644), \
            f"the new log is {made.st_size} bytes, owner {made.st_uid}/{made.st_gid}, mode " \
            f"{stat.S_IMODE(made.st_mode):o}: not empty, the station's and 644"
        return sorted(os.listdir(folder))

    week = rotate()
    name = os.path.basename(log)
    assert week == [name, name + ".1"] and read(current + ".1") == lines[0].encode(), \
        f"after one rotation the folder holds {week}"
    # A line the station wrote to the week's file as it was renamed, and one to the new file.
    with open(current + ".1", "a") as f:
        f.write(lines[1])
    with open(current, "a") as f:
        f.write(lines[2])
    two = rotate()
    assert two == [name, name + ".1", name + ".2.gz"], f"after two rotations the folder holds {two}"
    kept = gzip.decompress(read(current + ".2.gz")) + read(current + ".1")
    assert kept == "".join(lines).encode(), f"the rotated logs hold {kept!r}, not every line"
    print(f"{names(work, LOGROTATE)}: {log} weekly, 52 kept; rotated twice as {STATION_GROUP}: {', '.join(two)}, "
          "every line kept")


# The most systemd-analyze security may rate the station's unit (0 a unit shut in entirely, 10 none at all).
MOST_EXPOSURE = 1.5
# The settings of the unit that bring it there: without them it must be rated above it, or the rating is not
# the unit's.
HARDENING = ["SystemCallArchitectures=", "IPAddressDeny=", "ProtectProc=", "ProcSubset=", "PrivateMounts=",
             "SystemCallFilter=~"]
EXPOSURE = re.compile(r"Overall exposure level for (\S+): (\d+\.\d)\b")


def exposure(work, root, unit_text):
    """systemd-analyze security's rating of UNIT_TEXT installed with the package unpacked at ROOT, offline."""
    with open(os.path.join(root, SYSTEM_UNITS[1:], STATION_UNIT), "w") as f:
        f.write(unit_text)
    result = subprocess.run([work.config.systemd_analyze, "security", "--offline=yes", "--root=" + root, "--man=no",
                             "--no-pager", STATION_UNIT], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=120, env=dict(os.environ, SYSTEMD_COLORS="0"))
    found = EXPOSURE.search(result.stdout)
    assert found and found.group(1) == STATION_UNIT, \
        f"systemd-analyze security (status {result.returncode}) rates no {STATION_UNIT}:\n{result.stdout}{result.stderr}"
    return float(found.group(2)), result.stdout


def station_unit_exposure(work):
    """systemd-analyze security rates the station's unit, as the package installs it, 1.5 or less."""
    deb = deb_of(work, "a")
    scratch = work.scratch("station_unit_exposure")
    root = os.path.join(scratch, "root")
    dpkg_deb("-x", deb, root)
    unit_text = read(os.path.join(root, SYSTEM_UNITS[1:], STATION_UNIT)).decode()
    rated, said = exposure(work, root, unit_text)
    print(said)
    kept = "".join(line for line in unit_text.splitlines(keepends=True) if not line.startswith(tuple(HARDENING)))
    unhardened, _ = exposure(work, root, kept)
    print(f"{STATION_UNIT}: exposure {rated}; {unhardened} without {', '.join(HARDENING)}")
    assert unhardened > MOST_EXPOSURE, f"without {HARDENING} the unit is still rated {unhardened}: the rating does " \
                                       "not read them"
    assert rated <= MOST_EXPOSURE, f"systemd-analyze security rates {STATION_UNIT} {rated}, above {MOST_EXPOSURE}"


# ---- a fleet of stations seen in one place, as the guide sets it up

def guide_block(guide, first):
    """The guide's indented block that begins with the line FIRST, its indent taken off."""
    lines = guide.split("\n")
    start = [i for i, line in enumerate(lines) if line == program_texts.INDENT + first]
    assert len(start) == 1, f"{GUIDE} has {len(start)} blocks beginning {first!r}"
    block = []
    for line in lines[start[0]:]:
        if not line.startswith(program_texts.INDENT):
            break
        block.append(line[len(program_texts.INDENT):])
    return "\n".join(block) + "\n"


# Each row: a station's counts of failed updates over an hour and a half, one a minute (in promtool's notation: AxN
# is A N + 1 times), and whether the guide's rule warns of it at the end.
FAILED_SERIES = [
    ("a station where an update failed in the last hour", "0x80 1x10", True),
    ("a station where none failed", "0x90", False),
    ("a station where one failed over an hour ago", "0x10 1x80", False),
    ("a station restarted (its counts from 0 again), none failed since", "2x50 0x40", False),
    ("a station restarted, then an update failed", "2x50 0x20 1x19", True),
]


def fleet_monitoring(work):
    """The guide's Prometheus settings for a fleet: promtool takes its scrape of the stations and its rule, and the
    rule warns of each station where an update failed within its window, and of no other."""
    guide, scratch = work.guide(), work.scratch("fleet_monitoring")
    rules = os.path.join(scratch, "zrm-updater.rules.yml")
    with open(rules, "w") as f:
        f.write(guide_block(guide, "groups:"))
    config = os.path.join(scratch, "prometheus.yml")
    with open(config, "w") as f:
        f.write(guide_block(guide, "scrape_configs:") + f"rule_files:\n  - {rules}\n")
    for what, args in (("rules", ["check", "rules", rules]), ("config", ["check", "config", config])):
        result = subprocess.run([work.config.promtool, *args], stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=120)
        print(f"promtool {' '.join(args)}: status {result.returncode}\n{result.stdout}{result.stderr}")
        assert result.returncode == 0, f"promtool refuses the guide's {what}: {result.stdout}{result.stderr}"
    assert "zrm_updater_updates_total{result=\"failed\"}" in read(rules).decode(), \
        "the guide's rule does not read the count of failed updates"

    # The rule at work on a series of each row's, one station each.
    alert = re.search(r"^ *- alert: (\S+)$", read(rules).decode(), re.M).group(1)
    series = "".join(f"      - series: 'zrm_updater_updates_total{{result=\"failed\",instance=\"station-{n}:9100\","
                     f"job=\"zrm-updater-stations\"}}'\n        values: '{values}'\n"
                     for n, (_, values, _) in enumerate(FAILED_SERIES, 1))
    # Its annotations as each station's warning reads them: the station named in each.
    annotations = re.findall(r"^ +(summary|description): '([^']*)'$", read(rules).decode(), re.M)
    assert annotations, "the guide's rule has no summary or description"

    def annotated(instance):
        return ", ".join(f"{key}: '{text.replace('{{ $labels.instance }}', instance)}'" for key, text in annotations)

    firing = "".join(f"          - exp_labels: {{severity: warning, result: failed, instance: 'station-{n}:9100', "
                     f"job: zrm-updater-stations}}\n            exp_annotations: {{{annotated(f'station-{n}:9100')}}}\n"
                     for n, (_, _, warned) in enumerate(FAILED_SERIES, 1) if warned)
    tests = os.path.join(scratch, "rules_test.yml")
    with open(tests, "w") as f:
        f.write(f"rule_files:\n  - {rules}\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n"
                f"{series}    alert_rule_test:\n      - eval_time: 90m\n        alertname: {alert}\n"
                f"        exp_alerts:\n{firing}")
    result = subprocess.run([work.config.promtool, "test", "rules", tests], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    print(f"promtool test rules: status {result.returncode}\n{result.stdout}{result.stderr}")
    assert result.returncode == 0, f"the guide's rule does not warn of just {[w for w, _, a in FAILED_SERIES if a]}"
    print(f"the guide's scrape and rule pass promtool; {alert} warns of "
          f"{', '.join(w for w, _, a in FAILED_SERIES if a)}, not of {', '.join(w for w, _, a in FAILED_SERIES if not a)}")


def downloads(work, tree):
    folder = os.path.join(work.tree(tree), "release")
    return folder, [work.built_archive(tree), deb_of(work, tree)]


def signature(work):
    folder, files = downloads(work, "b")
    openpgp.check_signed(work.config, work.gnupg, signing_key(work), folder, files,
                         work.scratch("signature"))
    folder_a, files_a = downloads(work, "a")
    with open(os.path.join(folder_a, openpgp.SUMS), "rb") as a, open(os.path.join(folder, openpgp.SUMS), "rb") as b:
        assert a.read() == b.read(), "the unsigned and the signed build's SHA256SUMS differ"
    openpgp.check_unsigned(folder_a, work.read_log("a"))

    # The guide's own commands check the signed downloads, with the throwaway key as the supplier's.
    openpgp.check_guide_verifies(work.guide(), GUIDE, folder, work.gnupg, one_command)


def deb_guide(work):
    """The guide says how to install the package file and how to remove the package."""
    guide = work.guide()
    for command in (f"sudo apt install ./{work.config.deb_file}", f"sudo apt remove {work.config.deb_package}",
                    work.config.deb_command):
        assert program_texts.quoted_in(guide, command + "\n", "\n"), f"{GUIDE} does not say {command}"
    print(f"{GUIDE} installs ./{work.config.deb_file} with apt and removes {work.config.deb_package}")


def signing_key(work):
    listed = openpgp.gpg(work.config, work.gnupg, "--with-colons", "--list-secret-keys").stdout.decode()
    return next(line.split(":")[9] for line in listed.splitlines() if line.startswith("fpr:"))


def no_key_material(work):
    # The signed tree, its downloads and logs; the unpacked download.
    places = [work.tree("b"), work.archives, work.logs, os.path.dirname(work.extracted("b"))]
    openpgp.check_no_secret(work.config, work.gnupg, signing_key(work), places)


# Each row: a RELEASE_OPENPGP_KEY that is no fingerprint, which must not reach gpg's command line.
NOT_FINGERPRINTS = [
    ("39 digits", "0123456789ABCDEF0123456789ABCDEF0123456"),
    ("41 digits", "0123456789ABCDEF0123456789ABCDEF012345678"),
    ("a gpg option", "--export-secret-keys"),
    ("spaces as gpg shows them", "0123 4567 89AB CDEF 0123  4567 89AB CDEF 0123 4567"),
    ("a name", "ZRM updater"),
    ("40 characters, not all hexadecimal", "0123456789ABCDEF0123456789ABCDEF0123456G"),
]


def fingerprint_checked(work):
    """Neither the build's configuration nor the signing step takes anything but a fingerprint as the key."""
    scratch = work.scratch("fingerprint_checked")
    recorder = os.path.join(scratch, "gpg")
    called = os.path.join(scratch, "called")
    with open(recorder, "w") as f:
        f.write(f'#!/bin/sh\necho "$@" >>"{called}"\n')
    os.chmod(recorder, 0o755)
    download = os.path.join(scratch, "download.tar.gz")
    with open(download, "wb") as f:
        f.write(b"x")
    failures = []
    for what, key in NOT_FINGERPRINTS:
        result = subprocess.run([sys.executable, "-B", os.path.join(SOURCE_DIR, "release", "sign_downloads.py"),
                                 "--folder", scratch, "--gpg", recorder, "--key=" + key, download],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        print(f"{what}: status {result.returncode}, {result.stderr.strip()}")
        if result.returncode == 0 or "not an OpenPGP fingerprint" not in result.stderr or os.path.exists(called):
            failures.append(what)
    # The configuration refuses one too, before any build.
    tree = os.path.join(scratch, "tree")
    result = subprocess.run(["cmake", "-S", work.config.source_dir, "-B", tree, "-G", work.config.generator,
                             "-DCMAKE_MAKE_PROGRAM=" + work.config.make_program, "-DUPDATER_BUILD_TESTS=OFF",
                             "-DRELEASE_OPENPGP_KEY=" + NOT_FINGERPRINTS[0][1]], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=300)
    print(f"configured with {NOT_FINGERPRINTS[0][0]}: status {result.returncode}")
    if result.returncode == 0 or "not the 40 of a fingerprint" not in result.stderr:
        failures.append("the configuration with " + NOT_FINGERPRINTS[0][0])
        print(result.stdout[-2000:] + result.stderr[-2000:])
    shutil.rmtree(tree, ignore_errors=True)
    assert not failures, f"taken as a key: {', '.join(failures)}"


PLACEHOLDER = "names the PLACEHOLDER"
# A supplier's own address and maintainer, which the build must take without a word.
SUPPLIER_SETTINGS = ["-DRELEASE_APT_URI=https://updates.zrm-supplier.com/zrm-updater/apt",
                     "-DRELEASE_DEB_MAINTAINER=ZRM Supplier <updates@zrm-supplier.com>"]


def placeholders(work):
    """A release built with the stand-in repository address and maintainer says so loudly, at its configuration
    and for each download that carries them; one configured with a supplier's says nothing of it."""
    log = work.read_log("a")
    failures = []
    for made, what in ((work.built_archive("a"), "repository address"), (deb_of(work, "a"), "repository address"),
                       (deb_of(work, "a"), "maintainer")):
        if f"release: {made} {PLACEHOLDER} {what} " not in log:
            failures.append(f"the build does not say {os.path.basename(made)} names the placeholder {what}")
    for what in ("repository address", "maintainer"):
        if not re.search(rf"CMake Warning.*\n.*PLACEHOLDER {what}", log):
            failures.append(f"the configuration does not warn of the placeholder {what}")
    tree = os.path.join(work.scratch("placeholders"), "tree")
    result = subprocess.run(["cmake", "-S", work.config.source_dir, "-B", tree, "-G", work.config.generator,
                             "-DCMAKE_MAKE_PROGRAM=" + work.config.make_program, "-DUPDATER_BUILD_TESTS=OFF",
                             *SUPPLIER_SETTINGS], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    print(f"configured with {SUPPLIER_SETTINGS}: status {result.returncode}")
    if result.returncode != 0 or "PLACEHOLDER" in result.stdout + result.stderr:
        failures.append(f"configured with a supplier's address and maintainer: status {result.returncode}, "
                        f"{[line for line in result.stderr.splitlines() if 'PLACEHOLDER' in line]}")
    shutil.rmtree(tree, ignore_errors=True)
    assert not failures, "; ".join(failures)
    print("the build says the download and the package name the placeholders, and not with a supplier's")


def cleanup(work):
    openpgp.remove_keyring(work.config, work.gnupg)
    assert not os.path.exists(work.gnupg), f"{work.gnupg} is still there"
    print(f"removed {work.gnupg}")


CASES = {"deb_contents": deb_contents, "deb_guide": deb_guide, "deb_reproducible": deb_reproducible, "deb_lintian": deb_lintian,
         "station_unit": station_unit, "deb_logrotate": deb_logrotate,
         "station_unit_exposure": station_unit_exposure, "fleet_monitoring": fleet_monitoring,
         "placeholders": placeholders,
         "signature": signature, "no_key_material": no_key_material, "fingerprint_checked": fingerprint_checked,
         "cleanup": cleanup}


def main():
    run_named_case(CASES, lambda config, name, case: case(Work(config)))


if __name__ == "__main__":
    main()
