#!/usr/bin/env python3
"""Tests of the Linux download that device owners unpack.

Usage: linux_release_test.py CONFIG_JSON CASE

The build case is the fixture of the others. It builds the release target
in two scratch build trees configured from this source tree as from a clean
clone: tree "a" with the stand-in firmware; tree "b" under another time
zone, umask and an explicit SOURCE_DATE_EPOCH, with the same firmware as a
file elsewhere, which the build takes for a real release. Each archive is
unpacked with tar, as a device owner does.
"""
import fnmatch
import gzip
import hashlib
import math
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import time

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path[:0] = [HERE, os.path.join(SOURCE_DIR, "release"), os.path.join(SOURCE_DIR, "tests", "wine")]
import make_linux_release as release
import openpgp
import program_texts
from release_builds import at_once, build_release, configure, environment_and_epoch, run, sums_of
from wine_env import Config, run_named_case

PROGRAM, RULE, GUIDE, SUMS = release.PROGRAM_NAME, release.RULE_NAME, release.GUIDE_NAME, release.SUMS_NAME
SHIPPED = [(PROGRAM, 0o755), (RULE, 0o644), (GUIDE, 0o644), (SUMS, 0o644)]
TREES = ("a", "b")
STANDIN_NOTICE = "holds the STAND-IN firmware"
# The HID identity of the device in programming mode, as the kernel writes it in a hidraw node's uevent.
HID_ID = "HID_ID=0003:000016C0:00000478"


class Work:
    """The files of these tests in the build tree."""

    def __init__(self, config):
        self.config = config
        self.root = config.work_dir
        self.folder = config.folder
        self.logs = os.path.join(self.root, "logs")
        self.archives = os.path.join(self.root, "archives")
        self.firmware_copy = os.path.join(self.root, "firmware", f"firmware_{config.version}.hex")
        self.gnupg = os.path.join(self.root, "gnupg")

    def tree(self, name):
        return os.path.join(self.root, "tree-" + name)

    def built_archive(self, tree):
        return os.path.join(self.tree(tree), "release", self.folder + ".tar.gz")

    def built_program(self, tree):
        return os.path.join(self.tree(tree), "updater", PROGRAM)

    def staging(self, tree):
        return os.path.join(self.tree(tree), "release", "staging", self.folder)

    def archive(self, name):
        return os.path.join(self.archives, name + ".tar.gz")

    def extracted(self, name):
        return os.path.join(self.root, "extracted", name, self.folder)

    def log(self, name):
        return os.path.join(self.logs, name + ".txt")

    def read_log(self, name):
        with open(self.log(name), encoding="utf-8", errors="replace") as f:
            return f.read()

    def scratch(self, case):
        path = os.path.join(self.root, "runs", case)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def guide(self):
        with open(os.path.join(self.extracted("a"), GUIDE), "rb") as f:
            return f.read().decode("ascii")


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- the fixture

# Who builds tree "b" when these tests run as root: the archive's entries
# must be root's whoever makes them, and a build by root cannot show that.
OTHER_BUILDER = 65534


def builder_of_b(work):
    """The uid that builds tree "b": nobody when run as root and nobody can read the source tree, else this user."""
    if os.geteuid() != 0:
        return None
    tree = work.tree("b")
    os.makedirs(tree)
    os.chown(tree, OTHER_BUILDER, OTHER_BUILDER)
    probe = subprocess.run(["setpriv", f"--reuid={OTHER_BUILDER}", f"--regid={OTHER_BUILDER}", "--clear-groups",
                            "sh", "-c", 'test -r "$1/CMakeLists.txt" && test -r "$2" && test -w "$3"', "sh",
                            work.config.source_dir, work.firmware_copy, tree], stdin=subprocess.DEVNULL)
    if probe.returncode != 0:
        print(f"note: uid {OTHER_BUILDER} cannot read {work.config.source_dir}, so root builds tree b too: "
              "an archive whose entries take the builder's owner goes unseen")
        return None
    return OTHER_BUILDER


def compile_tree(work, tree, env, umask=None, user=None, *options):
    configure(work.config, work.tree(tree), work.log(tree), *options, user=user)
    build_release(work.tree(tree), work.log(tree), env, umask, target="updater_linux", user=user)


