#!/usr/bin/env python3
"""Runs the cases of the USB tier, each in a virtual machine of its own.

Usage: usbvm.py CONFIG_JSON [--windows-build DIR] [--web-build DIR] [--arm64-config JSON] [--armhf-config JSON]
                 [--jobs N] [--web-after FILE] [CASE...]

CONFIG_JSON is what the linux build wrote (build/linux/tests/usbvm/usbvm.json).
Without CASE names every case of cases.CASES runs but those not yet
steady (default=False), which run by name; N machines at once (default
2). The wine_ cases need the windows build (default build/windows
beside the linux build): its exe and hid_list.exe; they run on a Wine
prefix that this script makes on the host first (work_dir/wineprefix).
The web_ cases need the web build's page (default build/web beside the
linux build) and Chromium.

Each machine boots Debian's kernel from /boot with an initramfs of static
busybox and the USB, HID, 9p and overlay modules; init.sh puts the host's /
under a RAM overlay and runs guest.py on the case, whose results come back
through a writable share: work_dir/runs/CASE/ (console.log, guest.log, the
program's output, each device's log and reports).

The arm64_ and armhf_ cases boot ARM machines with Debian's kernel and
busybox for the architecture, fetched into the ARM build's tree, on the
ARM build's static programs (its usbvm.json, default build/linux-ARCH
beside the linux build); see arm_machine.py.

Every machine has a hard timeout, and is killed with its process group on
the way out, so a case can fail but not hang.
"""
import argparse
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cases import ALL_CASES, CASES  # noqa: E402
import arm_machine  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
QEMU = "qemu-system-x86_64"
BUSYBOX = "/bin/busybox"
# Chromium in the guest hears of devices coming and going from it.
UDEVD = "/usr/lib/systemd/systemd-udevd"
SYSTEMD = "/lib/systemd/systemd"
# In the order insmod needs them: each after what it depends on.
MODULES = ["virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci", "netfs",
           "fscache", "9pnet", "9pnet_virtio", "9p", "overlay", "configfs", "usb-common", "usbcore", "udc-core",
           "dummy_hcd", "libcomposite", "usb_f_hid", "hid", "hid-generic", "usbhid"]
# The machine: TCG, since KVM stalls these kernels in their decompressor on
# the machines the tests run on; no SMAP, which QEMU 7.2's TCG gets wrong on
# the iretq Wine returns from system calls with (every Wine process dies).
MACHINE = ["-accel", "tcg,thread=multi", "-smp", "2", "-m", "2048", "-cpu", "max,-smap", "-nodefaults",
           "-display", "none", "-monitor", "none", "-no-reboot"]


# How many machines' room a case's machine takes (one where not named;
# --web-room sets the web cases').
ROOM = {"web": 2}

# The exit status when something the tier needs is missing (a failed case gives 1).
CANNOT_RUN = 77


class Missing(Exception):
    """What the tier needs and does not find, with the package that brings it."""


def version_key(version):
    return [int(n) if n.isdigit() else n for n in re.split(r"[.-]", version)]


def find_kernel():
    """(version, vmlinuz, modules dir) of the newest Debian kernel installed with every module the guest loads."""
    found = []
    for version in os.listdir("/lib/modules") if os.path.isdir("/lib/modules") else []:
        vmlinuz = f"/boot/vmlinuz-{version}"
        if os.path.isfile(vmlinuz) and os.access(vmlinuz, os.R_OK):
            found.append(version)
    if not found:
        raise Missing("no kernel: /boot/vmlinuz-VERSION with /lib/modules/VERSION (package linux-image-amd64)")
    version = max(found, key=version_key)
    return version, f"/boot/vmlinuz-{version}", f"/lib/modules/{version}"


def module_paths(modules_dir, modules=MODULES):
    paths = {}
    for root, _, files in os.walk(os.path.join(modules_dir, "kernel")):
        for name in files:
            if name.endswith(".ko"):
                paths[name[:-3]] = os.path.join(root, name)
    absent = [m for m in modules if m not in paths]
    if absent:
        raise Missing(f"{modules_dir} lacks the modules {', '.join(absent)} (package linux-image-amd64)")
    return [paths[m] for m in modules]


