"""The cases of the USB tier: the devices each machine plugs in, and what the program run against them must give.

Read by usbvm.py on the host (which machines to boot, with how many
controllers and how long) and by guest.py in the machine (everything else).
"""
from dataclasses import dataclass, field, replace

# The identity of the device, and one of another USB HID device.
DEVICE_ID = (0x16C0, 0x0478)
OTHER_ID = (0x1209, 0x0001)

# How long the kernel's usbhid waits for a device to take an output report
# before it ends the write with ETIMEDOUT.
KERNEL_WRITE_TIMEOUT = 5.0
# The times of the program's output are when the guest's reader saw the
# bytes, each some ms after the program wrote them, more on a machine that
# runs other guests: every bound between two of them allows this much
# either way, so an on-time message seen after a late-seen dot still passes.
ARRIVAL_SKEW = 0.05


@dataclass
class Device:
    """A USB HID gadget of the case, plugged in in the order of the list (so it gets the next hidraw number)."""
    name: str
    vid: int = DEVICE_ID[0]
    pid: int = DEVICE_ID[1]
    report_length: int = 1024   # the interrupt endpoints' packet size, and the gadget's OUT request size
    no_out_endpoint: bool = False  # output reports as SET_REPORT on the control endpoint
    rules: list = field(default_factory=list)  # usbvm_device rules: "N:delay:MS", "N:stop:MS", "N:remove", "N:gone"
    # "written" (the device the program updates) or "untouched" (never opened).
    fate: str = "written"
    # For a deb case: plugged in "before" the package is installed, once it is "installed", or once it is
    # "removed" (purged).
    plugged: str = "before"
    serial: str = None  # the USB serial number; None: the gadget's index as 4 digits

    @property
    def output_size(self):
        return 1088 if (self.vid, self.pid) == DEVICE_ID else 8


@dataclass
class Failure:
    dots: int             # blocks begun, the last one failing
    message: str          # what the failing block prints on stdout, exactly (before the stop text)
    taken: int            # reports the device took whole
    timeout: float = None  # the program's own timeout for the failing block, in seconds
    kernel_gives_up: bool = False  # the device takes nothing more before the kernel's own timeout ends the write
    # The device takes again within the kernel's 5 s: the report the program
    # gave up on still arrives whole, and the process ends only after that.
    taken_late: bool = False
    # Bounds in seconds from the failing write's start to its message, where
    # the kernel, not the program's timeout, ends the write.
    message_after: tuple = None
    # Another message the same failure may print instead, where the kernel
    # gives one of two errors by a race of its own.
    or_message: str = None


@dataclass
class Run:
    """One run of the program against the case's devices."""
    user: str = "root"     # "root", or "nobody" (uid and gid 65534, no other groups)
    access: bool = False   # before the run, an ACL gives nobody read and write on the device's node, as uaccess does
    failure: Failure = None  # None: the update succeeds
    refused: bool = False  # the device is there but may not be opened: the permission message, exit status 1
    interrupt_after: int = None  # Ctrl+C (SIGINT) once the device has taken this many reports
    device: str = None     # the name of the device it updates; None: the case's device of fate "written"
    reason: str = None     # the web page's: #status's data-reason on the failure


@dataclass
class UpdateAll:
    """A web run (guest_web_many.py): every device of the case plugged in at once and allowed by policy, the
    page's "Update all" clicked; each device must be updated, its row ending with its own output, but those of
    STOPS (device name: its Failure), whose rows stop so; AGAIN names one of them whose row's own "Update again"
    is clicked then, and it alone is updated."""
    stops: dict = None
    again: str = None


@dataclass
class Outcome:
    """What one update of a device in a many-device run must give."""
    result: str = "updated"  # or "failed"
    taken: int = 213         # reports the device takes whole
    message: str = None      # a failed one's message after its dots, exactly (before the stop text)


