#!/usr/bin/env python3
"""What a run costs beyond the waits the device needs.

The device sets the pace of an update: a 250 ms pause before each of the 213
writes, 53.25 s in all. This measures what the program adds on top of that,
and prints one table of figures, each with its goal:

  1. the writing phase in real time, against 213 x 250 ms;
  2. instructions of a --virtual-clock run (callgrind), the program's own part
     apart from the simulation's, and the image work per block against a
     memcpy of 1,024 bytes;
  3. heap allocations made by program code, in the writing phase and in all;
  4. the size of the Windows exe (if built) and of the Linux host program;
  5. the converter's time on the release;
  6. with --usb, on a real USB stack (a USB-tier machine, tests/usbvm/): the
     Linux program's writing phase against a bare loop of the same shape
     (bench/bare_loop.cpp: a dot, a 250 ms pause, one blocking 1,089-byte
     write to the hidraw node, 213 times), taking turns on the same device;
  7. with --usb-many, in one USB-tier machine with 16 devices (FunctionFS
     gadgets): --all on N = 1, 2, 4, 8 and 16 of them, the slowest device's
     writing phase against one device's alone, and the CPU time per device.

Usage: python3 bench/benchmark.py [--quick] [--no-build] [--runs N] [--usb [--usb-rounds N]]
                                 [--usb-many [--usb-many-rounds N]]
  --quick     skip the 54-second real-time run (figure 1)
  --no-build  use build/linux as it is
  --runs N    converter runs to take the median of (default 11)
  --usb       figure 6 (about 2 minutes a round; root, qemu-system-x86, a Debian kernel)
  --usb-rounds N  turns of each of the two in the machine (default 2)
  --usb-many  figure 7 (about 6 minutes a round)
  --usb-many-rounds N  rounds of N = 1, 2, 4, 8, 16 (default 2)

It is not part of the tests: it takes about a minute, and its figures depend
on the machine.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
BUILD = os.path.join(ROOT, "build", "linux")
WORK = os.path.join(ROOT, "build", "bench")
UPDATER_SIM = os.path.join(BUILD, "host", "updater_sim")
HEX2IMAGE = os.path.join(BUILD, "image", "hex2image")
EXE_NAME = "ZRM362_374_386_398_Updater.exe"

BLOCKS = 213
PAUSE_SECONDS = 0.25
FLOOR_SECONDS = BLOCKS * PAUSE_SECONDS  # 53.25 s
WALL_RATIO_GOAL = 1.002
INSTRUCTION_GOAL = 2_000_000
COPY_FACTOR_GOAL = 4  # "a few times" a memcpy of the block
IMAGE_ARRAYS_BYTES = 2 * 221_184
EXE_EXTRA_GOAL = 150 * 1024
CONVERTER_GOAL_MS = 100
USB_RATIO_GOAL = 1.002
USBVM = os.path.join(ROOT, "tests", "usbvm", "usbvm.py")
USB_CASE = "bench_linux_against_bare_loop"
USB_MANY_CASE = "bench_many_all"
USB_MANY_GOAL = 1.01  # 16 devices at once against one alone

DETECTED = b"ZRM362/374/386/398 device detected\n"
WRITING = b"Writing firmware"

# Our own sources, by what they are part of. Everything else (libc,
# libstdc++, the loader) belongs to whichever of the two called it.
PROGRAM_DIRS = [os.path.join(ROOT, d) + os.sep for d in ("updater", "console", "device", "image")]
SIMULATION_SOURCES = [os.path.join(ROOT, "platform", "sim") + os.sep, os.path.join(ROOT, "programs", "updater_sim.cpp")]
ALLOCATORS = {"malloc", "calloc", "realloc", "memalign", "aligned_alloc", "posix_memalign", "valloc", "pvalloc"}


def note(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def fail(text):
    print(f"bench: {text}", file=sys.stderr)
    sys.exit(1)


def run_logged(command, log):
    with open(log, "a") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        status = subprocess.run(command, cwd=ROOT, stdout=out, stderr=subprocess.STDOUT).returncode
    if status != 0:
        with open(log) as text:
            sys.stderr.write("".join(text.readlines()[-30:]))
        fail(f"'{' '.join(command)}' failed (status {status}); the whole output is in {log}")


def cache_value(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            m = re.match(rf"{re.escape(name)}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    return ""


def success_line():
    """The line a successful run ends its writing with, for the project's version of the build."""
    return b"ZRM362/374/386/398 firmware version %s updated succesfully\n" % cache_value(
        "CMAKE_PROJECT_VERSION").encode("ascii")


