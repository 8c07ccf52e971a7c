"""What the tests of the Windows and the Linux download share: the release
target built in scratch build trees configured from this source tree as
from a clean clone, every command's output logged, and SHA256SUMS read.
"""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "release"))
import reproducible


def run(command, log, env=None, umask=None, timeout=600, user=None):
    """Runs COMMAND with its output appended to LOG, as USER (a uid, also its
    group, no other groups) when given; fails the test when it fails."""
    with open(log, "a") as f:
        f.write("$ " + " ".join(command) + "\n")
        f.flush()
        if umask is not None:
            command = ["sh", "-c", f'umask {umask:03o} && exec "$@"', "sh", *command]
        if user is not None:
            command = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *command]
        status = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=env,
                                timeout=timeout).returncode
    if status != 0:
        with open(log, errors="replace") as f:
            sys.exit(f"{command[0]} failed with status {status}:\n{f.read()[-6000:]}")


def configure(config, tree, log, *options, user=None):
    """A build tree at TREE of this source tree with the generator, toolchain
    and build type of the tree the tests run in, the release's firmware, and
    no tests."""
    toolchain = getattr(config, "toolchain", "")
    run(["cmake", "-S", config.source_dir, "-B", tree, "-G", config.generator,
         "-DCMAKE_MAKE_PROGRAM=" + config.make_program, *(["-DCMAKE_TOOLCHAIN_FILE=" + toolchain] if toolchain else []),
         "-DCMAKE_BUILD_TYPE=" + getattr(config, "build_type", "Release"), "-DFIRMWARE_HEX=" + config.firmware_hex,
         "-DUPDATER_BUILD_TESTS=OFF", *options], log, user=user)


def build_release(tree, log, env, umask=None, target="release", user=None):
    run(["cmake", "--build", tree, "--target", target, "--verbose", "-j", "2"], log, env, umask, user=user)


def environment_and_epoch(source_dir):
    """The environment of the scratch builds, without SOURCE_DATE_EPOCH, and
    the date the release then gives its files (the last commit's)."""
    env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    saved = os.environ.pop("SOURCE_DATE_EPOCH", None)
    try:
        return env, reproducible.source_date_epoch(source_dir)
    finally:
        if saved is not None:
            os.environ["SOURCE_DATE_EPOCH"] = saved


def at_once(*calls):
    """Runs each (function, args...) in a thread of its own; the first failure fails them all."""
    with ThreadPoolExecutor(len(calls)) as pool:
        for done in [pool.submit(*call) for call in calls]:
            done.result()


def sums_of(text):
    """{name: hash} of a SHA256SUMS text, each line as sha256sum writes it."""
    sums = {}
    for line in text.splitlines():
        digest, sep, name = line.partition("  ")
        assert sep and len(digest) == 64 and digest == digest.lower(), f"not a sha256sum line: {line!r}"
        sums[name] = digest
    return sums