def release_tree(work, tree, env, umask=None, user=None):
    build_release(work.tree(tree), work.log(tree), env, umask, user=user)
    shutil.copyfile(work.built_archive(tree), work.archive(tree))


def build(work):
    for path in (work.logs, work.archives, work.tree("a"), work.tree("b"), os.path.dirname(work.firmware_copy),
                 os.path.join(work.root, "extracted"), os.path.join(work.root, "runs")):
        shutil.rmtree(path, ignore_errors=True)
    for path in (work.logs, work.archives, os.path.dirname(work.firmware_copy)):
        os.makedirs(path)
    shutil.copyfile(work.config.firmware_hex, work.firmware_copy)
    env, epoch = environment_and_epoch(work.config.source_dir)
    # Tree b signs its checksums with a throwaway key, which only it is told about.
    builder = builder_of_b(work)
    signing = []
    if work.config.gpg:
        fingerprint = openpgp.make_key(work.config, work.gnupg)
        signing = ["-DRELEASE_OPENPGP_KEY=" + fingerprint]
        print(f"throwaway OpenPGP key {fingerprint} in {work.gnupg}")
        if builder is not None:
            # Its builder's own keyring, with no agent of root's on it.
            subprocess.run([work.config.gpgconf, "--homedir", work.gnupg, "--kill", "all"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
            for folder, _, names in os.walk(work.gnupg):
                for path in [folder] + [os.path.join(folder, name) for name in names]:
                    os.lchown(path, builder, builder)
    # Another zone, umask, builder and the time given outright: none of them may show in the archive.
    settings = {"a": (dict(env, TZ="UTC"), None, None),
                "b": (dict(env, TZ="Pacific/Kiritimati", SOURCE_DATE_EPOCH=str(epoch), GNUPGHOME=work.gnupg,
                           HOME=work.tree("b")), 0o077, builder)}
    at_once((compile_tree, work, "a", *settings["a"]),
            (compile_tree, work, "b", *settings["b"], "-DFIRMWARE_HEX=" + work.firmware_copy, *signing))
    # The archives made seconds apart: a date taken from the clock shows as a difference.
    release_tree(work, "a", *settings["a"])
    made = time.time()
    time.sleep(max(0.0, math.floor(made) + 2 - time.time()))
    release_tree(work, "b", *settings["b"])
    for tree in TREES:
        into = os.path.dirname(work.extracted(tree))
        os.makedirs(into)
        run(["tar", "-xzf", work.archive(tree), "-C", into], work.log("extract-" + tree))
    print(f"built and unpacked {', '.join(TREES)} in {work.archives}; b built by uid "
          f"{os.geteuid() if builder is None else builder}, {time.time() - made:.1f} s after a")


# ---- the program file

PT_LOAD, PT_INTERP = 1, 3
# Each download's processor: its ELF class (1: 32-bit, 2: 64-bit) and e_machine.
MACHINES = {"x86_64": (2, 62), "arm64": (2, 183), "armhf": (1, 40)}


class ElfLayout:
    """Where an ELF file of a class keeps the fields read here: the header's, a program header's, a section header's."""

    def __init__(self, elf_class):
        wide = elf_class == 2
        word = "Q" if wide else "I"
        self.header = f"<{word}{word}"  # e_phoff, e_shoff at 32 (64-bit) or 28
        self.header_at = 32 if wide else 28
        self.sizes_at = 54 if wide else 42  # e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx
        self.shoff = slice(40, 48) if wide else slice(32, 36)
        self.shnum_shstrndx = slice(60, 64) if wide else slice(48, 52)
        # A program header, and where p_type, p_offset, p_vaddr and p_filesz are in it (p_flags moves).
        self.program, self.program_fields = ("<IIQQQQ", (0, 2, 3, 5)) if wide else ("<IIIII", (0, 1, 2, 4))
        self.section = f"<II{word}{word}{word}{word}"  # sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size

    def segment(self, data, at):
        fields = struct.unpack_from(self.program, data, at)
        return tuple(fields[i] for i in self.program_fields)


def elf(data):
    """(class, machine, [(type, offset, vaddr, filesz)] of the program headers, [section names]) of a
    little-endian ELF."""
    assert data[:4] == b"\x7fELF" and data[4] in (1, 2) and data[5] == 1, "not a little-endian ELF file"
    layout = ElfLayout(data[4])
    machine, = struct.unpack_from("<H", data, 18)
    phoff, shoff = struct.unpack_from(layout.header, data, layout.header_at)
    phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHHH", data, layout.sizes_at)
    segments = [layout.segment(data, phoff + i * phentsize) for i in range(phnum)]
    headers = [struct.unpack_from(layout.section, data, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4] if shnum else 0
    names = [data[names_at + h[0]:data.index(b"\0", names_at + h[0])].decode() for h in headers]
    return data[4], machine, segments, names


def loaded(data, segments):
    """What the kernel maps of the file: each loadable segment's address and bytes, but where the ELF
    header, mapped with the first, says where the section table is (which stripping moves)."""
    layout = ElfLayout(data[4])
    data = bytearray(data)
    data[layout.shoff] = bytes(layout.shoff.stop - layout.shoff.start)
    data[layout.shnum_shstrndx] = bytes(4)
    return [(vaddr, bytes(data[offset:offset + size])) for kind, offset, vaddr, size in segments if kind == PT_LOAD]


# ---- the checks

def members_of(archive_path):
    """The archive's entries, each checked to be one plain ustar header (no extended headers)."""
    raw = gzip.decompress(read(archive_path))
    with tarfile.open(archive_path) as archive:
        members = archive.getmembers()
        files = {m.name: archive.extractfile(m).read() for m in members if m.isfile()}
    for m in members:
        header = raw[m.offset:m.offset + 512]
        assert header[257:265] == b"ustar\x0000", f"{m.name}: not a ustar header"
        assert header[156:157] == m.type, f"{m.name}: an extended header precedes it ({header[156:157]!r})"
    return members, files


def contents(work):
    epoch = release.source_date_epoch(work.config.source_dir)
    expected_names = [work.folder] + [f"{work.folder}/{name}" for name, _ in SHIPPED]
    for tree in TREES:
        data = read(work.archive(tree))
        flags, mtime = data[3], struct.unpack_from("<I", data, 4)[0]
        assert data[:3] == b"\x1f\x8b\x08" and flags == 0 and mtime == 0, \
            f"{tree}: the gzip header has flags {flags:#x} (a name or comment in it) and time {mtime}"
        members, files = members_of(work.archive(tree))
        assert [m.name for m in members] == expected_names, f"{tree}: the archive holds {[m.name for m in members]}"
        modes = [0o755] + [mode for _, mode in SHIPPED]
        for m, mode in zip(members, modes):
            assert m.isdir() if m.name == work.folder else m.isfile(), f"{tree}: {m.name} is of type {m.type!r}"
            assert (m.mode, m.uid, m.gid, m.uname, m.gname, m.mtime) == (mode, 0, 0, "root", "root", epoch), \
                f"{tree}: {m.name} has mode {m.mode:o}, owner {m.uid}/{m.gid} {m.uname}/{m.gname}, time {m.mtime}; " \
                f"expected {mode:o}, 0/0 root/root, {epoch}"
        shipped = {name.split("/", 1)[1]: content for name, content in files.items()}
        sums = sums_of(shipped[SUMS].decode("ascii"))
        assert list(sums) == [PROGRAM, RULE, GUIDE], f"{tree}: SHA256SUMS names {list(sums)}"
        for name, digest in sums.items():
            assert hashlib.sha256(shipped[name]).hexdigest() == digest, f"{tree}: SHA256SUMS is wrong for {name}"

        # The staging folder is the archive unpacked, the program ready to run.
        staging = work.staging(tree)
        assert sorted(os.listdir(staging)) == sorted(shipped), f"{tree}: the staging folder holds {os.listdir(staging)}"
        for name, mode in SHIPPED:
            path = os.path.join(staging, name)
            assert read(path) == shipped[name], f"{tree}: {path} is not the archive's {name}"
            assert stat.S_IMODE(os.stat(path).st_mode) == mode, f"{tree}: {path} has mode {os.stat(path).st_mode:o}"

        # The program as built, without symbols: the same code and data, for the download's processor,
        # needing no loader.
        program, built = shipped[PROGRAM], read(work.built_program(tree))
        elf_class, machine, segments, sections = elf(program)
        assert (elf_class, machine) == MACHINES[work.config.architecture], \
            f"{tree}: the program is of ELF class {elf_class} for machine {machine}, not for " \
            f"{work.config.architecture} {MACHINES[work.config.architecture]}"
        assert not [s for s in segments if s[0] == PT_INTERP], f"{tree}: the program needs a dynamic loader"
        debug = [name for name in sections if name == ".symtab" or name.startswith(".debug")]
        assert not debug, f"{tree}: the program still has {debug}"
        assert loaded(program, segments) == loaded(built, elf(built)[2]), \
            f"{tree}: the program's loadable segments are not those of {work.built_program(tree)}"
        assert shipped[RULE] == read(os.path.join(SOURCE_DIR, "release", RULE)), f"{tree}: the rule is not {RULE}"
        print(f"{tree}: {', '.join(expected_names)}; modes, root/root, dated {epoch}; SHA256SUMS matches; "
              f"program {len(program)} bytes ({len(built)} as built), {len(segments)} segments, no symbols")


def reproducible(work):
    first, second = read(work.archive("a")), read(work.archive("b"))
    if first != second:
        (_, files_a), (_, files_b) = members_of(work.archive("a")), members_of(work.archive("b"))
        for name in files_a:
            a, b = files_a[name], files_b.get(name)
            if a != b:
                print(f"{name} differs" + ("" if b is None or len(a) != len(b) else
                                           f" in {sum(x != y for x, y in zip(a, b))} bytes"))
        print("(a program that differs only in its build ID, 20 bytes, was built from debug information "
              "that names the build tree)")
    assert first == second, "two builds of the Linux release from the same inputs differ"
    print(f"the two archives are the same {len(first)} bytes, sha256 {hashlib.sha256(first).hexdigest()}")


def standin(work):
    assert STANDIN_NOTICE in work.read_log("a"), "building the release of the stand-in firmware does not say so"
    assert STANDIN_NOTICE not in work.read_log("b"), "building the release of other firmware says it is the stand-in"
    print("the build says so for the stand-in firmware, and not for firmware given as another file")


def sha256sum_check(folder):
    result = subprocess.run(["sha256sum", "-c", SUMS], cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=60)
    return result.returncode, result.stdout.splitlines()


def checksums(work):
    folder = work.extracted("a")
    status, lines = sha256sum_check(folder)
    answer = [f"{name}: OK" for name in (PROGRAM, RULE, GUIDE)]
    assert (status, lines) == (0, answer), f"sha256sum -c: status {status}, {lines}"
    # What the guide says it must answer is what it answers.
    assert program_texts.quoted_in(work.guide(), "\n".join(answer) + "\n", "\n"), \
        f"{GUIDE} does not quote the answer of sha256sum -c: {answer}"

    failures = []
    for name in (PROGRAM, RULE, GUIDE):
        changed = os.path.join(work.scratch("checksums-" + name), work.folder)
        shutil.copytree(folder, changed)
        path = os.path.join(changed, name)
        data = bytearray(read(path))
        data[len(data) // 2] ^= 0x01
        with open(path, "wb") as f:
            f.write(data)
        status, lines = sha256sum_check(changed)
        expected = [f"{n}: {'FAILED' if n == name else 'OK'}" for n in (PROGRAM, RULE, GUIDE)]
        print(f"a byte of {name} changed: sha256sum -c status {status}, {lines}")
        if status == 0 or lines != expected:
            failures.append(name)
    assert not failures, f"a changed byte in {', '.join(failures)} is not caught by sha256sum -c"


# ---- the udev rule, judged as udev matches a rule against an event's device and its parents

RULE_KEY = re.compile(r'\s*([A-Z]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(?:,|$)')
# Keys matched against the event's device, and against one device of its chain of parents.
DEVICE_KEYS = {"SUBSYSTEM": "subsystem", "KERNEL": "kernel", "DRIVER": "driver", "ATTR": "attrs"}
PARENT_KEYS = {"SUBSYSTEMS": "subsystem", "KERNELS": "kernel", "DRIVERS": "driver", "ATTRS": "attrs"}


def parse_rule(line):
    keys, at = [], 0
    while at < len(line):
        match = RULE_KEY.match(line, at)
        assert match, f"cannot read the rule from {line[at:]!r}"
        keys.append(match.groups())
        at = match.end()
    return keys


def rules_in(text):
    return [parse_rule(line) for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def value_matches(pattern, value):
    return value is not None and any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def key_matches(device, field, attribute, pattern):
    value = device[field].get(attribute) if field == "attrs" else device.get(field)
    return value_matches(pattern, value)


def apply_rule(keys, chain):
    """What the rule assigns to the event of CHAIN[0] (its parents after it), or None when it does not match."""
    parent_keys = [k for k in keys if k[0] in PARENT_KEYS]
    for name, attribute, op, pattern in keys:
        if op not in ("==", "!="):
            continue
        assert name in DEVICE_KEYS or name in PARENT_KEYS, f"no model of the key {name}"
        if name in DEVICE_KEYS and key_matches(chain[0], DEVICE_KEYS[name], attribute, pattern) != (op == "=="):
            return None
    # All the parent keys of a rule must match one and the same device of the chain.
    if parent_keys and not any(all(key_matches(device, PARENT_KEYS[name], attribute, pattern) == (op == "==")
                                   for name, attribute, op, pattern in parent_keys) for device in chain):
        return None
    assigned = {}
    for name, attribute, op, value in keys:
        if op not in ("==", "!="):
            assigned.setdefault(name, []).append(value)
    return assigned


def usb_chain(vendor, product, event=("hidraw", "hidraw3")):
    """A USB HID device's event device and its parents, with the attributes sysfs shows (ids in small letters)."""
    hid = {"subsystem": "hid", "kernel": f"0003:{vendor.upper()}:{product.upper()}.0001", "driver": "hid-generic",
           "attrs": {"country": "00"}}
    interface = {"subsystem": "usb", "kernel": "1-1:1.0", "driver": "usbhid",
                 "attrs": {"bInterfaceClass": "03", "bInterfaceNumber": "00"}}
    device = {"subsystem": "usb", "kernel": "1-1", "driver": "usb",
              "attrs": {"idVendor": vendor, "idProduct": product, "bDeviceClass": "00"}}
    hub = {"subsystem": "usb", "kernel": "usb1", "driver": "usb", "attrs": {"idVendor": "1d6b", "idProduct": "0002"}}
    node = {"subsystem": event[0], "kernel": event[1], "attrs": {}}
    return [node, hid, interface, device, hub]


DEVICE_NODE = usb_chain("16c0", "0478")
# Each row: an event's device, and whether a rule for the updater may match it.
DEVICE_CASES = [
    ("the device's hidraw node", DEVICE_NODE, True),
    ("the device's USB device itself", DEVICE_NODE[3:], False),
    ("the device's input event node", usb_chain("16c0", "0478", ("input", "event7")), False),
    ("another product of the vendor", usb_chain("16c0", "05df"), False),
    ("another vendor's HID device", usb_chain("046d", "c31c"), False),
    ("a Bluetooth HID device's hidraw node", [{"subsystem": "hidraw", "kernel": "hidraw4", "attrs": {}},
                                             {"subsystem": "hid", "kernel": "0005:16C0:0478.0002", "attrs": {}},
                                             {"subsystem": "bluetooth", "kernel": "hci0", "attrs": {}}], False),
]
# Rules a slip of the pen away from a right one: each misses the device's hidraw node.
MISTAKEN_RULES = [
    ('SUBSYSTEM=="hidraw", ATTRS{idVendor}=="16C0", ATTRS{idProduct}=="0478", TAG+="uaccess"', "ids in capitals"),
    ('SUBSYSTEM=="hidraw", ATTR{idVendor}=="16c0", ATTR{idProduct}=="0478", TAG+="uaccess"', "ATTR, not ATTRS"),
    ('SUBSYSTEM=="usb", ATTRS{idVendor}=="16c0", ATTRS{idProduct}=="0478", TAG+="uaccess"', "the USB subsystem"),
]
# The group the Debian package makes for its update station, to which the rule gives the node.
STATION_GROUP = "zrm-updater"
# The uaccess tag gives access only in 73-seat-late.rules, to devices tagged before it.
SEAT_LATE_RULES = "73-seat-late.rules"


def judge(rule_text, what, assignments):
    """Failures of RULE_TEXT: it must match just the device's hidraw node, assigning ASSIGNMENTS and nothing else."""
    rules = rules_in(rule_text)
    if len(rules) != 1:
        return [f"{what} holds {len(rules)} rules, not one"]
    failures = []
    for case, chain, matches in DEVICE_CASES:
        assigned = apply_rule(rules[0], chain)
        print(f"{what} on {case}: {assigned}")
        if (assigned is not None) != matches:
            failures.append(f"{what} {'misses' if matches else 'matches'} {case}")
        elif matches and assigned != assignments:
            failures.append(f"{what} assigns {assigned}, not {assignments}")
    return failures


def udev_rule(work):
    rule = read(os.path.join(work.extracted("a"), RULE)).decode("ascii")
    # The node goes to the user at the seat and to the update station's group.
    failures = judge(rule, RULE, {"TAG": ["uaccess"], "GROUP": [STATION_GROUP], "MODE": ["0660"]})
    if not RULE < SEAT_LATE_RULES:
        failures.append(f"{RULE} sorts after {SEAT_LATE_RULES}, where the uaccess tag takes effect")
    for mistaken, slip in MISTAKEN_RULES:
        if apply_rule(parse_rule(mistaken), DEVICE_NODE) is not None:
            failures.append(f"the rule with {slip} is not told apart from a right one")
    assert not failures, "; ".join(failures)


# ---- the guide

def guide_commands_starting(guide, start):
    """Each command the guide gives that starts with START, its continuation lines joined."""
    lines, commands = guide.split("\n"), []
    for i, line in enumerate(lines):
        if line.startswith(program_texts.INDENT + start):
            command = line.strip()
            while command.endswith("\\"):
                i += 1
                command = command[:-1] + " " + lines[i].strip()
            commands.append(command)
    return commands


def one_command(guide, start):
    commands = guide_commands_starting(guide, start)
    assert len(commands) == 1, f"{GUIDE} gives {len(commands)} commands starting {start!r}: {commands}"
    return commands[0]


def shell(command, cwd, rules_dir):
    """COMMAND of the guide run without sudo, with RULES_DIR for /etc/udev/rules.d."""
    command = command.replace("sudo ", "").replace("/etc/udev/rules.d/", rules_dir + "/")
    # Run as root, a path the substitution missed would change this machine.
    assert "/etc" not in command, f"{GUIDE} writes where this test does not expect: {command}"
    result = subprocess.run(["sh", "-c", command], cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, f"{command}: status {result.returncode}\n{result.stdout}{result.stderr}"


def guide_commands(work):
    guide, scratch = work.guide(), work.scratch("guide_commands")

    # Unpacking: the archive's name and the folder it makes, as the guide types them.
    shutil.copyfile(work.archive("a"), os.path.join(scratch, work.folder + ".tar.gz"))
    shell(one_command(guide, "tar -xzf "), scratch, scratch)
    unpacked = os.path.join(scratch, one_command(guide, "cd ")[3:])
    assert sorted(os.listdir(unpacked)) == sorted(name for name, _ in SHIPPED), \
        f"the guide's commands unpack {os.listdir(unpacked)}"

    # The rule from the download, installed as the guide says.
    rules = os.path.join(scratch, "rules.d")
    os.makedirs(rules)
    shell(one_command(guide, f"sudo install -m 0644 {RULE} "), unpacked, rules)
    installed = os.path.join(rules, RULE)
    assert os.path.isfile(installed) and read(installed) == read(os.path.join(unpacked, RULE)), \
        f"the guide's install command does not put {RULE} in /etc/udev/rules.d"
    assert stat.S_IMODE(os.stat(installed).st_mode) == 0o644, f"the installed rule has mode {os.stat(installed).st_mode:o}"
    for command in ("sudo udevadm control --reload-rules", "sudo udevadm trigger"):
        assert program_texts.quoted_in(guide, command + "\n", "\n"), f"{GUIDE} does not say {command}"

    # The rule for a computer without a seat, written as the guide says, in place of the other.
    os.remove(installed)
    shell(one_command(guide, "echo 'SUBSYSTEM"), unpacked, rules)
    assert os.listdir(rules) == [RULE], f"the guide's rule without a seat is written as {os.listdir(rules)}"
    with open(installed) as f:
        failures = judge(f.read(), "the guide's rule without a seat", {"GROUP": ["plugdev"], "MODE": ["0660"]})
    assert not failures, "; ".join(failures)
    for command in ('sudo usermod -a -G plugdev "$USER"', "sudo ./" + PROGRAM):
        assert program_texts.quoted_in(guide, command + "\n", "\n"), f"{GUIDE} does not say {command}"

    # The guide's look for the device in sysfs, in a sysfs of this test's own: the device behind hidraw1.
    sysfs = os.path.join(scratch, "sys", "class", "hidraw")
    for node, hid_id in (("hidraw0", "HID_ID=0003:0000046D:0000C31C"), ("hidraw1", HID_ID)):
        os.makedirs(os.path.join(sysfs, node, "device"))
        with open(os.path.join(sysfs, node, "device", "uevent"), "w") as f:
            f.write(f"DRIVER=hid-generic\n{hid_id}\nHID_NAME=x\n")
    look = one_command(guide, "grep ").replace("/sys/class/hidraw/", sysfs + "/")
    found = subprocess.run(["sh", "-c", look], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert found.stdout == os.path.join(sysfs, "hidraw1", "device", "uevent") + "\n", \
        f"the guide's look for the device finds {found.stdout!r}"
    print("the guide's commands unpack the download, install its rule, write the rule without a seat "
          "and find the device in sysfs")


def program_texts_found(work):
    texts = program_texts.texts_of(work.config.program_sources, work.config.version, work.config.source_dir)
    return [t for t in texts if not program_texts.is_layout(t[2])]


def guide(work):
    raw = read(os.path.join(work.extracted("a"), GUIDE))
    text = raw.decode("ascii")
    assert "\r" not in text, f"{GUIDE} has CR line endings; the Linux guide's lines end with LF"
    sources = sorted({path for path, _, _ in program_texts_found(work)})
    # The texts of the flow and of the hidraw link must both be read.
    for needed in ("updater/update.cpp", "device/linux/hidraw.cpp"):
        assert needed in sources, f"the program's texts were read from {sources}, not from {needed}"
    missing = [t for t in program_texts_found(work) if not program_texts.quoted_in(text, t[2], "\n")]
    for path, line, message in missing:
        print(f"{GUIDE} does not quote the text of {path}:{line}: {message!r}")
    assert not missing, f"{GUIDE} misses {len(missing)} of the program's texts"
    for name, _ in SHIPPED:
        assert name in text, f"{GUIDE} does not name {name}"
    for path, line, message in program_texts_found(work):
        print(f"quoted: {path}:{line}: {message!r}")


def device_of_identity_present():
    root = "/sys/class/hidraw"
    for node in os.listdir(root) if os.path.isdir(root) else []:
        try:
            with open(os.path.join(root, node, "device", "uevent")) as f:
                if HID_ID in f.read().split("\n"):
                    return os.path.join(root, node)
        except OSError:
            pass
    return None


def program_runs(work):
    present = device_of_identity_present()
    if present:
        print(f"{present} is a device of the identity: the program would write the stand-in firmware to it")
        sys.exit(77)
    texts = [text for _, _, text in program_texts_found(work)]
    banner, not_found = ([t for t in texts if t.startswith(start)] for start in
                         ("ZRM362_374_386_398_Updater with firmware version", "No ZRM362/374/398 device found!"))
    assert len(banner) == 1 and len(not_found) == 1, f"the sources print banners {banner}, not-found texts {not_found}"
    banner, not_found = banner[0], not_found[0]
    # In a cross build, under qemu-user.
    result = subprocess.run([*work.config.emulator, os.path.join(work.extracted("a"), PROGRAM)],
                            cwd=work.scratch("program_runs"),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    print(f"status {result.returncode}\nstdout {result.stdout!r}\nstderr {result.stderr!r}")
    assert (result.returncode, result.stdout, result.stderr) == (1, banner.encode(), (not_found + "\n").encode()), \
        "the unpacked program, without a device, does not print its banner and the not-found text and end with 1"


CASES = {"build": build, "contents": contents, "reproducible": reproducible, "standin": standin,
         "checksums": checksums, "udev_rule": udev_rule, "guide_commands": guide_commands, "guide": guide,
         "program_runs": program_runs}


def main():
    run_named_case(CASES, lambda config, name, case: case(Work(config)))


if __name__ == "__main__":
    main()