def is_static_elf(path):
    """Whether PATH is an ELF executable without a program interpreter (so it runs in an empty initramfs)."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] not in (1, 2):
            return False
        # Where e_phoff, e_phentsize and e_phnum are in a 64-bit or a 32-bit (armhf) ELF header.
        phoff_at, sizes_at = ((32, 40), 54) if header[4] == 2 else ((28, 32), 42)
        phoff = int.from_bytes(header[phoff_at[0]:phoff_at[1]], "little")
        phentsize = int.from_bytes(header[sizes_at:sizes_at + 2], "little")
        phnum = int.from_bytes(header[sizes_at + 2:sizes_at + 4], "little")
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    return all(int.from_bytes(table[i:i + 4], "little") != 3 for i in range(0, len(table), phentsize))


def check_tools():
    if not shutil.which(QEMU):
        raise Missing(f"{QEMU} (package qemu-system-x86)")
    if not os.path.isfile(BUSYBOX) or not is_static_elf(BUSYBOX):
        raise Missing(f"a static {BUSYBOX} (package busybox-static)")


def cpio_newc(entries):
    """An uncompressed newc archive of ENTRIES: (name, mode, data), directories with data None."""
    out = bytearray()

    def add(ino, name, mode, data):
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out.extend(b"070701" + b"".join(b"%08X" % v for v in fields) + encoded)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(entries, 1):
        add(ino, name, mode, data if data is not None else b"")
    add(0, "TRAILER!!!", 0, b"")
    return bytes(out)


def build_initramfs(work_dir, version, modules_dir, busybox=BUSYBOX, modules=MODULES):
    """The initramfs for kernel VERSION, made again when init.sh or a module changed."""
    def read(path):
        with open(path, "rb") as f:
            return f.read()

    dirs = ["bin", "dev", "proc", "sys", "modules", "host", "ram", "root"]
    entries = [(d, 0o040755, None) for d in dirs]
    entries.append(("init", 0o100755, read(os.path.join(HERE, "init.sh"))))
    entries.append(("bin/busybox", 0o100755, read(busybox)))
    entries.append(("bin/sh", 0o120777, b"busybox"))
    entries.append(("modules.order", 0o100644, "\n".join(modules).encode() + b"\n"))
    for name, path in zip(modules, module_paths(modules_dir, modules)):
        entries.append((f"modules/{name}.ko", 0o100644, read(path)))
    archive = cpio_newc(entries)
    path = os.path.join(work_dir, f"initramfs-{version}.cpio.gz")
    if os.path.exists(path):
        with gzip.open(path, "rb") as f:
            if f.read() == archive:
                return path
    with gzip.open(path + ".tmp", "wb", compresslevel=1) as f:
        f.write(archive)
    os.replace(path + ".tmp", path)
    return path


# The machines running now, for the signal handler to kill.
running = set()


def end_on_signal():
    """On SIGTERM or SIGINT every machine is killed before this script ends."""
    def handler(signum, frame):
        for process in list(running):
            kill_group(process)
        os._exit(128 + signum)
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, handler)


def kill_group(process):
    if process.poll() is None:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()


WINEBUS_KEY = r"HKLM\System\CurrentControlSet\Services\winebus"


def wine_tools():
    tools = {name: shutil.which(name) for name in ("wine", "wineserver", "wineboot")}
    absent = [name for name, path in tools.items() if not path]
    if absent:
        raise Missing(f"{', '.join(absent)} (package wine)")
    return tools


def check_web_tools(page):
    if not os.path.isfile(os.path.join(page, "index.html")):
        raise Missing(f"{page}/index.html (the web build: cmake --build --preset web)")
    if not shutil.which("chromium"):
        raise Missing("chromium (package chromium)")
    if not os.path.isfile(UDEVD):
        raise Missing(f"{UDEVD} (package udev)")


def make_wine_prefix(work_dir, tools):
    """A 32-bit prefix whose winebus.sys reads hidraw, made afresh on the host; its path.

    Under the machine's TCG wineboot takes minutes, natively seconds. Without
    "Enable SDL"=0 winebus starts only its SDL bus and never sees hidraw.
    """
    prefix = os.path.join(work_dir, "wineprefix")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WINEDLLOVERRIDES")}
    env.update(WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all")

    def quietly(command, timeout, **extra):
        return subprocess.run(command, env=dict(env, **extra), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout).returncode

    start = time.monotonic()
    quietly([tools["wineserver"], "-k"], 60)
    shutil.rmtree(prefix, ignore_errors=True)
    # No Mono or Gecko: with a display, wineboot would offer to download them.
    if quietly([tools["wineboot"], "-i"], 300, WINEDLLOVERRIDES="mscoree,mshtml=") != 0:
        raise Missing(f"a Wine prefix: wineboot -i failed for {prefix}")
    status = quietly([tools["wine"], "reg", "add", WINEBUS_KEY, "/v", "Enable SDL", "/t", "REG_DWORD", "/d", "0",
                      "/f"], 120)
    quietly([tools["wineserver"], "-k"], 60)
    quietly([tools["wineserver"], "-w"], 60)
    if status != 0:
        raise Missing(f"a Wine prefix: wine reg add {WINEBUS_KEY} failed with status {status}")
    print(f"made {prefix} in {time.monotonic() - start:.1f} s")
    return prefix


def make_deb(config):
    """The Debian package of the linux build, made by its release target (in seconds)."""
    if not config.get("linux_deb"):
        raise Missing("the Debian package: the linux build makes none (dpkg-deb, package dpkg)")
    result = subprocess.run(["cmake", "--build", config["linux_build"], "--target", "release"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if result.returncode != 0 or not os.path.isfile(config["linux_deb"]):
        sys.exit(f"the release target of {config['linux_build']} did not make {config['linux_deb']}:\n"
                 f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    print(f"made {config['linux_deb']}")


# The guest's clock runs on the host's: a machine left without a CPU for a
# moment sees its USB transfers stall for as long, and a stall past 250 ms
# fails a write that nothing else would have held up. So the machines come
# before the other stages' compilers and Wine tests, where the user may
# raise a priority (root).
MACHINE_NICE = -10


def before_the_machine():
    try:
        os.nice(MACHINE_NICE)
    except OSError:
        pass


class Machine:
    """One boot of the guest for one case."""

    def __init__(self, config, kernel, initramfs, name, programs):
        self.config, self.kernel, self.initramfs, self.name = config, kernel, initramfs, name
        self.case = ALL_CASES[name]
        self.started = False
        self.out = os.path.join(config["work_dir"], "runs", name)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        job = dict(config, case=name, out=self.out, **programs)
        self.job = os.path.join(self.out, "job.json")
        with open(self.job, "w") as f:
            json.dump(job, f, indent=1)
        if self.case.machine != "x86_64":
            arm_machine.write_job(job)

    def command(self):
        if self.case.machine != "x86_64":
            return arm_machine.command(arm_machine.ARCHITECTURES[self.case.machine], self.out, self.kernel,
                                       self.initramfs, self.case.controllers)
        append = " ".join(["console=ttyS0", "quiet", "panic=-1", "oops=panic", f"usbvm_out={self.out}",
                           f"usbvm_guest={os.path.join(HERE, 'guest.py')}",
                           f"usbvm_controllers={self.case.controllers}"]
                          + ([f"usbvm_systemd={os.path.join(HERE, 'systemd_init.sh')}"]
                             if self.case.program == "station" else []))
        return [QEMU, *MACHINE, "-kernel", self.kernel, "-initrd", self.initramfs, "-append", append,
                "-serial", f"file:{os.path.join(self.out, 'console.log')}",
                "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
                "-virtfs", f"local,path={self.out},mount_tag=results,security_model=none,multidevs=remap"]

    def run(self):
        """Boots, waits for the guest to power off (or the case's timeout); (passed, seconds, summary)."""
        start = time.monotonic()
        process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(self.out, "qemu.stderr"), "wb"),
                                   start_new_session=True, preexec_fn=before_the_machine)
        running.add(process)
        timed_out = False
        try:
            process.wait(timeout=self.case.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
        finally:
            kill_group(process)
            running.discard(process)
        took = time.monotonic() - start
        if self.case.machine != "x86_64" and not timed_out:
            # The guest only recorded; the checks are the host's.
            arm_machine.check(self.job)
        result = self.result()
        if timed_out:
            return False, took, f"the machine ran past its {self.case.timeout} s and was killed"
        if result is None:
            return False, took, f"the guest left no result (qemu exit status {process.returncode})"
        return result.get("passed") is True, took, result.get("summary", "")

    def result(self):
        try:
            with open(os.path.join(self.out, "result.json")) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def show(self):
        """The guest's own log, and the console's end when the guest did not get far."""
        for name, tail in (("guest.log", None), ("console.log", 40)):
            path = os.path.join(self.out, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    lines = f.read().splitlines()
                print(f"--- {self.name}: {name}" + (f" (last {tail} lines)" if tail else ""))
                print("\n".join(lines[-tail:] if tail else lines))


def arm_boot(kind, config_path):
    """(config, kernel version, vmlinuz, initramfs) of the KIND machines, from the ARM build's usbvm.json."""
    if not os.path.isfile(config_path):
        raise Missing(f"{config_path} (the linux-{kind} build: cmake --build --preset linux-{kind})")
    with open(config_path) as f:
        config = json.load(f)
    for key in ("device_program", "run_program", "linux_updater"):
        if not os.path.isfile(config[key]) or not is_static_elf(config[key]):
            raise Missing(f"the static {config[key]} (cmake --build --preset linux-{kind})")
    os.makedirs(config["work_dir"], exist_ok=True)
    version, vmlinuz, modules_dir, busybox = arm_machine.fetch(config["work_dir"], kind)
    modules = arm_machine.modules(modules_dir, MODULES, arm_machine.ARCHITECTURES[kind])
    return config, version, vmlinuz, build_initramfs(config["work_dir"], version, modules_dir, busybox, modules)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("config")
    parser.add_argument("cases", nargs="*")
    parser.add_argument("--windows-build", help="the windows build, for the wine_ cases")
    parser.add_argument("--web-build", help="the web build, for the web_ cases (its page/)")
    parser.add_argument("--jobs", type=int, default=2)
    for kind in ("arm64", "armhf"):
        parser.add_argument(f"--{kind}-config", help=f"the linux-{kind} build's usbvm.json, for the {kind}_ cases "
                                                     f"(default: build/linux-{kind} beside the linux build)")
    parser.add_argument("--web-after", metavar="FILE",
                        help="the web cases wait until FILE exists (the test command's stages that keep time are "
                             "done) and every other case has started, and then for their room")
    parser.add_argument("--web-room", type=int, default=ROOM["web"],
                        help="how many machines' room a web case's machine takes (default %(default)s; as many as "
                             "--jobs: it runs alone)")
    parser.add_argument("--bench-rounds", type=int, default=1, help="turns of each program in the bench case")
    args = parser.parse_intermixed_args()
    end_on_signal()
    with open(args.config) as f:
        config = json.load(f)
    hidden = [path for path in (config["work_dir"], config["linux_build"], args.windows_build or "")
              if os.path.abspath(path).split(os.sep)[1:2] in (["run"], ["dev"], ["proc"], ["sys"])]
    if hidden:
        sys.exit(f"{hidden[0]}: the guest mounts its own /run, /dev, /proc and /sys, so it cannot see a "
                 "build tree there")
    names = args.cases or [n for n, case in CASES.items() if case.default]
    unknown = [n for n in names if n not in ALL_CASES]
    if unknown:
        sys.exit(f"unknown cases {', '.join(unknown)}; the cases are {', '.join(ALL_CASES)}")
    # The config, kernel and initramfs of each kind of machine the cases need.
    boots = {}
    try:
        if any(ALL_CASES[n].machine == "x86_64" for n in names):
            check_tools()
            version, vmlinuz, modules_dir = find_kernel()
            os.makedirs(config["work_dir"], exist_ok=True)
            boots["x86_64"] = (config, version, vmlinuz,
                               build_initramfs(config["work_dir"], version, modules_dir))
            if any(ALL_CASES[n].program == "station" for n in names) and not os.path.isfile(SYSTEMD):
                raise Missing(f"{SYSTEMD}, process 1 of a station case's machine (package systemd)")
            if any(ALL_CASES[n].program in ("deb", "station") for n in names):
                make_deb(config)
        # Each kind's kernel and busybox are fetched and unpacked at once (the first time, some 30 s each).
        kinds = sorted({ALL_CASES[n].machine for n in names} - {"x86_64"})
        with ThreadPoolExecutor(max(1, len(kinds))) as pool:
            fetched = [pool.submit(arm_boot, kind, getattr(args, f"{kind}_config") or os.path.join(
                os.path.dirname(config["linux_build"]), f"linux-{kind}", "tests", "usbvm", "usbvm.json"))
                for kind in kinds]
            boots.update(zip(kinds, (boot.result() for boot in fetched)))
        programs = {}  # the paths of the programs the cases run, besides the linux build
        if any(ALL_CASES[n].program == "wine" for n in names):
            windows = os.path.abspath(args.windows_build
                                      or os.path.join(os.path.dirname(config["linux_build"]), "windows"))
            wine = dict(windows_exe=os.path.join(windows, "updater", "ZRM362_374_386_398_Updater.exe"),
                        hid_list=os.path.join(windows, "tests", "wine", "hid_list.exe"))
            for path in wine.values():
                if not os.path.isfile(path):
                    raise Missing(f"{path} (the windows build: cmake --build --preset windows)")
            tools = wine_tools()
            wine.update(tools, wine_prefix=make_wine_prefix(config["work_dir"], tools))
            programs.update(wine)
        if any(ALL_CASES[n].program == "web" for n in names):
            web = os.path.abspath(args.web_build or os.path.join(os.path.dirname(config["linux_build"]), "web"))
            programs.update(web_page=os.path.join(web, "page"))
            check_web_tools(programs["web_page"])
    except (Missing, arm_machine.Missing) as missing:
        print(f"the USB tier cannot run: missing {missing}")
        return CANNOT_RUN
    for kind, (_, version, _, _) in boots.items():
        print(f"kernel {version} for the {kind} machines")
    print(f"{len(names)} cases, {args.jobs} machines at once")

    machines = [Machine(boots[ALL_CASES[n].machine][0], *boots[ALL_CASES[n].machine][2:], n,
                        dict(programs, bench_rounds=args.bench_rounds)) for n in names]
    start = time.monotonic()
    failed = []
    lock = threading.Lock()
    rooms = dict(ROOM, web=args.web_room)

    def next_machine(busy):
        """The next machine to boot: a web case first, with its room free (with --web-after, once its file is
        there and no other case waits, and then nothing else starts until it has the room); then a wine case
        only while fewer than half the machines run one, or nothing else waits.

        Wine keeps the guest's CPUs busy, the native program mostly sleeps
        between its reports; a wine machine beside a linux one costs the
        least wall time. Chromium's start under TCG keeps both of the
        guest's CPUs busy for a minute, and beside another machine on two
        cores it starved (its network service was killed): it takes the
        room of two, and goes first, when all of the room is free (later
        it would wait for the others to end, and run alone at the end).
        Held by --web-after, the web cases come last: the machines before
        them then never wait, their room empty, for a web case's room.
        """
        with lock:
            web_held = args.web_after is not None and (
                not os.path.exists(args.web_after)
                or any(not m.started and m.case.program != "web" for m in machines))
            waiting = [m for m in machines if not m.started and not (m.case.program == "web" and web_held)]
            wine_limit = max(1, args.jobs // 2)
            others_wait = any(m.case.program != "wine" for m in waiting)
            room = args.jobs - sum(rooms.get(p, 1) * n for p, n in busy.items())
            pick = [m for m in waiting if min(rooms.get(m.case.program, 1), args.jobs) <= room
                    and (m.case.program != "wine" or busy["wine"] < wine_limit or not others_wait)]
            if args.web_after is not None and any(m.case.program == "web" for m in waiting):
                pick = [m for m in pick if m.case.program == "web"]
            if not pick:
                return None
            machine = max(pick, key=lambda m: (m.case.program == "web", m.case.program == "wine", m.case.timeout))
            machine.started = True
            busy[machine.case.program] = busy.get(machine.case.program, 0) + 1
            return machine

    def worker(busy):
        while True:
            machine = next_machine(busy)
            if machine is None:
                with lock:
                    if all(m.started for m in machines):
                        return
                time.sleep(0.5)
                continue
            passed, took, summary = machine.run()
            with lock:
                busy[machine.case.program] -= 1
                print(f"{'PASS' if passed else 'FAIL'} {machine.name} in {took:.1f} s: {summary}", flush=True)
                if not passed:
                    failed.append(machine.name)
                    machine.show()

    busy = {"wine": 0, "linux": 0, "web": 0}
    workers = [threading.Thread(target=worker, args=(busy,)) for _ in range(args.jobs)]
    for thread in workers:
        thread.start()
    for thread in workers:
        thread.join()
    print(f"{len(names) - len(failed)} of {len(names)} cases passed in {time.monotonic() - start:.1f} s"
          + (f"; failed: {' '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
