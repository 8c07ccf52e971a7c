"""The USB tier's ARM machines, run by usbvm.py on the host.

An ARM guest cannot run the host's Python or x86-64 programs: its user space
is Debian's static busybox for the architecture and the ARM build's static
programs (the updater, usbvm_device, usbvm_run), which it reads from the
host's / over 9p. So a case's steps go into a busybox script (job.sh in the
case's folder, calling guest_arm.sh), the guest leaves what happened in
that folder (each run's output with the time of each piece, exit status and
the opens of each node; each device's log and reports), and the host checks
it afterwards with guest.py's checks, as an x86-64 guest checks its own.

Debian's kernel (the package that linux-image-ARCH depends on) and
busybox-static are fetched with apt-get download and unpacked with dpkg-deb
into the build tree, once per package version.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import traceback
import types
from dataclasses import dataclass

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import guest  # noqa: E402
from cases import CASES  # noqa: E402
from gadget import setup_steps  # noqa: E402

JOB = "job.sh"


@dataclass
class Architecture:
    qemu: str            # the system emulator
    qemu_package: str
    machine: list        # its options
    console: str         # the serial console's device in the guest
    kernel_package: str  # Debian's metapackage of the kernel for the architecture
    # Modules the guest's kernel has built in, or does not need, of usbvm.py's list.
    not_loaded: tuple = ("overlay",)


ARCHITECTURES = {
    # TCG: there is no KVM for ARM on an x86-64 machine.
    "arm64": Architecture("qemu-system-aarch64", "qemu-system-arm",
                          ["-M", "virt", "-cpu", "max", "-accel", "tcg,thread=multi", "-smp", "2", "-m", "1024",
                           "-nodefaults", "-display", "none", "-monitor", "none", "-no-reboot"],
                          "ttyAMA0", "linux-image-arm64"),
    # Debian's armmp kernel has no LPAE: the machine keeps its PCI window below 4 GB.
    "armhf": Architecture("qemu-system-arm", "qemu-system-arm",
                          ["-M", "virt,highmem=off", "-cpu", "cortex-a15", "-accel", "tcg,thread=multi", "-smp", "2",
                           "-m", "1024", "-nodefaults", "-display", "none", "-monitor", "none", "-no-reboot"],
                          "ttyAMA0", "linux-image-armmp"),
}


class Missing(Exception):
    """What the ARM machine needs and does not find."""


def quiet(command, cwd=None):
    result = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=600)
    if result.returncode != 0:
        raise Missing(f"{' '.join(command)} failed with status {result.returncode}: "
                      f"{(result.stderr or result.stdout).strip()[-500:]}")
    return result.stdout


def unpacked(cache, package, architecture):
    """PACKAGE:ARCHITECTURE downloaded and unpacked under CACHE, once per version; the folder it is in."""
    show = quiet(["apt-cache", "show", "--no-all-versions", f"{package}:{architecture}"])
    version = re.search(r"^Version: (\S+)", show, re.M)
    if not version:
        raise Missing(f"apt knows no version of {package}:{architecture}")
    root = os.path.join(cache, f"{package}_{version.group(1).replace(':', '%3a')}")
    if os.path.isfile(os.path.join(root, ".unpacked")):
        return root
    download = os.path.join(cache, "download")
    shutil.rmtree(download, ignore_errors=True)
    os.makedirs(download)
    quiet(["apt-get", "download", f"{package}:{architecture}={version.group(1)}"], cwd=download)
    debs = glob.glob(os.path.join(download, "*.deb"))
    if len(debs) != 1:
        raise Missing(f"apt-get download {package}:{architecture} gave {debs}")
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    quiet(["dpkg-deb", "-x", debs[0], partial])
    shutil.rmtree(root, ignore_errors=True)
    os.replace(partial, root)
    with open(os.path.join(root, ".unpacked"), "w"):
        pass
    shutil.rmtree(download)
    return root


def fetch(work_dir, name):
    """(kernel version, vmlinuz, modules dir, busybox) for architecture NAME, in WORK_DIR/debian-NAME."""
    arch = ARCHITECTURES[name]
    for tool in ("apt-cache", "apt-get", "dpkg-deb"):
        if not shutil.which(tool):
            raise Missing(f"{tool} (Debian's apt and dpkg), which fetch the {name} machine's kernel and busybox")
    if not shutil.which(arch.qemu):
        raise Missing(f"{arch.qemu} (package {arch.qemu_package})")
    cache = os.path.join(work_dir, "debian-" + name)
    os.makedirs(cache, exist_ok=True)
    depends = quiet(["apt-cache", "depends", f"{arch.kernel_package}:{name}"])
    kernel = re.search(r"Depends: (linux-image-\d[^:\s]*)", depends)
    if not kernel:
        raise Missing(f"the kernel package that {arch.kernel_package}:{name} depends on "
                      f"(dpkg --add-architecture {name} and apt-get update)")
    kernel_root = unpacked(cache, kernel.group(1), name)
    version = kernel.group(1)[len("linux-image-"):]
    vmlinuz = os.path.join(kernel_root, "boot", f"vmlinuz-{version}")
    modules_dir = os.path.join(kernel_root, "lib", "modules", version)
    busybox = os.path.join(unpacked(cache, "busybox-static", name), "bin", "busybox")
    for path in (vmlinuz, modules_dir, busybox):
        if not os.path.exists(path):
            raise Missing(f"{path} in the unpacked packages")
    return version, vmlinuz, modules_dir, busybox


def modules(modules_dir, wanted, arch):
    """The modules of WANTED (in order) that this kernel has as .ko files: not those built in or not needed."""
    builtin = set()
    path = os.path.join(modules_dir, "modules.builtin")
    if os.path.exists(path):
        with open(path) as f:
            builtin = {os.path.basename(line.strip())[:-len(".ko")] for line in f if line.strip()}
    return [m for m in wanted if m not in arch.not_loaded and m not in builtin]


def command(arch, out, vmlinuz, initramfs, controllers):
    append = " ".join([f"console={arch.console}", "quiet", "panic=-1", "oops=panic", f"usbvm_out={out}",
                       f"usbvm_job={JOB}", f"usbvm_controllers={controllers}"])
    return [arch.qemu, *arch.machine, "-kernel", vmlinuz, "-initrd", initramfs, "-append", append,
            "-serial", f"file:{os.path.join(out, 'console.log')}",
            "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
            "-virtfs", f"local,path={out},mount_tag=results,security_model=none,multidevs=remap"]


def shell_word(text):
    return "'" + text.replace("'", "'\\''") + "'"


def in_guest(path):
    """A host path as the guest sees it: the host's / is at /host."""
    return "/host" + os.path.abspath(path)