def build(skip):
    log = os.path.join(WORK, "build.log")
    if not skip:
        note("building build/linux (cmake --preset linux && cmake --build --preset linux)")
        open(log, "w").close()
        run_logged(["cmake", "--preset", "linux"], log)
        run_logged(["cmake", "--build", "--preset", "linux"], log)
    for path in (UPDATER_SIM, HEX2IMAGE):
        if not os.access(path, os.X_OK):
            fail(f"{path} is not built")
    # The yardstick is built with the same compiler and flags as the program.
    build_type = cache_value("CMAKE_BUILD_TYPE")
    flags = (cache_value("CMAKE_CXX_FLAGS") + " " + cache_value(f"CMAKE_CXX_FLAGS_{build_type.upper()}")).split()
    compiler = cache_value("CMAKE_CXX_COMPILER") or "c++"
    reference = os.path.join(WORK, "copy_reference")
    # Bound at start-up, so that no copy pays for resolving memcpy.
    run_logged([compiler, "-std=c++17", *flags, "-Wl,-z,now", "-o", reference, os.path.join(ROOT, "bench", "copy_reference.cpp")],
               log)
    return build_type, reference


# ---- callgrind output ---------------------------------------------------------


class Profile:
    """The Ir costs of one or more callgrind parts: per function, its own
    cost and its calls to others (count and inclusive cost)."""

    def __init__(self):
        self.self_cost = {}
        self.calls = {}  # (caller, callee) -> [count, inclusive]
        self.file_of = {}
        self.total = 0
        self.parts = []  # (part number, trigger, total)

    def read(self, path):
        files, names = {}, {}
        positions = 1
        fl = fn = callee = None
        call_count = None
        part, trigger, summary = 0, "", 0

        def named(table, value):
            m = re.match(r"\((\d+)\)(?: (.*))?$", value)
            if not m:
                return value
            if m.group(2) is not None:
                table[m.group(1)] = m.group(2)
            return table.get(m.group(1), "")

        with open(path, errors="replace") as text:
            for line in text:
                line = line.rstrip("\n")
                if not line or line.startswith("#"):
                    continue
                head = line[0]
                if head.isdigit() or head in "+-*":
                    fields = line.split()
                    cost = int(fields[positions]) if len(fields) > positions else 0
                    if call_count is not None:
                        edge = self.calls.setdefault((fn, callee), [0, 0])
                        edge[0] += call_count
                        edge[1] += cost
                        call_count = None
                    else:
                        self.self_cost[fn] = self.self_cost.get(fn, 0) + cost
                    continue
                key, _, value = line.partition("=")
                if key == "fl":
                    fl = named(files, value)
                elif key in ("fi", "fe"):
                    named(files, value)
                elif key in ("cfi", "cfl"):
                    named(files, value)
                elif key == "fn":
                    fn = named(names, value)
                    self.file_of.setdefault(fn, fl)
                elif key == "cfn":
                    callee = named(names, value)
                elif key == "calls":
                    call_count = int(value.split()[0])
                elif key in ("ob", "cob"):
                    pass
                elif line.startswith("positions:"):
                    positions = len(line.split(":", 1)[1].split())
                elif line.startswith("part:"):
                    part = int(line.split(":", 1)[1])
                elif line.startswith("desc: Trigger:"):
                    trigger = line.split(":", 2)[2].strip()
                elif line.startswith("summary:") or line.startswith("totals:"):
                    summary = int(line.split(":", 1)[1].split()[0])
        self.total += summary
        self.parts.append((part, trigger, summary))

    def owner(self, function):
        path = os.path.realpath(self.file_of.get(function) or "/?")
        if any(path.startswith(d) for d in PROGRAM_DIRS):
            return "program"
        if any(path.startswith(d) for d in SIMULATION_SOURCES):
            return "simulation"
        return "other"

    def cost_of(self, functions):
        """Own cost of the functions plus everything they call that is
        neither program nor simulation code (libc, libstdc++)."""
        total = sum(self.self_cost.get(f, 0) for f in functions)
        for (caller, callee), (_, inclusive) in self.calls.items():
            if caller in functions and self.owner(callee) == "other":
                total += inclusive
        return total

    def functions(self, test):
        return {f for f in self.self_cost if test(f)}

    def call_count(self, test):
        return sum(count for (_, callee), (count, _) in self.calls.items() if test(callee))