@dataclass
class ManyRun:
    """One run of a many-device case (guest_many.py) on FunctionFS gadgets: the program with ARGS ("{log}": a
    log file in the case's folder), or a bare loop on each node (program "bare_loop")."""
    program: str = "linux"
    args: list = field(default_factory=list)
    plugged: list = None    # the names of the devices plugged in at its start; None: all
    rules: dict = field(default_factory=dict)  # device name: its device end's rules for this run
    # (trigger, action, device name) in order, each once its trigger holds: seconds after the start, or
    # "NAME:N" once NAME took N reports; action "plug", "unplug", "replug" or "sigterm" (no device).
    events: list = field(default_factory=list)
    # Device name: its updates in this run, in order (a device replugged is updated again); a device not
    # named is not updated, and takes nothing.
    outcomes: dict = field(default_factory=dict)
    status: int = 0
    stderr: str = ""
    check: str = "updates"  # or "list": stdout is --list's lines for the devices plugged in
    user: str = "root"      # or "nobody" (uid and gid 65534, no other groups), whom the nodes refuse
    counts: tuple = ()      # program "bench": --all on the first N of PLUGGED, for each N, each round


@dataclass
class Case:
    # "linux" (the native program), "wine" (the Windows exe under Wine), "deb"
    # (the package) or "web" (the page in headless Chromium, over WebHID)
    program: str
    devices: list
    runs: list
    timeout: int          # seconds the whole machine may take, boot to power-off
    # The machine's processor: "x86_64", or "arm64" or "armhf", whose guest
    # runs only busybox and that ARM build's static programs (arm_machine.py).
    machine: str = "x86_64"
    # Whether a run without case names runs it; one that is not yet steady
    # runs only by name.
    default: bool = True

    @property
    def controllers(self):
        return len(self.devices)

    def device_of(self, run):
        """The device RUN updates."""
        return next(d for d in self.devices if d.name == run.device or (run.device is None and d.fate == "written"))


TIMED_OUT = "Timed out writing to device.\n"
# Chromium gives every failed write, whatever the kernel said, as this.
WEB_WRITE_FAILED = "err NotAllowedError: Failed to write the report.\n"
# The system's text ends in \r\n, then the program's own line break.
GENERAL_FAILURE = "err 31: General failure.\r\n\n"


def device(name="zrm", **kwargs):
    return Device(name, **kwargs)