def write_job(job):
    """The case's busybox script, JOB in its folder; the gadgets' report descriptors go beside it."""
    case = CASES[job["case"]]
    if any(run.interrupt_after for run in case.runs):
        raise AssertionError(f"{job['case']}: an ARM machine's job does not send SIGINT")
    lines = ["# Written by arm_machine.py for the case " + job["case"] + ".", "set -u",
             f". {shell_word(in_guest(os.path.join(HERE, 'guest_arm.sh')))}",
             f"DEVICE_PROGRAM={shell_word(in_guest(job['device_program']))}",
             f"RUN_PROGRAM={shell_word(in_guest(job['run_program']))}",
             f"UPDATER={shell_word(in_guest(job['linux_updater']))}"]
    for index, plan in enumerate(case.devices):
        os.makedirs(os.path.join(job["out"], plan.name), exist_ok=True)
        for step, path, *value in setup_steps(plan.name, index, plan.vid, plan.pid, plan.report_length,
                                              plan.no_out_endpoint, plan.output_size):
            if step == "mkdir":
                lines.append(f"mkdir -p {shell_word(path)}")
            elif step == "symlink":
                lines.append(f"ln -s {shell_word(value[0])} {shell_word(path)}")
            elif isinstance(value[0], bytes):
                descriptor = f"{plan.name}/report_desc.bin"
                with open(os.path.join(job["out"], descriptor), "wb") as f:
                    f.write(value[0])
                lines.append(f"cat /results/{descriptor} >{shell_word(path)}")
            else:
                lines.append(f"printf %s {shell_word(value[0])} >{shell_word(path)}")
        lines.append(f"plugged {plan.name} {index} {' '.join(shell_word(rule) for rule in plan.rules)} || exit 1")
    names = " ".join(plan.name for plan in case.devices)
    for number, run in enumerate(case.runs, 1):
        written = case.device_of(run)
        uid = guest.NOBODY if run.user == "nobody" else 0
        lines.append(f"run {number} {uid} {written.name if run.access else '-'} {names}")
        if run.failure is not None and run.failure.kernel_gives_up:
            lines.append(f"settled {written.name} {run.failure.dots}")
    lines.append("finished")
    with open(os.path.join(job["out"], JOB), "w") as f:
        f.write("\n".join(lines) + "\n")