def callgrind(command, out, extra=()):
    for name in os.listdir(WORK):
        if name.startswith(os.path.basename(out)):
            os.remove(os.path.join(WORK, name))
    result = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *extra, *command],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        sys.stderr.write(result.stderr.decode(errors="replace")[-2000:])
        fail(f"callgrind run of {' '.join(command)} ended with status {result.returncode}")
    profile = Profile()
    for name in sorted(os.listdir(WORK)):
        if name == os.path.basename(out) or name.startswith(os.path.basename(out) + "."):
            profile.read(os.path.join(WORK, name))
    profile.parts.sort()
    return profile, result.stdout


def plain_name(function):
    return function.split("(")[0].split("::")[-1]


# ---- figures -------------------------------------------------------------------


def real_time_run():
    """Runs the host program in real time and times the writing phase from
    the stream of its standard output."""
    note(f"real-time run: about {FLOOR_SECONDS + 1:.0f} s")
    process = subprocess.Popen([UPDATER_SIM], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    fd = process.stdout.fileno()
    success_text = success_line()
    seen = b""
    detected = success = None
    dots = []
    deadline = time.monotonic() + FLOOR_SECONDS * 2 + 30
    try:
        while success is None:
            left = deadline - time.monotonic()
            if left <= 0:
                fail("real-time run: no success line in time")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            now = time.monotonic()
            if not chunk:
                fail(f"real-time run: the program ended (status {process.wait()}) before its success line")
            start = len(seen)
            seen += chunk
            if detected is None and DETECTED in seen:
                detected = now
            # A dot per block, on the line that "Writing firmware" opens.
            line_start = seen.find(WRITING)
            if line_start >= 0:
                line_start += len(WRITING)
                line_end = seen.find(b"\n", line_start)
                line_end = len(seen) if line_end < 0 else line_end
                dots.extend(now for i in range(max(start, line_start), line_end) if seen[i:i + 1] == b".")
            if success_text in seen:
                success = now
    finally:
        # It would hold the console open for 600 s; only this child is ended.
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
        process.wait()
    gaps = [b - a for a, b in zip(dots, dots[1:])]
    return success - detected, len(dots), gaps


def usb_run(rounds):
    """The writing phases of the Linux program and the bare loop in a USB-tier machine: {name: [turn, ...]}."""
    note(f"USB tier: {rounds} turns each of the Linux program and the bare loop, about {2 + rounds * 2} min")
    config = os.path.join(BUILD, "tests", "usbvm", "usbvm.json")
    log = os.path.join(WORK, "usbvm.log")
    open(log, "w").close()
    run_logged([sys.executable, "-B", USBVM, config, "--jobs", "1", "--bench-rounds", str(rounds), USB_CASE], log)
    with open(os.path.join(BUILD, "tests", "usbvm", "runs", USB_CASE, "bench.json")) as f:
        return json.load(f)


def usb_many_run(rounds):
    """--all on 1, 2, 4, 8 and 16 devices in one USB-tier machine: the machine's runs, each with its count of
    devices, each device's writing phase and the program's CPU time (tests/usbvm/guest_many.py)."""
    note(f"USB tier: {rounds} rounds of --all on 1, 2, 4, 8 and 16 devices, about {1 + rounds * 6} min")
    config = os.path.join(BUILD, "tests", "usbvm", "usbvm.json")
    log = os.path.join(WORK, "usbvm-many.log")
    open(log, "w").close()
    run_logged([sys.executable, "-B", USBVM, config, "--jobs", "1", "--bench-rounds", str(rounds), USB_MANY_CASE],
               log)
    with open(os.path.join(BUILD, "tests", "usbvm", "runs", USB_MANY_CASE, "many.json")) as f:
        return json.load(f)["runs"]


def many_rows(runs):
    """Figure 7's rows: per N, the slowest device's writing phase over one device's alone (medians of the
    rounds), of it the time its reports took on the way (first packet to last at the device), and the CPU
    time per device of the program and its runs, and of the program's own process (the station, apart from
    the runs it forks), read from outside it in the guest."""
    by_count = {}
    for run in runs:
        by_count.setdefault(run["plugged"], []).append(run)
    alone = statistics.median(max(r["phases"].values()) for r in by_count[1])
    rows = []
    for count in sorted(by_count):
        slowest = statistics.median(max(r["phases"].values()) for r in by_count[count])
        cpu = statistics.median(r["cpu"] / count for r in by_count[count])
        own = statistics.median(r["own_cpu"] / count for r in by_count[count])
        # The slowest device's reports on the way, first packet to last (the USB stack's share of its phase).
        transfers = statistics.median(r["transfers"][max(r["phases"], key=r["phases"].get)]
                                      for r in by_count[count])
        ratio = slowest / alone
        goal = f"< {USB_MANY_GOAL}" if count == max(by_count) else ""
        rows.append((f"{'7' if count == 1 else ' '} --all on {count} device{'s' if count > 1 else ''} on USB: "
                     "slowest writing phase / one alone",
                     f"{ratio:.4f} ({slowest:.3f} s / {alone:.3f} s, median of {len(by_count[count])}; "
                     f"{transfers:.2f} s in transfers); CPU {cpu * 1000:.0f} ms a device, "
                     f"the station's own {own * 1000:.0f} ms", goal,
                     holds(ratio < USB_MANY_GOAL) if goal else "info"))
    return rows


def instructions(reference):
    note("callgrind: updater_sim --virtual-clock")
    profile, stdout = callgrind([UPDATER_SIM, "--virtual-clock"], os.path.join(WORK, "callgrind.run"))
    if success_line() not in stdout:
        fail("the virtual-clock run did not succeed")
    written = stdout.split(WRITING, 1)[1].split(b"\n", 1)[0].count(b".")
    program = profile.functions(lambda f: profile.owner(f) == "program")
    simulation = profile.functions(lambda f: profile.owner(f) == "simulation")
    image_work = profile.functions(lambda f: profile.owner(f) == "program" and os.path.basename(
        profile.file_of[f]) in ("image.cpp", "update.cpp"))
    per_function = {}
    for f in image_work:
        per_function[plain_name(f)] = profile.cost_of({f})

    note("callgrind: the memcpy yardstick")
    ref, _ = callgrind([reference], os.path.join(WORK, "callgrind.reference"))
    copy = ref.functions(lambda f: f.startswith("copy_1024("))
    copies = ref.call_count(lambda f: f in copy)
    if not copies:
        fail("the yardstick made no copies")
    copy_cost = ref.cost_of(copy) / copies
    return {
        "total": profile.total,
        "program": profile.cost_of(program),
        "simulation": profile.cost_of(simulation),
        "image_work": profile.cost_of(image_work),
        "per_function": per_function,
        "written": written,
        "copy_1024": copy_cost,
    }


def allocations():
    note("callgrind: allocations by their callers")
    extra = [f"--separate-callers40={a}" for a in sorted(ALLOCATORS)]
    extra += ["--dump-after=find_hid_device*", "--dump-before=device_close*"]
    profile, _ = callgrind([UPDATER_SIM, "--virtual-clock"], os.path.join(WORK, "callgrind.alloc"), extra)
    # The writing phase: from the device found to the device closed.
    parts = profile.parts
    writing_part = None
    for earlier, later in zip(parts, parts[1:]):
        if earlier[1].startswith("--dump-after=find_hid_device") and later[1].startswith("--dump-before=device_close"):
            writing_part = later[0]
    if writing_part is None:
        fail(f"cannot tell the writing phase among the callgrind parts {parts}")

    # Re-read the parts one by one to attribute each allocation.
    by_owner = {"whole": {}, "writing": {}}
    for name in sorted(os.listdir(WORK)):
        if not (name == "callgrind.alloc" or name.startswith("callgrind.alloc.")):
            continue
        part = Profile()
        part.read(os.path.join(WORK, name))
        part.file_of.update({f: p for f, p in profile.file_of.items() if f not in part.file_of})
        phase = part.parts[0][0] == writing_part
        for (_, callee), (count, _) in part.calls.items():
            chain = [c for c in callee.split("'") if c and not c.isdigit()]
            if plain_name(chain[0]) not in ALLOCATORS:
                continue
            if any(plain_name(c) in ALLOCATORS for c in chain[1:]):
                continue  # made inside another allocator, counted there
            owner, site = "other", chain[-1]
            for c in chain[1:]:
                kind = profile.owner(c)
                if kind != "other":
                    owner, site = kind, c
                    break
            named = [c for c in chain[1:] if not c.startswith("0x")]
            via = "" if not named or named[0] == site else f" via {plain_name(named[0])}"
            label = (owner, plain_name(site) + via)
            for key in ("whole",) + (("writing",) if phase else ()):
                by_owner[key][label] = by_owner[key].get(label, 0) + count
    return by_owner


def sizes():
    result = {}
    # Where the windows preset puts it; the Wine tests keep copies elsewhere.
    exe = os.path.join(ROOT, "build", "windows", "updater", EXE_NAME)
    if os.path.exists(exe):
        result["exe"] = (exe, os.path.getsize(exe))
        strip = shutil.which("i686-w64-mingw32-strip")
        if strip:
            stripped = os.path.join(WORK, "stripped.exe")
            if subprocess.run([strip, "-o", stripped, exe], stderr=subprocess.DEVNULL).returncode == 0:
                result["exe_stripped"] = os.path.getsize(stripped)
    result["sim"] = os.path.getsize(UPDATER_SIM)
    stripped = os.path.join(WORK, "updater_sim.stripped")
    if shutil.which("strip") and subprocess.run(["strip", "-o", stripped, UPDATER_SIM]).returncode == 0:
        result["sim_stripped"] = os.path.getsize(stripped)
    return result


def converter(runs):
    release = cache_value("FIRMWARE_HEX") or os.path.join(ROOT, "image", "firmware_8.43_standin.hex")
    note(f"converter: {runs} runs of hex2image {os.path.relpath(release, ROOT)}")
    out = os.path.join(WORK, "firmware_image_data.cpp")
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        status = subprocess.run([HEX2IMAGE, release, out]).returncode
        times.append((time.perf_counter() - start) * 1000)
        if status != 0:
            fail(f"hex2image failed on {release} (status {status})")
    return release, statistics.median(times), min(times), max(times)


# ---- the table -------------------------------------------------------------------


def n(value):
    return f"{value:,.0f}"


def holds(ok):
    return "yes" if ok else "NO"


def main():
    parser = argparse.ArgumentParser(description="What a run costs beyond the waits the device needs.")
    parser.add_argument("--quick", action="store_true", help="skip the 54-second real-time run")
    parser.add_argument("--no-build", action="store_true", help="use build/linux as it is")
    parser.add_argument("--runs", type=int, default=11, help="converter runs to take the median of")
    parser.add_argument("--usb", action="store_true", help="the Linux program against a bare loop on a USB stack")
    parser.add_argument("--usb-rounds", type=int, default=2, help="turns of each in the USB-tier machine")
    parser.add_argument("--usb-many", action="store_true", help="--all on 1, 2, 4, 8 and 16 devices on a USB stack")
    parser.add_argument("--usb-many-rounds", type=int, default=2, help="rounds of the five in the machine")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    if not shutil.which("valgrind"):
        fail("valgrind is not installed (apt-get install valgrind)")
    os.makedirs(WORK, exist_ok=True)

    build_type, reference = build(args.no_build)
    counts = instructions(reference)
    allocs = allocations()
    size = sizes()
    release, median_ms, fastest_ms, slowest_ms = converter(args.runs)
    wall = None if args.quick else real_time_run()
    usb = usb_run(args.usb_rounds) if args.usb else None
    many = usb_many_run(args.usb_many_rounds) if args.usb_many else None

    rows = []  # figure, value, goal, holds

    # 1. real time
    if wall is None:
        rows.append(("1 writing phase, real time / 213 x 250 ms", "skipped (--quick)", f"< {WALL_RATIO_GOAL}", "-"))
    else:
        seconds, dots, gaps = wall
        ratio = seconds / FLOOR_SECONDS
        rows.append(("1 writing phase, real time / 213 x 250 ms", f"{ratio:.5f} ({seconds:.3f} s / {FLOOR_SECONDS} s)",
                     f"< {WALL_RATIO_GOAL}", holds(ratio < WALL_RATIO_GOAL and dots == BLOCKS)))
        over = (seconds - FLOOR_SECONDS) * 1000
        gap_text = (f", dot gaps median {statistics.median(gaps) * 1000:.1f} ms, max {max(gaps) * 1000:.1f} ms"
                    if gaps else "")
        rows.append(("  overhead beyond the pauses", f"{over:.1f} ms, {over / BLOCKS:.3f} ms/write; {dots} dots{gap_text}",
                     "", "info"))

    # 2. instructions
    total, program, simulation = counts["total"], counts["program"], counts["simulation"]
    rows.append(("2 instructions, whole --virtual-clock run", n(total), f"< {n(INSTRUCTION_GOAL)}",
                 holds(total < INSTRUCTION_GOAL)))
    rows.append(("  program (updater/, console/, device/, image/ + libc they call)", n(program), f"< {n(INSTRUCTION_GOAL)}",
                 holds(program < INSTRUCTION_GOAL)))
    rows.append(("  simulation (platform/sim/, programs/updater_sim.cpp + libc/libstdc++ they call)", n(simulation), "", "info"))
    rows.append(("  loader, C/C++ runtime start-up and exit", n(total - program - simulation), "", "info"))
    written = counts["written"] or BLOCKS
    per_block = counts["image_work"] / written
    goal = COPY_FACTOR_GOAL * counts["copy_1024"]
    rows.append((f"  image queries + payload build, per block written ({written})",
                 f"{n(per_block)} = {per_block / counts['copy_1024']:.1f} x memcpy(1,024)",
                 f"<= {COPY_FACTOR_GOAL} x memcpy = {n(goal)}", holds(per_block <= goal)))
    for name in ("image_copy_block", "image_has_data", "image_is_blank", "build_payload", "block_holds_firmware",
                 "run_update"):
        if name in counts["per_function"]:
            what = "own cost" if name == "run_update" else "inclusive"
            rows.append((f"    {name} ({what})", f"{n(counts['per_function'][name] / written)} per block", "", "info"))
    rows.append(("  yardstick: memcpy of 1,024 bytes (bench/copy_reference.cpp)",
                 f"{n(counts['copy_1024'])} per copy", "", "info"))

    # 3. allocations
    def total_of(table, owner):
        return sum(c for (o, _), c in table.items() if o == owner)

    writing_program = total_of(allocs["writing"], "program")
    whole_program = total_of(allocs["whole"], "program")
    rows.append(("3 heap allocations by program code, writing phase",
                 f"{writing_program} ({writing_program / BLOCKS:g} per block)", "0 per block",
                 holds(writing_program == 0)))
    sites = ", ".join(f"{site} x{c}" for (o, site), c in sorted(allocs["whole"].items()) if o == "program")
    rows.append(("  by program code, whole run", f"{whole_program}" + (f" ({sites})" if sites else ""), "", "info"))
    rows.append(("  by the simulation, writing phase / whole run",
                 f"{total_of(allocs['writing'], 'simulation')} / {total_of(allocs['whole'], 'simulation')}", "",
                 "info"))
    rows.append(("  by the runtime outside both, whole run", f"{total_of(allocs['whole'], 'other')}", "", "info"))

    # 4. sizes
    limit = IMAGE_ARRAYS_BYTES + EXE_EXTRA_GOAL
    if "exe" in size:
        path, exe = size["exe"]
        rows.append((f"4 Windows exe ({os.path.relpath(path, ROOT)})",
                     f"{n(exe)} B = arrays + {n(exe - IMAGE_ARRAYS_BYTES)}", f"<= {n(IMAGE_ARRAYS_BYTES)} + {n(EXE_EXTRA_GOAL)} = {n(limit)} B",
                     holds(exe <= limit)))
        if "exe_stripped" in size:
            s = size["exe_stripped"]
            rows.append(("  the same exe stripped (i686-w64-mingw32-strip)",
                         f"{n(s)} B = arrays + {n(s - IMAGE_ARRAYS_BYTES)}", "", "info"))
    else:
        rows.append((f"4 Windows exe ({EXE_NAME})",
                     "not built: cmake --preset windows && cmake --build --preset windows",
                     f"<= {n(limit)} B", "-"))
    sim_text = f"{n(size['sim'])} B ({build_type}, with debug info)"
    if "sim_stripped" in size:
        sim_text += f"; stripped {n(size['sim_stripped'])} B"
    rows.append(("  Linux updater_sim", sim_text, "", "info"))

    # 5. converter
    rows.append((f"5 hex2image {os.path.basename(release)}, median of {args.runs}",
                 f"{median_ms:.1f} ms (min {fastest_ms:.1f}, max {slowest_ms:.1f})", f"< {CONVERTER_GOAL_MS} ms",
                 holds(median_ms < CONVERTER_GOAL_MS)))

    # 6. the USB tier
    if usb is None:
        rows.append(("6 Linux program / bare loop, writing phase on USB", "skipped (no --usb)",
                     f"< {USB_RATIO_GOAL}", "-"))
    else:
        def med(name, key):
            return statistics.median(t[key] for t in usb[name])
        ratio = med("program", "phase") / med("bare_loop", "phase")
        rows.append(("6 Linux program / bare loop, writing phase on USB",
                     f"{ratio:.5f} ({med('program', 'phase'):.3f} s / {med('bare_loop', 'phase'):.3f} s, "
                     f"median of {len(usb['program'])})", f"< {USB_RATIO_GOAL}", holds(ratio < USB_RATIO_GOAL)))
        device_ratio = med("program", "device_phase") / med("bare_loop", "device_phase")
        rows.append(("  as the device saw it: report 1 begun to 213 taken", f"{device_ratio:.5f}", "", "info"))
        for key, what in (("gap", "from a report taken to the next begun"), ("write", "a report, begun to taken")):
            rows.append((f"  {what}, median", f"program {med('program', key) * 1000:.2f} ms, bare loop "
                         f"{med('bare_loop', key) * 1000:.2f} ms", "", "info"))

    # 7. many devices on the USB tier
    if many is None:
        rows.append(("7 --all on 16 devices on USB: slowest writing phase / one alone", "skipped (no --usb-many)",
                     f"< {USB_MANY_GOAL}", "-"))
    else:
        rows.extend(many_rows(many))

    header = ("figure", "value", "goal", "holds")
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(4)]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    print(line(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line(r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