CASES = {
    # Another USB HID device comes first and a second device of the identity
    # last: the first of the identity is updated, through the interrupt
    # endpoint, and neither of the others is opened. The program runs as a
    # normal user: refused without access, then (an ACL on the node, as the
    # udev rule's uaccess tag gives the seat's user) the whole update.
    "linux_interrupt_first_of_two_as_user": Case("linux", [
        Device("decoy", *OTHER_ID, report_length=8, fate="untouched"),
        device("zrm"),
        device("zrm_second", fate="untouched"),
    ], [Run(user="nobody", refused=True), Run(user="nobody", access=True)], timeout=360),
    # Ctrl+C while the program writes: it ends at once, and nothing more reaches the device.
    "linux_interrupted": Case("linux", [device()], [Run(interrupt_after=3)], timeout=240),
    # Output reports as SET_REPORT on the control endpoint.
    "linux_set_report": Case("linux", [device(no_out_endpoint=True)], [Run()], timeout=360),
    # The device does not take the first report: the program gives up after
    # its 3 s, not the kernel's 5 s.
    "linux_first_report_not_taken": Case("linux", [device(report_length=64, rules=["1:delay:6000"])], [
        Run(failure=Failure(dots=1, message=TIMED_OUT, taken=0, timeout=3.0, kernel_gives_up=True))],
        timeout=240),
    # The device takes report 1 after 2 s and report 3 after 150 ms, within
    # their 3 s and 250 ms; then it stops taking during report 7: the program
    # gives up after 250 ms.
    "linux_report_7_not_taken": Case("linux", [
        device(report_length=64, rules=["1:delay:2000", "3:delay:150", "7:stop:6000"])], [
        Run(failure=Failure(dots=7, message=TIMED_OUT, taken=6, timeout=0.25, kernel_gives_up=True))],
        timeout=240),
    # The device stops taking during report 7 for 2 s, less than the
    # kernel's 5 s: the program gives up after 250 ms, but nothing cancels a
    # write in the kernel, so report 7 still arrives whole once the device
    # takes again, and only then does the process end.
    "linux_report_7_taken_late": Case("linux", [device(report_length=64, rules=["7:stop:2000"])], [
        Run(failure=Failure(dots=7, message=TIMED_OUT, taken=7, timeout=0.25, taken_late=True))],
        timeout=240),
    # The device goes away while report 5 is on its way: the host
    # controller fails the transfer. Then, a second device, plugged in from
    # the start, goes away between reports 2 and 3: hidraw refuses the next
    # write itself.
    "linux_removed_during_report_5_then_gone_before_3": Case("linux", [
        device("zrm", report_length=64, rules=["5:remove"]),
        device("zrm_second", report_length=64, rules=["3:gone"]),
    ], [
        # The transfer in flight fails with EPROTO when the host controller
        # sees the gadget go first, or with ESHUTDOWN when the disconnect
        # reaches usbhid first and kills it (1 run in about 100); either way
        # the program says what the kernel said.
        Run(device="zrm", failure=Failure(dots=5, message="err 71: Protocol error\n", taken=4, message_after=(0, 1.0),
                                          or_message="err 108: Cannot send after transport endpoint shutdown\n")),
        Run(device="zrm_second", failure=Failure(dots=3, message="err 19: No such device\n", taken=2,
                                                 message_after=(0, 0.25))),
    ], timeout=240),

    # The Debian package, with udevd running: a device of the identity there
    # before it is installed gets the rule's tag from the postinst's trigger,
    # one plugged in afterwards from the rule; another HID device never does.
    # Once it is purged, the tag is gone from every node and a device plugged
    # in then does not get it. dpkg works on a database of its own that holds
    # only this package (guest_deb.py says why).
    "deb_udev_rule_tags_the_device": Case("deb", [
        device("zrm_before", fate="untouched", plugged="before"),
        Device("decoy", *OTHER_ID, report_length=8, fate="untouched", plugged="installed"),
        device("zrm", fate="untouched", plugged="installed"),
        device("zrm_after_purge", fate="untouched", plugged="removed"),
    ], [], timeout=420),

    # The shipping exe under Wine, whose winebus.sys writes to the hidraw node.
    # Wine sees only the devices there when its wineserver starts (no udevd,
    # no hotplug), so each run of a wine case has its own device plugged in
    # alone and a wineserver started afresh; one machine takes two runs, the
    # second on a warm page cache.
    "wine_interrupt_then_set_report": Case("wine", [device("zrm"), device("zrm_set_report", no_out_endpoint=True)],
                                           [Run(device="zrm"), Run(device="zrm_set_report")], timeout=900),
    # The device goes away while report 5 is on its way: the write fails at
    # once. Then a device stops taking during report 7: Wine's WriteFile
    # blocks as long as the kernel's write and then returns pending with the
    # event already set, so the program's 250 ms timeout never fires; after
    # the kernel's 5 s the write fails as a general failure.
    "wine_removed_then_stops_kernel_times_out": Case("wine", [
        device("zrm_removed", report_length=64, rules=["5:remove"]),
        device("zrm_stops", report_length=64, rules=["7:stop:8000"]),
    ], [
        Run(device="zrm_removed", failure=Failure(dots=5, message=GENERAL_FAILURE, taken=4,
                                                  message_after=(0, 1.0))),
        Run(device="zrm_stops", failure=Failure(
            dots=7, message=GENERAL_FAILURE, taken=6, kernel_gives_up=True,
            message_after=(KERNEL_WRITE_TIMEOUT, KERNEL_WRITE_TIMEOUT + 1.5))),
    ], timeout=700),

    # The page in headless Chromium, the device allowed to it by policy: one
    # browser for the three runs (it starts in 35-70 s under TCG), each
    # device plugged in alone and the page loaded afresh. The whole update
    # through the interrupt endpoint; a device that stops taking during
    # report 7: the page's own 250 ms; one pulled out during report 5.
    "web_interrupt_report_7_not_taken_removed": Case("web", [
        device("zrm"),
        device("zrm_stops", report_length=64, rules=["7:stop:6000"]),
        device("zrm_removed", report_length=64, rules=["5:remove"]),
    ], [
        Run(device="zrm"),
        Run(device="zrm_stops", reason="timeout", failure=Failure(dots=7, message=TIMED_OUT, taken=6, timeout=0.25,
                                                                  kernel_gives_up=True)),
        Run(device="zrm_removed", reason="disconnected", failure=Failure(dots=5, message=WEB_WRITE_FAILED, taken=4,
                                                                         message_after=(0, 1.0))),
    ], timeout=600),
    # Four devices allowed to the page by policy (the configfs HID function
    # has four), a row each in its view of several devices: "Update all" runs
    # an updater instance per device at once, and each row ends with its own
    # output; every device takes the release's reports, its own. One of them
    # stops taking during report 7 (the page's own 250 ms ends its row); once
    # the kernel has given its write up, it is disconnected and connected
    # again (its row's steps), and its row's own "Update again" updates it
    # alone, the three others taking nothing more. 90 s on two cores, and
    # 60 s more for the update again; the machine's time holds the guest's
    # own waits (the browser's first start, the rows' end), so a slow one
    # fails with its guest's message, not killed.
    "web_update_all_four": Case("web", [device(f"zrm{k}") for k in range(1, 4)] + [
        device("zrm4", report_length=64, rules=["7:stop:6000"])], [
        UpdateAll(stops={"zrm4": Failure(dots=7, message=TIMED_OUT, taken=6, timeout=0.25, kernel_gives_up=True)},
                  again="zrm4")], timeout=780),
}