class Recorded(guest.TimedOutput):
    """A run's output as usbvm_run recorded it in the guest, read as guest.Output is read live."""

    def __init__(self, prefix):
        # Not TimedOutput's own start: the process ran in the guest.
        self._lock = _NoLock()
        self._chunks = {"out": [], "err": []}
        data = {}
        for name, suffix in (("out", "stdout"), ("err", "stderr")):
            with open(f"{prefix}.{suffix}.txt", "rb") as f:
                data[name] = f.read()
        at = {"out": 0, "err": 0}
        with open(f"{prefix}.times.txt") as f:
            for line in f:
                when, name, size = line.split()
                size = int(size)
                self._chunks[name].append((float(when), data[name][at[name]:at[name] + size]))
                at[name] += size
        for name in at:
            assert at[name] == len(data[name]), f"{prefix}: the times of {name} cover {at[name]} of " \
                                                f"{len(data[name])} bytes"
        self.opens = {}
        with open(f"{prefix}.result.txt") as f:
            for line in f:
                key, *rest = line.split()
                if key == "opens":
                    self.opens[rest[0]] = int(rest[1])
                elif key == "status":
                    self.status = int(rest[0])
                elif key == "signal":
                    self.status = -int(rest[0])  # as subprocess gives it
                else:
                    setattr(self, key, float(rest[0]))


class _NoLock:
    """Recorded output does not change while it is read."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def check(job_path):
    """Checks what the guest left for the case of JOB_PATH; writes result.json and guest.log beside it."""
    with open(job_path) as f:
        job = types.SimpleNamespace(**json.load(f))
    guest.log_file = open(os.path.join(job.out, "guest.log"), "w")
    result = {"passed": False, "summary": ""}
    try:
        result["summary"] = check_case(job)
        result["passed"] = True
    except Exception as error:  # noqa: B902 (every failure goes into the result)
        guest.log(traceback.format_exc())
        result["summary"] = f"{type(error).__name__}: {error}"
    with open(os.path.join(job.out, "result.json"), "w") as f:
        json.dump(result, f)
    guest.log(f"{'PASS' if result['passed'] else 'FAIL'}: {result['summary']}")
    guest.log_file.close()


def check_case(job):
    case = CASES[job.case]
    texts = guest.job_texts(job)
    sys.path.insert(0, os.path.join(HERE, os.pardir, "hidstack"))
    from updater_hidstack import release_reports  # the release read with python3-intelhex
    expected = release_reports(job.release_hex)
    devices = [guest.DeviceRecord(job, plan) for plan in case.devices]
    for dev in devices:
        path = os.path.join(dev.dir, "node")
        assert os.path.exists(path), f"{dev.plan.name}: the guest did not plug it in (see console.log)"
        with open(path) as f:
            dev.node = f.read().strip()
        with open(os.path.join(dev.dir, "uevent")) as f:
            hid_id = f"HID_ID=0003:0000{dev.plan.vid:04X}:0000{dev.plan.pid:04X}"
            assert hid_id in f.read().split("\n"), f"{dev.plan.name}: {dev.node} is not {hid_id}"
        guest.log(f"{dev.plan.name}: {dev.plan.vid:04x}:{dev.plan.pid:04x} at {dev.node}, report_length "
                  f"{dev.plan.report_length}, rules {dev.plan.rules or 'none'}")
    nodes = [dev.node for dev in devices]
    assert len(set(nodes)) == len(nodes), f"the guest took one node for two devices: {nodes}"
    summary = []
    for number, run in enumerate(case.runs, 1):
        written = next(d for d in devices if d.plan is case.device_of(run))
        written.expected_taken = guest.expected_taken(run)
        prefix = os.path.join(job.out, f"run{number}")
        assert os.path.exists(prefix + ".result.txt"), f"run {number} did not end in the guest (see console.log)"
        program = Recorded(prefix)
        present = [d for d in devices if d.node in program.opens]
        summary.append(guest.check_run(job, number, run, program, program.status, program.ended, written, present,
                                       program.opens, texts))
    for dev in devices:
        guest.check_reports(dev, expected, dev.expected_taken)
    return "; ".join(summary)
