"""Runs Windows programs of the cross build under Wine for the tests in this folder.

Every wait here has a timeout and every process started is killed on the
way out, so a test can fail but not hang.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

# The updater's own exe name; Wine keys per-program DLL overrides by it.
UPDATER_EXE_NAME = "ZRM362_374_386_398_Updater.exe"
OVERRIDE_KEY = r"HKCU\Software\Wine\AppDefaults" + "\\" + UPDATER_EXE_NAME + r"\DllOverrides"


def banner(config):
    """The program's first two lines, for the project's version it was built with."""
    return f"ZRM362_374_386_398_Updater with firmware version {config.firmware_version}\n\n"


NOT_FOUND = ("No ZRM362/374/398 device found!\n"
             "Please connect ZRM362/374/386/398 using USB Micro cable\n\n"
             "Only in case of erased firmware, please insert a pin into the backup\n"
             "firmware update switch on the bottom side of the ZRM362/374/386/398 device\n\n"
             "Please close this window and try again\n"
             "\n")

# How long a program must still be running after its last line: it holds its
# window for 600 s, after success and after failure alike.
HOLD_CHECK_SECONDS = 3


def crlf(text):
    """TEXT as the program's msvcrt text-mode stream writes it."""
    return text.replace("\n", "\r\n").encode("ascii")


def windows_path(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def _end_on_sigterm():
    # CTest ends a test that runs past its TIMEOUT; run the finally blocks then.
    def handler(signum, frame):
        raise SystemExit(f"ended by signal {signum}")
    signal.signal(signal.SIGTERM, handler)


class Config:
    """The paths the build wrote into wine_tests.json."""

    def __init__(self, path):
        with open(path) as f:
            self.__dict__.update(json.load(f))
        _end_on_sigterm()

    def prefix(self, name):
        return os.path.join(self.work_dir, "wineprefix-" + name)

    def ready_file(self, name):
        return os.path.join(self.prefix(name), ".ready_for_tests")

    def test_env(self, prefix_name, **extra):
        """The environment of a test's Wine programs, once the prefix's fixture has made it."""
        if not os.path.exists(self.ready_file(prefix_name)):
            # Without the fixture the first program would make the prefix, and the
            # services it starts then would hold that program's pipes.
            raise SystemExit(f"{self.prefix(prefix_name)} is not set up: run the test with its fixture "
                             f"wine_prefix_{prefix_name}_setup (plain ctest does)")
        return self.env(prefix_name, **extra)

    def scratch(self, case):
        """A fresh folder for one test's files, kept afterwards for a look."""
        path = os.path.join(self.work_dir, "runs", case)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def env(self, prefix_name, **extra):
        env = dict(os.environ)
        # No overrides from the caller's shell, and no display: Wine's own
        # processes and the HID devices it lists must be the same everywhere.
        for name in ("WINEDLLOVERRIDES", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(WINEPREFIX=self.prefix(prefix_name), WINEDEBUG="-all")
        env.update(extra)
        return env


def read_lines(path):
    """The lines of the file PATH; none when it was never written."""
    try:
        with open(path) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def run_quietly(command, env, timeout):
    """Runs COMMAND with every standard stream on /dev/null; its exit status.

    Processes that Wine starts for the prefix (services.exe, winedevice.exe,
    the wineserver) inherit the streams of the run that started them; a pipe
    they hold would never reach its end, so they get /dev/null.
    """
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode


def run_to_file(command, env, output, timeout):
    """Runs COMMAND to its end with its output in the file OUTPUT; (status, text)."""
    with open(output, "wb") as f:
        status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                timeout=timeout).returncode
    with open(output, "rb") as f:
        return status, f.read().decode("latin-1")


class TimedOutput:
    """A process whose stdout and stderr are read as they come, with the time each piece arrived."""

    def __init__(self, command, **popen):
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, **popen)
        self._lock = threading.Lock()
        self._chunks = {"out": [], "err": []}  # (arrival time, bytes)
        self._readers = [threading.Thread(target=self._read, args=(stream, name), daemon=True)
                         for stream, name in ((self.process.stdout, "out"), (self.process.stderr, "err"))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, name):
        while True:
            data = os.read(stream.fileno(), 65536)
            if not data:
                return
            with self._lock:
                self._chunks[name].append((time.monotonic(), data))

    def text(self, name):
        with self._lock:
            return b"".join(data for _, data in self._chunks[name])

    @property
    def out(self):
        return self.text("out")

    @property
    def err(self):
        return self.text("err")

    def arrival(self, name, needle, start=0):
        """When the bytes NEEDLE (found from offset START) had all arrived on stream NAME; None if never."""
        with self._lock:
            chunks = list(self._chunks[name])
        whole = b"".join(data for _, data in chunks)
        index = whole.find(needle, start)
        if index < 0:
            return None
        end = index + len(needle)
        seen = 0
        for when, data in chunks:
            seen += len(data)
            if seen >= end:
                return when
        return None

    def wait_until(self, condition, timeout):
        """Waits until CONDITION(self) holds, the program ends or TIMEOUT passes; whether it held.

        Once the program has ended, its output is read to the end before
        CONDITION is asked (also a condition on its end: what msvcrt writes
        out at exit may still be in the pipes when the process is gone).
        """
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                for reader in self._readers:
                    reader.join(timeout=2)
                return condition(self)
            if condition(self):
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)

    def running(self):
        return self.process.poll() is None

    def kill(self):
        """Kills the process; what it held goes with it."""
        if self.process.poll() is None:
            self.process.kill()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        for reader in self._readers:
            reader.join(timeout=5)


class Program(TimedOutput):
    """A Windows program under Wine whose stdout and stderr are read as they come."""

    def __init__(self, config, command, env):
        super().__init__([config.wine, *command], env=env)

    def end(self):
        """Ends the program as closing its console window does, or failing that kills its wine process.

        Wine turns SIGINT into the console's Ctrl+C event, whose default
        handler exits the process; msvcrt then writes out what its buffers
        still hold. With stdout and stderr going to pipes, msvcrt buffers
        them, so the last text of a held program may only come out then.
        """
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                print("the program did not end on SIGINT within 15 s; killing it")
        self.kill()

    def save(self, folder):
        """Keeps what the program wrote in FOLDER/stdout.txt and stderr.txt, byte for byte."""
        for name, data in (("stdout.txt", self.out), ("stderr.txt", self.err)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


def hold_then_end(program, what):
    """Checks that the program still holds HOLD_CHECK_SECONDS after WHAT, then ends it.

    Prints what it had written only by the time it ended (what msvcrt held
    in its buffers during the hold).
    """
    time.sleep(HOLD_CHECK_SECONDS)
    holding = program.running()
    out, err = program.out, program.err
    program.end()
    assert holding, (f"the program ended (status {program.process.returncode}) within "
                     f"{HOLD_CHECK_SECONDS} s of {what}; it should hold for 600 s")
    for name, before, after in (("stdout", out, program.out), ("stderr", err, program.err)):
        if after != before:
            print(f"{name}: came out only when the program ended: {after[len(before):]!r}")


def show(label, data):
    print(f"--- {label} ({len(data)} bytes):\n{data!r}")


def run_named_case(cases, run):
    """The scripts' entry point: CONFIG.json CASE runs cases[CASE] through run(config, name, case)."""
    config = Config(sys.argv[1])
    name = sys.argv[2]
    if name not in cases:
        sys.exit(f"unknown case {name}; the cases are {', '.join(cases)}")
    start = time.monotonic()
    run(config, name, cases[name])
    print(f"PASS {name} in {time.monotonic() - start:.1f} s")