# The native program for ARM, in an arm64 machine with Debian's arm64 kernel
# and in an armhf machine with its armmp kernel: the whole update through
# the interrupt endpoint and the refusal of a normal user (with a decoy first
# and a second device last), and report 7 not taken. Rows of the table
# above, run as they are there.
ARM_CASES = ("linux_interrupt_first_of_two_as_user", "linux_report_7_not_taken")
for machine in ("arm64", "armhf"):
    CASES.update({f"{machine}_{name[len('linux_'):]}": replace(CASES[name], machine=machine) for name in ARM_CASES})

# Many devices at once in one machine, as FunctionFS gadgets (the configfs
# HID function stops at four): --list names each port, and says a normal
# user may not open them; --all updates all eight, each its own release;
# then one stops taking after report 7 and another is unplugged before
# report 100 while the six others finish; then a station (--watch, limited
# to five ports) sees devices plugged in one after another, updates one
# again once it is replugged but not those left in, nor one at another
# port, takes no new device after SIGTERM and lets the running updates
# finish, and logs each one.
EIGHT = [device(f"zrm{k}", serial=f"ZRM-{k:04d}") for k in range(1, 8)] + [device("zrm8", serial="")]
UPDATED = [Outcome()]
STOPS = [device(f"zrm{k}", serial=f"ZRM-{k:04d}") for k in range(1, 4)]
MANY_CASES = {
    "many_list_all_failures_watch": Case("many", EIGHT, [
        ManyRun(args=["--list"], check="list"),
        ManyRun(args=["--list"], check="list", user="nobody"),
        ManyRun(args=["--all"], outcomes={d.name: UPDATED for d in EIGHT}),
        ManyRun(args=["--all"], rules={"zrm3": ["8:stop:8000"], "zrm6": ["100:gone"]}, status=1, outcomes={
            **{d.name: UPDATED for d in EIGHT},
            "zrm3": [Outcome("failed", 7, TIMED_OUT)],
            "zrm6": [Outcome("failed", 99, "err 19: No such device\n")]}),
        ManyRun(args=["--watch", "--log", "{log}", *(f"--port={k}-1" for k in range(1, 6))], plugged=[], events=[
            (0.5, "plug", "zrm1"), (20, "plug", "zrm2"), (35, "plug", "zrm3"), (40, "plug", "zrm6"),
            ("zrm1:213", "replug", "zrm1"), (0, "plug", "zrm4"), ("zrm4:5", "sigterm", None), (0, "plug", "zrm5")],
            outcomes={"zrm1": UPDATED * 2, "zrm2": UPDATED, "zrm3": UPDATED, "zrm4": UPDATED},
            stderr="Finishing the 4 updates running; Ctrl+C again stops them now, and those devices will need the "
                   "update again.\n"),
    ], timeout=900),
    # One device stops reading for 8 s (usbhid gives up on its write after 5) while a station updates others:
    # one plugged in just before the stall, which the station takes as it lasts (its run opens its node only
    # once the held write has returned), and one that goes on writing through it and finishes; every device
    # but the stopped one updated. (A device plugged in during the stall is another matter: the kernel's own
    # connect of its hidraw node takes the lock the stalled write holds, and waits for it, and the next write
    # of a device being updated waits behind it: tried with a device plugged in 1 s into the stall, the one
    # being written failed at its block 46, "Timed out writing to device.". No program can keep that off.)
    "many_watch_one_device_stops": Case("many", STOPS, [
        ManyRun(args=["--watch", "--log", "{log}"], plugged=["zrm1", "zrm3"], rules={"zrm1": ["60:stop:8000"]},
                events=[("zrm1:55", "plug", "zrm2"), ("zrm2:100", "sigterm", None)],
                outcomes={"zrm1": [Outcome("failed", 59, TIMED_OUT)], "zrm2": UPDATED, "zrm3": UPDATED},
                stderr="Finishing the 2 updates running; Ctrl+C again stops them now, and those devices will need "
                       "the update again.\n"),
    ], timeout=600),
}
CASES.update(MANY_CASES)

# The package's station unit under systemd as the machine's process 1, with
# journald and udevd: installed, enabled and started as an owner does; a
# device plugged in is updated and logged; a second one is being updated
# when the unit is stopped, and finishes first (guest_station.py).
CASES["station_unit_updates_devices_plugged_in"] = Case("station", [
    device("zrm1", serial="ZRM-0001"), device("zrm2", serial="ZRM-0002"), device("zrm3", serial="ZRM-0003")], [],
    timeout=900)

# Not a test: bench/benchmark.py --usb runs it. 8 FunctionFS gadgets plugged
# in at once in one machine, a bare loop on each. The --all bench takes the
# eight of the case above and eight more, each on a controller of its own
# (dummy_hcd's num=16).
SIXTEEN = EIGHT + [device(f"zrm{k}", serial=f"ZRM-{k:04d}") for k in range(9, 17)]
MANY_BENCH = {
    "bench_many_bare_loops": Case("many", [device(f"zrm{k}") for k in range(1, 9)],
                                  [ManyRun(program="bare_loop")], timeout=600),
    # The same on the 16 devices of the --all bench: the USB stack's own pace with 16 at once.
    "bench_many_bare_loops_16": Case("many", SIXTEEN, [ManyRun(program="bare_loop")], timeout=600),
    # bench/benchmark.py --usb-many: --all on 1, 2, 4, 8 and 16 of them, in turn, --bench-rounds times (a
    # round about 6 minutes under TCG).
    "bench_many_all": Case("many", SIXTEEN, [ManyRun(program="bench", args=["--all"],
                                                     plugged=[d.name for d in SIXTEEN], counts=(1, 2, 4, 8, 16))],
                           timeout=7200),
}

# Not a test: bench/benchmark.py --usb runs it. The native program's writing
# phase against a bare loop of the same shape (bench/bare_loop.cpp), taking
# turns on the same device in the same machine.
BENCH_CASES = {
    "bench_linux_against_bare_loop": Case("bench", [device()], [Run()], timeout=1500),
}
BENCH_CASES.update(MANY_BENCH)
ALL_CASES = {**CASES, **BENCH_CASES}
